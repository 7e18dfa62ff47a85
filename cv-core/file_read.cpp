#include "cv-core/file_read.hpp"

#include <fmt/format.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>

#include "cv-core/text.hpp"

namespace cv::core {

namespace {

void make_blocking(int fd) noexcept {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

}  // namespace

std::string_view entry_kind(mode_t mode) noexcept {
    if (S_ISREG(mode)) return "a file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

namespace {

// What a named path ends at, its last link resolved by hand: the thing itself and the folder that
// holds it. `held` is true when the path ends in one of the kernel's magic links (a name under
// /proc/<pid>/fd, which "/dev/fd/N" and "/dev/stdin" lead to): what it stands for is already open in
// a process of this user, not a name anyone placed in a folder.
struct NamedSpot {
    struct stat object {};
    struct stat folder {};
    bool held = false;
};

// False with errno set when the path cannot be followed to its end.
bool find_named_spot(const char* path, NamedSpot& spot) noexcept {
    namespace fs = std::filesystem;
    try {
        fs::path at(path);
        for (int links = 0; links <= 40; ++links) {
            const std::string name = at.filename().native();
            if (name.empty() || name == "." || name == "..") {
                errno = EISDIR;
                return false;
            }
            const fs::path parent = at.has_parent_path() ? at.parent_path() : fs::path(".");
            const UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!dir.valid()) return false;
            if (::fstatat(dir.get(), name.c_str(), &spot.object, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (::fstat(dir.get(), &spot.folder) != 0) return false;
            if (!S_ISLNK(spot.object.st_mode)) return true;
            struct statfs fs_info {};
            if (::fstatfs(dir.get(), &fs_info) == 0 && fs_info.f_type == PROC_SUPER_MAGIC) {
                spot.held = true;
                return true;
            }
            std::string text(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(dir.get(), name.c_str(), text.data(), text.size());
            if (n < 0) return false;
            text.resize(static_cast<std::size_t>(n));
            const fs::path points_to(text);
            at = points_to.is_absolute() ? points_to : parent / points_to;
        }
        errno = ELOOP;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    return false;
}

// Whether `object`, found in `folder`, is a special file another user left in a folder everyone
// may write to: there only this user's and the folder owner's are trusted, as the kernel trusts
// links and FIFOs in such folders.
bool foreign_in_shared_folder(const struct stat& object, const struct stat& folder) noexcept {
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return shared && object.st_uid != ::geteuid() && object.st_uid != folder.st_uid;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

UniqueFd refuse(const struct stat& object, ForeignFile& foreign) noexcept {
    foreign = ForeignFile{entry_kind(object.st_mode), object.st_uid};
    errno = kForeignSpecialFile;
    return UniqueFd();
}

}  // namespace

UniqueFd open_regular_file(int at, const char* path, int flags, struct stat* st) noexcept {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. A regular
    // file's reads never wait, so the flag stays.
    UniqueFd fd(::openat(at, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
    if (!fd.valid()) return fd;
    struct stat own {};
    struct stat& found = st != nullptr ? *st : own;
    const bool stated = ::fstat(fd.get(), &found) == 0;
    if (stated && S_ISREG(found.st_mode)) return fd;
    const int err = !stated ? errno : S_ISDIR(found.st_mode) ? EISDIR : kNotRegularFile;
    fd.reset();
    errno = err;
    return fd;
}

UniqueFd open_named_file(const char* path, ForeignFile& foreign) noexcept {
    // What the path ends at is looked at before it is opened: another user's FIFO or device in a
    // shared folder is never opened at all.
    NamedSpot spot;
    const bool found = find_named_spot(path, spot);
    if (found && !spot.held && !S_ISREG(spot.object.st_mode) && !S_ISDIR(spot.object.st_mode) &&
        foreign_in_shared_folder(spot.object, spot.folder)) {
        return refuse(spot.object, foreign);
    }
    // O_NONBLOCK: nothing waits before the opened file is known to be the one looked at.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        fd.reset();
        errno = err;
        return fd;
    }
    if (S_ISDIR(st.st_mode)) {
        fd.reset();
        errno = EISDIR;
        return fd;
    }
    if (!S_ISREG(st.st_mode) && !(found && spot.held)) {
        // Swapped since it was looked at, or never found by hand: only this user's own is taken.
        if ((!found || !same_file(spot.object, st)) && st.st_uid != ::geteuid()) return refuse(st, foreign);
    }
    if (S_ISREG(st.st_mode)) return fd;  // its reads never wait: the flag may stay
    if (S_ISFIFO(st.st_mode) && !spot.held) {
        // A named FIFO is read once a writer has come, as the shell's readers do: until then a read
        // would find its end at once. The wait ends with the first bytes or the writer's going.
        pollfd ready{fd.get(), POLLIN, 0};
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
    }
    make_blocking(fd.get());
    return fd;
}

Error named_file_error(std::string_view path, int errnum, const ForeignFile& foreign) {
    if (errnum != kForeignSpecialFile) return io_error(path, errnum);
    return Error(fmt::format("{} is {} owned by uid {} in a shared folder", lossy_utf8(path), foreign.kind,
                             foreign.owner));
}

bool read_to_end(int fd, std::string& out, std::size_t limit, const struct stat* known) {
    // Read straight into the string: a regular file's size says how much room to make, so a large
    // file is held once; a pipe's room grows as it proves longer.
    const std::size_t start = out.size();
    const std::size_t most = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
    struct stat own {};
    const bool stated = known != nullptr || ::fstat(fd, &own) == 0;
    const struct stat& st = known != nullptr ? *known : own;
    std::size_t room = 65536;
    if (stated && S_ISREG(st.st_mode) && st.st_size > 0) {
        room = static_cast<std::size_t>(st.st_size) + 1;  // one more byte finds the end
    }
    std::size_t have = 0;
    out.resize(start + std::min(room, most));
    for (;;) {
        if (start + have == out.size()) {
            if (have >= most) break;
            out.resize(start + std::min(most, std::max<std::size_t>(have * 2, 65536)));
        }
        const ssize_t n = ::read(fd, out.data() + start + have, out.size() - start - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.resize(start);
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(start + have);
    return true;
}

bool read_within_limit(int fd, std::string& out, const struct stat* known) {
    struct stat own {};
    const bool stated = known != nullptr || ::fstat(fd, &own) == 0;
    const struct stat& st = known != nullptr ? *known : own;
    if (stated && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kReadLimit) {
        errno = kFileTooLarge;
        return false;
    }
    const std::size_t start = out.size();
    if (!read_to_end(fd, out, kReadLimit, stated ? &st : nullptr)) return false;
    if (out.size() - start > kReadLimit) {
        out.resize(start);
        errno = kFileTooLarge;
        return false;
    }
    return true;
}

}  // namespace cv::core
