#include "cv-commands/system/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

// flock(2) retried when a signal interrupts it; the errno of a failure.
int flock_retrying(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Whether `fd` is still the file that `name` in `dir_fd` names.
bool still_named(int dir_fd, const char* name, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

core::UniqueFd lock_file_waiting(const std::filesystem::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw Error(errno_text(errno));
    if (const int err = flock_retrying(fd.get(), LOCK_EX)) throw Error(errno_text(err));
    return fd;
}

std::optional<core::UniqueFd> lock_file_in(const std::filesystem::path& dir, const char* name, LockKind kind,
                                           std::chrono::milliseconds patience, bool create) {
    const core::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) throw Error(errno_text(errno));
    const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int flags = O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
        core::UniqueFd fd(::openat(dir_fd.get(), name, O_RDWR | flags, 0600));
        // A reader may lock a file it can only read.
        if (!fd.valid() && (errno == EACCES || errno == EROFS))
            fd = core::UniqueFd(::openat(dir_fd.get(), name, O_RDONLY | flags, 0600));
        if (!fd.valid()) throw Error(errno_text(errno));
        const int err = flock_retrying(fd.get(), operation);
        if (err == 0) {
            if (still_named(dir_fd.get(), name, fd.get())) return fd;
            continue;
        }
        if (err != EWOULDBLOCK) throw Error(errno_text(err));
        if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace cv::commands
