#include "cv-commands/system/folder_watch.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace cv::commands {

namespace {

constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF;

// File systems whose every change goes through this machine's kernel, which reports it. A network
// file system's changes made on another machine, and a FUSE file system's made behind its mount, are
// not reported here.
bool changed_only_here(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

FolderWatch::FolderWatch() noexcept : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), sure_(fd_.valid()) {}

void FolderWatch::add(int fd) noexcept {
    if (!sure_) return;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || !changed_only_here(fs)) {
        sure_ = false;
        return;
    }
    // The watch takes a path: the descriptor's own name in /proc leads to the folder it holds.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::inotify_add_watch(fd_.get(), path.c_str(), kMask | IN_ONLYDIR) < 0) sure_ = false;
}

void FolderWatch::add(const std::filesystem::path& path) noexcept {
    if (!sure_) return;
    const auto gone = [](int err) { return err == ENOENT || err == ENOTDIR; };
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
        if (!gone(errno)) sure_ = false;
        return;
    }
    if (!changed_only_here(fs)) {
        sure_ = false;
        return;
    }
    if (::inotify_add_watch(fd_.get(), path.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW) < 0 && !gone(errno))
        sure_ = false;
}

bool FolderWatch::quiet(const std::function<bool(std::string_view name, bool folder)>& counts) noexcept {
    if (!sure_) return false;
    // On the heap (whose blocks are aligned for any event): a thread's stack may be small.
    constexpr std::size_t kEvents = 16384;
    const auto events = std::make_unique_for_overwrite<char[]>(kEvents);
    char* const buf = events.get();
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, kEvents);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            // An event of a watched folder itself (moved, removed, no longer watched), and a queue
            // that overflowed, name no entry: they count.
            if ((e->mask & IN_Q_OVERFLOW) != 0 || e->len == 0) {
                sure_ = false;
                return false;
            }
            try {
                if (counts(std::string_view(e->name, ::strnlen(e->name, e->len)),
                           (e->mask & IN_ISDIR) != 0)) {
                    sure_ = false;
                    return false;
                }
            } catch (...) {
                // A name that cannot be judged (no memory for it) may be one that counts: the watch
                // no longer vouches for anything, and the tree is walked again.
                sure_ = false;
                return false;
            }
        }
    }
    sure_ = false;
    return false;
}

}  // namespace cv::commands
