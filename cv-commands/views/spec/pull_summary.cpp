/*
 * Builds the closing line of a pull, dropping trailing "." components from the folder it names.
 */
#include "cv-commands/views/spec/pull_summary.hpp"

#include <fmt/format.h>

#include "cv-core/text.hpp"

namespace cv::commands {

std::string pull_summary_text(std::int64_t revision, std::size_t files, const std::filesystem::path& target) {
    std::filesystem::path folder = target;
    // A bare "." has no parent path, so it stays instead of becoming empty.
    while (folder.filename() == "." && folder.has_parent_path()) {
        folder = folder.parent_path();
    }
    return fmt::format("r{}: {} files in {}", revision, files, lossy_utf8(folder.native()));
}

}  // namespace cv::commands
