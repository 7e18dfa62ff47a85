#include "cv-commands/system/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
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

std::optional<core::UniqueFd> lock_file_in(int dir, const char* name, LockKind kind,
                                           std::chrono::milliseconds patience, bool create) {
    const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int flags = O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
        core::UniqueFd fd(::openat(dir, name, O_RDWR | flags, 0600));
        // A reader may lock a file it can only read.
        if (!fd.valid() && (errno == EACCES || errno == EROFS))
            fd = core::UniqueFd(::openat(dir, name, O_RDONLY | flags, 0600));
        if (!fd.valid()) throw Error(errno_text(errno));
        const int err = flock_retrying(fd.get(), operation);
        if (err == 0) {
            if (still_named(dir, name, fd.get())) return fd;
            continue;
        }
        if (err != EWOULDBLOCK) throw Error(errno_text(err));
        if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

NamedLock::NamedLock(core::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

NamedLock::NamedLock(core::UniqueFd fd, std::string_view command) noexcept : fd_(std::move(fd)) {
    const std::string text = std::to_string(::getpid()) + " " + std::string(command) + "\n";
    named_ = ::ftruncate(fd_.get(), 0) == 0 &&
             ::pwrite(fd_.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        named_ = std::exchange(other.named_, false);
    }
    return *this;
}

void NamedLock::release() noexcept {
    if (named_ && fd_.valid()) (void)::ftruncate(fd_.get(), 0);
    named_ = false;
    fd_.reset();
}

std::optional<LockHolder> parse_lock_holder(std::string_view text) {
    const auto space = text.find(' ');
    const auto end = text.find('\n');
    if (space == text.npos || end == text.npos || space == 0 || end <= space + 1) return std::nullopt;
    LockHolder holder;
    // Only the plain form the writer gives: digits without a sign or a leading zero.
    if (text[0] == '0') return std::nullopt;
    for (const char c : text.substr(0, space)) {
        if (c < '0' || c > '9' || holder.pid > 99999999) return std::nullopt;
        holder.pid = holder.pid * 10 + (c - '0');
    }
    if (holder.pid <= 0) return std::nullopt;
    holder.command = std::string(text.substr(space + 1, end - space - 1));
    for (const char c : holder.command) {
        if (c < ' ' || c > '~') return std::nullopt;  // never a control sequence on the terminal
    }
    return holder;
}

std::optional<LockHolder> lock_holder_of(int dir, const char* name) noexcept {
    try {
        const core::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return std::nullopt;
        char buf[512];
        const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        std::optional<LockHolder> holder =
            parse_lock_holder(std::string_view(buf, static_cast<std::size_t>(n)));
        // A run that was killed left its name behind: only a process that still runs is named.
        if (holder && ::kill(static_cast<pid_t>(holder->pid), 0) != 0 && errno != EPERM) return std::nullopt;
        return holder;
    } catch (...) {
        return std::nullopt;  // the holder's name only adds to a refusal; without it the refusal stands
    }
}

}  // namespace cv::commands
