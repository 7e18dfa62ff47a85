// Advisory locks between runs of the program: a flock(2) on a file, released when the returned
// descriptor is closed (at the latest when the process ends, however it ends, so a killed run never
// leaves a lock behind).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// Locks the file `path`, created with mode 0600 when missing (never through a link), waiting while
// another run holds it. Throws cv::Error with the platform's message alone.
core::UniqueFd lock_file_waiting(const std::filesystem::path& path);

enum class LockKind { shared, exclusive };

// Locks the file `name` (never through a link there) in the folder open as `dir` (a descriptor of
// it, `O_PATH` will do; or `AT_FDCWD` with a path as `name`), trying for `patience` (zero: once)
// while another run holds it in a conflicting way: nullopt when it still does. With
// `create` a missing file is made with mode 0600, else it is the error ENOENT. The lock is taken on
// the file the name still holds afterwards: a file removed or replaced while the run waited is
// opened again. Throws cv::Error with the platform's message alone.
std::optional<core::UniqueFd> lock_file_in(int dir, const char* name, LockKind kind,
                                           std::chrono::milliseconds patience, bool create);

// An exclusive lock that names its holder: the process id and the command are written into the
// locked file while it is held, for another run that waits in vain to name (see `lock_holder_of`),
// and the file is emptied again when the lock goes.
class NamedLock {
  public:
    NamedLock() noexcept = default;
    // A lock that names no holder (a shared one, held by several runs at once).
    explicit NamedLock(core::UniqueFd fd) noexcept;
    // Writes "{pid} {command}" into the file locked by `fd` (a file opened read-only is left as it is).
    NamedLock(core::UniqueFd fd, std::string_view command) noexcept;
    NamedLock(NamedLock&& other) noexcept
        : fd_(std::move(other.fd_)), named_(std::exchange(other.named_, false)) {}
    NamedLock& operator=(NamedLock&& other) noexcept;
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    ~NamedLock() { release(); }

    bool valid() const noexcept { return fd_.valid(); }
    // Lets go of the lock now (the name first).
    void release() noexcept;

  private:
    core::UniqueFd fd_;
    bool named_ = false;
};

// The run that holds the lock on `name` in `dir` by what it wrote there (see `NamedLock`): its process
// id and command, when the file names a process that still runs.
struct LockHolder {
    long pid = 0;
    std::string command;
};
// The holder a lock file's text names ("{pid} {command}" and a line end; the command printable
// ASCII), or nothing for any other text.
std::optional<LockHolder> parse_lock_holder(std::string_view text);
// `dir` a descriptor of the folder (`O_PATH` will do), or `AT_FDCWD` with a path.
std::optional<LockHolder> lock_holder_of(int dir, const char* name) noexcept;

}  // namespace cv::commands
