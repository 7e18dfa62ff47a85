#include "corvalctl/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cv-core/error.hpp"

namespace cv::shell {
namespace {

[[noreturn]] void fail(int errnum) {
    throw Error(errno_text(errnum));
}

// Closes the descriptor on every road out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports the outcome.
    int release() {
        int rc = ::close(fd);
        fd = -1;
        return rc;
    }
};

void write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) throw Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void write_private_file(const std::filesystem::path& target, std::string_view bytes, std::uint32_t mode) {
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) throw Error(ec.message());
    }

    std::string companion = target.native();
    companion += ".tmp";
    ::unlink(companion.c_str());  // a stale companion of an earlier failure; its outcome does not matter

    const auto perms = static_cast<mode_t>(mode & 07777);
    Fd file;
    file.fd = ::open(companion.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
    if (file.fd < 0) fail(errno);
    // The umask may have taken bits away or the mode may ask for fewer: set it exactly, before any byte.
    if (::fchmod(file.fd, perms) != 0) fail(errno);

    write_whole(file.fd, bytes);
    while (::fsync(file.fd) != 0) {
        if (errno != EINTR) fail(errno);
    }
    if (file.release() != 0 && errno != EINTR) fail(errno);

    if (std::rename(companion.c_str(), target.c_str()) != 0) fail(errno);
}

}  // namespace cv::shell
