// Advisory locks between runs of the program: a flock(2) on a file, released when the returned
// descriptor is closed (at the latest when the process ends, however it ends, so a killed run never
// leaves a lock behind).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// Locks the file `path`, created with mode 0600 when missing (never through a link), waiting while
// another run holds it. Throws cv::Error with the platform's message alone.
core::UniqueFd lock_file_waiting(const std::filesystem::path& path);

enum class LockKind { shared, exclusive };

// Locks the file `name` in the folder `dir` (never through a link at `name`), trying for `patience`
// (zero: once) while another run holds it in a conflicting way: nullopt when it still does. With
// `create` a missing file is made with mode 0600, else it is the error ENOENT. The lock is taken on
// the file the name still holds afterwards: a file removed or replaced while the run waited is
// opened again. Throws cv::Error with the platform's message alone.
std::optional<core::UniqueFd> lock_file_in(const std::filesystem::path& dir, const char* name, LockKind kind,
                                           std::chrono::milliseconds patience, bool create);

}  // namespace cv::commands
