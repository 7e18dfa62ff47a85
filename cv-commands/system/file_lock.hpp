// Advisory locks between runs of the program: an exclusive flock(2) on a file or a directory,
// released when the returned descriptor is closed (at the latest when the process ends, however
// it ends, so a killed run never leaves a lock behind).
#pragma once

#include <filesystem>
#include <optional>

#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// Locks the file `path`, created with mode 0600 when missing (never through a link), waiting while
// another run holds it. Throws cv::Error with the platform's message alone.
core::UniqueFd lock_file_waiting(const std::filesystem::path& path);

// Locks the directory `dir` without waiting: nullopt when another run holds it. Throws cv::Error
// with the platform's message alone when the directory cannot be opened.
std::optional<core::UniqueFd> try_lock_directory(const std::filesystem::path& dir);

}  // namespace cv::commands
