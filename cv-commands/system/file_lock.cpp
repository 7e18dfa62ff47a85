#include "cv-commands/system/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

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

}  // namespace

core::UniqueFd lock_file_waiting(const std::filesystem::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw Error(errno_text(errno));
    if (const int err = flock_retrying(fd.get(), LOCK_EX)) throw Error(errno_text(err));
    return fd;
}

std::optional<core::UniqueFd> try_lock_directory(const std::filesystem::path& dir) {
    core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throw Error(errno_text(errno));
    const int err = flock_retrying(fd.get(), LOCK_EX | LOCK_NB);
    if (err == EWOULDBLOCK) return std::nullopt;
    if (err != 0) throw Error(errno_text(err));
    return fd;
}

}  // namespace cv::commands
