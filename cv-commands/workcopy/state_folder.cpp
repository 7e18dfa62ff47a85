/*
 * Opens a working copy's state folder once and hands out a descriptor, so later lookups reach what
 * was opened even if the path is replaced meanwhile. File names are then paired with that
 * descriptor for the `*at` calls. A separate pair of functions records the identity of nested
 * folders, innermost first, and later removes them in that same order if they are still the same
 * ones.
 */
#include "cv-commands/workcopy/state_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "cv-commands/workcopy/state.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

// Null means nothing has that name. A result without a valid `fd` means something is there that
// could not be used as a folder; `followed` tells whether `folder` was filled in.
std::shared_ptr<const StateFolder> open_state_folder(const fs::path& root) {
    const fs::path at = root / kStateDir;
    // `O_PATH` with `O_NOFOLLOW` opens a link itself, so its own owner and type land in `entry`.
    core::UniqueFd entry(::open(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
        if (nothing_there(errno)) return nullptr;
        throw unreadable_state_folder(root, errno);
    }
    auto state = std::make_shared<StateFolder>();
    if (::fstat(entry.get(), &state->entry) != 0) throw unreadable_state_folder(root, errno);
    if (S_ISDIR(state->entry.st_mode)) {
        state->folder = state->entry;
        state->followed = true;
        state->fd = std::move(entry);
        return state;
    }
    if (!state->linked()) return state;
    // The target of the link that was opened, from the root the link is in.
    std::string target(PATH_MAX, '\0');
    // The empty name reads the link already opened, not whatever now has its path.
    const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
    if (n < 0) throw unreadable_state_folder(root, errno);
    // A completely filled buffer may hold a cut-off target, which must not be followed.
    if (n == 0 || static_cast<std::size_t>(n) >= target.size()) return state;
    target.resize(static_cast<std::size_t>(n));
    const fs::path to = fs::path(target).is_absolute() ? fs::path(target) : root / target;
    core::UniqueFd target_fd(::open(to.c_str(), O_PATH | O_CLOEXEC));
    if (!target_fd.valid()) {
        if (nothing_there(errno)) return state;  // a link to nothing, or into a file
        throw unreadable_state_folder(root, errno);
    }
    if (::fstat(target_fd.get(), &state->folder) != 0) throw unreadable_state_folder(root, errno);
    state->followed = true;
    if (S_ISDIR(state->folder.st_mode)) state->fd = std::move(target_fd);
    return state;
}

// A removed directory stays open through its descriptor, but with a link count of zero.
bool state_folder_gone(const StateFolder& state) noexcept {
    struct stat now {};
    return state.fd.valid() && ::fstat(state.fd.get(), &now) == 0 && now.st_nlink == 0;
}

StateFile state_file(const WorkingRoot& at, std::string_view name) {
    std::string shown = (at.root / kStateDir / fs::path(std::string(name))).string();
    if (!at.state) return {AT_FDCWD, shown, shown};
    // With -1 a relative name fails with EBADF instead of being looked up by path.
    return {at.state->fd.valid() ? at.state->fd.get() : -1, std::string(name), std::move(shown)};
}

// An invalid descriptor means the folder is absent; other failures throw.
core::UniqueFd open_in_state(const WorkingRoot& at, std::string_view rel) {
    const StateFile file = state_file(at, rel);
    core::UniqueFd fd(::openat(file.dir, file.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() && errno != ENOENT && errno != ENOTDIR) throw io_error(file.shown, errno);
    return fd;
}

namespace {

// `dir` without a trailing "." or separator, so that its last name is the folder's own.
fs::path folder_path(const fs::path& dir) {
    fs::path p = dir.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

}  // namespace

// For "/w/a/b/" and two levels this gives the ids of "/w/a/b", then "/w/a".
std::vector<FolderId> folder_ids(const fs::path& dir, std::size_t levels) {
    std::vector<FolderId> out;
    fs::path at = folder_path(dir);
    for (; out.size() < levels && at.has_filename(); at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
        out.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
    return out;
}

// `ids` must come from `folder_ids` for the same `dir`. The first mismatch or failure ends the
// walk, and `AT_REMOVEDIR` refuses a folder that still has contents.
void remove_made_folders(const fs::path& dir, const std::vector<FolderId>& ids, uid_t owner) noexcept {
    fs::path at = folder_path(dir);
    for (const FolderId& id : ids) {
        if (!at.has_filename()) return;
        const core::UniqueFd parent(::open(at.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!parent.valid() ||
            ::fstatat(parent.get(), at.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) ||
            FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != id ||
            st.st_uid != owner || ::unlinkat(parent.get(), at.filename().c_str(), AT_REMOVEDIR) != 0) {
            return;
        }
        at = at.parent_path();
    }
}

}  // namespace cv::commands
