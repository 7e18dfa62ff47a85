// Opening files for reading. A file the program finds by itself (in a working copy, a folder it
// walks, its configuration and cache) must be a regular file: nothing is opened that could block.
// A file the user names may also be a pipe or a device ("<(...)", "/dev/stdin"), read to its end,
// unless another user left it in a folder everyone may write to, where it could hold the run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cv-core/error.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::core {

// The error number given to a path that names something other than a regular file or a folder;
// `errno_text` reads it as "not a regular file".
inline constexpr int kNotRegularFile = 0x10000 + 'R';
// The error number of a named special file that another user placed in a shared folder; the
// `ForeignFile` filled beside it says what and whose it is.
inline constexpr int kForeignSpecialFile = 0x10000 + 'F';

// Opens `path` (relative to the folder `at`, or AT_FDCWD) read-only without blocking, with the
// extra open flags `flags` (O_NOFOLLOW, say). A folder gives EISDIR, a FIFO, socket or device
// `kNotRegularFile`; on failure the descriptor is invalid and errno holds the reason. The descriptor
// stays non-blocking, which changes nothing for a regular file. One `fstat` judges what was opened;
// `st`, when given, receives what it found (size, mode, times), so the caller need not ask again.
UniqueFd open_regular_file(int at, const char* path, int flags = 0, struct stat* st = nullptr) noexcept;

// What an entry of `mode` is, as messages name it: "a file", "a folder", "a link", "a FIFO", "a
// character device", ...
std::string_view entry_kind(mode_t mode) noexcept;

// A special file refused at a named path: what it is ("a FIFO", "a character device", ...) and
// the user who owns it.
struct ForeignFile {
    std::string_view kind;
    uid_t owner = 0;
};

// Opens the file the user named at `path` for reading to its end, links followed by the kernel
// (so "/dev/fd/N" and "/proc/self/fd/N" reach what they stand for, a pipe or a deleted file
// included). A regular file, a pipe or a device is taken: a FIFO is opened as a reader that waits
// for its writer, as `cat` would. Refused with `kForeignSpecialFile` (and `foreign` filled): a FIFO,
// device or socket whose owner is neither this user nor the owner of its sticky world-writable
// folder, which is never opened for reading. A folder gives EISDIR. On failure the descriptor is
// invalid and errno holds the reason.
UniqueFd open_named_file(const char* path, ForeignFile& foreign) noexcept;

// The error of a failed `open_named_file` of `path`: "{path} is {kind} owned by uid {N} in a shared
// folder" for `kForeignSpecialFile`, `io_error(path, errnum)` otherwise.
Error named_file_error(std::string_view path, int errnum, const ForeignFile& foreign);

// The error number of a file past the most the program reads of one file (`kReadLimit`);
// `errno_text` reads it as "larger than 64 MiB, the most read of one file".
inline constexpr int kFileTooLarge = 0x10000 + 'L';
// The most read of one file the user names, or of a file in a folder the user names: far above any
// real configuration, script, body or MIB, and bounded, so "/dev/zero" or "<(yes)" ends.
inline constexpr std::size_t kReadLimit = std::size_t{64} << 20;

// Appends the rest of the open file `fd` to `out`. With a `limit`, stops once more than `limit`
// bytes have come, so the caller sees a file past its limit by its length (limit + 1) without
// holding the rest. False with errno set (and `out` as it was) when a read fails. `known`, the
// file's status when the caller has it already (from `open_regular_file`), saves asking again; a
// regular file then costs the reads of its size and the one that finds its end.
bool read_to_end(int fd, std::string& out, std::size_t limit = SIZE_MAX, const struct stat* known = nullptr);

// `read_to_end` of at most `kReadLimit` bytes: a file that is longer (a regular file by its size,
// before anything is read; a pipe or device once more has come) fails with `kFileTooLarge` in errno.
bool read_within_limit(int fd, std::string& out, const struct stat* known = nullptr);

// The whole regular file at `path` (relative to the folder `at`), opened by `open_regular_file`
// with `flags`, at most `kReadLimit` bytes; a failure throws `fail(errnum)`, the caller's error.
template <class Fail>
std::string read_regular_file(int at, const char* path, Fail fail, int flags = 0) {
    struct stat st {};
    const UniqueFd fd = open_regular_file(at, path, flags, &st);
    std::string bytes;
    if (!fd.valid() || !read_within_limit(fd.get(), bytes, &st)) throw fail(errno);
    return bytes;
}

// The whole file the user named at `path`, opened by `open_named_file`: a pipe or device is read to
// its end or to `kReadLimit`, whichever comes first. A refused special file throws its
// `named_file_error`; any other failure (a file past the limit: `kFileTooLarge`) throws
// `fail(errnum)`, the caller's error.
template <class Fail>
std::string read_named_file(const char* path, Fail fail) {
    ForeignFile foreign;
    const UniqueFd fd = open_named_file(path, foreign);
    if (!fd.valid() && errno == kForeignSpecialFile) throw named_file_error(path, errno, foreign);
    std::string bytes;
    if (!fd.valid() || !read_within_limit(fd.get(), bytes)) throw fail(errno);
    return bytes;
}

}  // namespace cv::core
