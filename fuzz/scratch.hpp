// A folder of this process under the temporary directory for the files one input is written to:
// emptied for each input, removed at exit.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace cv::fuzz {

class ScratchFolder {
  public:
    explicit ScratchFolder(std::string_view name)
        : root_(std::filesystem::temp_directory_path() /
                ("cv-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()))) {}
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The folder, empty.
    const std::filesystem::path& fresh() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        std::filesystem::create_directories(root_);
        return root_;
    }

  private:
    std::filesystem::path root_;
};

}  // namespace cv::fuzz
