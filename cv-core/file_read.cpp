#include "cv-core/file_read.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace cv::core {

UniqueFd open_regular_file(int at, const char* path, int flags) noexcept {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
    UniqueFd fd(::openat(at, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
    if (!fd.valid()) return fd;
    struct stat st {};
    const bool stated = ::fstat(fd.get(), &st) == 0;
    if (stated && S_ISREG(st.st_mode)) {
        // Reads of a regular file never block; the flag goes all the same, as the readers expect.
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
        return fd;
    }
    const int err = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    fd.reset();
    errno = err;
    return fd;
}

}  // namespace cv::core
