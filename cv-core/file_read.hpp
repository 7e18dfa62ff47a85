// Opening a file the user named for reading: a FIFO, socket or device another user left at the
// path must not hold the run, so nothing is opened that could block, and only a regular file (or,
// where asked, a folder) is taken.
#pragma once

#include <fcntl.h>

#include "cv-core/unique_fd.hpp"

namespace cv::core {

// The error number given to a path that names something other than a regular file or a folder;
// `errno_text` reads it as "not a regular file".
inline constexpr int kNotRegularFile = 0x10000 + 'R';

// Opens `path` (relative to the folder `at`, or AT_FDCWD) read-only without blocking, with the
// extra open flags `flags` (O_NOFOLLOW, say). A folder gives EISDIR, a FIFO, socket or device
// `kNotRegularFile`; on failure the descriptor is invalid and errno holds the reason.
UniqueFd open_regular_file(int at, const char* path, int flags = 0) noexcept;

}  // namespace cv::core
