// What `spec pull` says when it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace cv::commands {

// "r{revision}: {files} files in {folder}": the folder as it was given, without the "." the
// current folder ends in ("/home/ada/specs", not "/home/ada/specs/.").
std::string pull_summary_text(std::int64_t revision, std::size_t files, const std::filesystem::path& target);

}  // namespace cv::commands
