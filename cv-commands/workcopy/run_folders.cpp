#include "cv-commands/workcopy/run_folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/system/made_access.hpp"
#include "cv-commands/workcopy/notes.hpp"
#include "cv-core/error.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"

namespace cv::commands::transaction {

namespace {

// ---- Run folders ---------------------------------------------------------------------------------

FolderId id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A folder the run just made in `dir_fd`, opened without following a link: it must be an empty folder
// of the user's (a folder someone swapped in at the name since is refused).
core::UniqueFd open_made_folder(int dir_fd, const std::string& name, const std::string& shown) {
    core::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) throw io_error(shown, errno);
    std::vector<DirEntry> entries;
    const int listed = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be listed says why (no descriptor left), not that it is taken.
    if (listed < 0 || !list_fd(listed, entries)) throw io_error(shown, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || !entries.empty()) throw io_error(shown, EEXIST);
    // No umask takes the owner's rights, nor gives others any (a file system of fixed modes may refuse
    // the change: its folder keeps what it shows).
    [[maybe_unused]] const int chmodded = ::fchmod(fd.get(), 0700);
    // The files staged here take their access from the folder they are put in, not from this one.
    drop_default_acl(fd.get());
    return fd;
}

// The clearing `make_own_folder` ends with, in the folder `dir_fd` (`dir`): a run that kept no journal
// is found by no later run but one that passes its folders. What cannot be removed now is left for a
// later run that passes it.
void clear_left_own_folders(TreeWriter& tree, const Journal& j, int dir_fd, const std::string& dir) noexcept {
    try {
        std::vector<DirEntry> entries;
        const int listed = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0 || !list_fd(listed, entries)) return;
        for (const DirEntry& e : entries) {
            const bool named = std::any_of(j.own.begin(), j.own.end(), [&](const OwnFolder& o) {
                return o.dir == dir && o.name == e.name;
            });
            if (e.type == DirEntry::Type::dir && !named && run_own_folder(dir, e.name))
                clear_left_run_folder(tree, join_rel(dir, e.name), say);
        }
    } catch (...) {
        // Left for a later run: it holds copies only, or is named when it holds more.
    }
}

}  // namespace

bool folder_is(int dir_fd, const FolderId& in) {
    struct stat st {};
    return dir_fd >= 0 && ::fstat(dir_fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == in.dev &&
           (in.ino == 0 || static_cast<std::uint64_t>(st.st_ino) == in.ino);
}

bool remove_left_folder(TreeWriter& tree, std::string_view rel, const SayLine& name_left) {
    const TreeWriter::FolderRemoval removal = tree.remove_own_folder(rel, run_file_name);
    if (removal == TreeWriter::FolderRemoval::kept && name_left)
        name_left(
            fmt::format("note: left {} as it stands: it has the name of a folder corvalctl stages copies "
                        "in, but holds more than copies",
                        shown_folder(tree.shown(rel))));
    return removal == TreeWriter::FolderRemoval::removed;
}

void clear_left_run_folder(TreeWriter& tree, std::string_view rel, const SayLine& name_left) {
    if (remove_left_folder(tree, rel, name_left))
        say(fmt::format("note: removed {}, which an interrupted run left (it held copies only)",
                        lossy_utf8(tree.shown(rel))));
}

// A file system mounted again may show another device for all its files (a loop device, a network
// share): the inode is the folder's own, on the device of the folder it is in.
core::UniqueFd open_run_folder(int dir_fd, const std::string& name, const FolderId& id) {
    if (dir_fd < 0) return {};
    core::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    struct stat parent {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || ::fstat(dir_fd, &parent) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || static_cast<std::uint64_t>(st.st_ino) != id.ino ||
        (static_cast<std::uint64_t>(st.st_dev) != id.dev && st.st_dev != parent.st_dev))
        return {};
    return fd;
}

void remove_run_folder(int dir_fd, const std::string& name, core::UniqueFd& fd, const std::string& shown) {
    if (!fd.valid()) return;
    empty_folder(fd.get(), shown);
    struct stat opened {};
    struct stat at {};
    if (::fstat(fd.get(), &opened) == 0 && ::fstatat(dir_fd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        id_of(opened) == id_of(at) && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw io_error(shown, errno);
    fd.reset();
}

namespace {

// The folder `name` in `dir_fd` with other ids than its run's, opened without following a link, when
// it is a plain folder of the user's: the working copy was copied, or moved to another disk, with the
// run folder in it (an own folder on another file system then a plain folder of the copy), while it
// holds nothing but what a run stages there: a folder of the user's put at its name (one renamed there
// once the copy was moved aside) is not a run's. What it holds is looked at name by name as the redo
// looks at the run's.
core::UniqueFd open_copied_folder(int dir_fd, const std::string& name) {
    if (dir_fd < 0) return {};
    core::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return {};
    std::vector<DirEntry> entries;
    const int listed = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0 || !list_fd(listed, entries)) return {};
    for (const DirEntry& e : entries) {
        if (!run_file_name(e.name) || e.type != DirEntry::Type::file) return {};
    }
    return fd;
}

}  // namespace

FoundRunFolders find_run_folders(TreeWriter& tree, const Journal& j) {
    FoundRunFolders out;
    const auto [state, run] = split_rel(j.run_folder);
    const int state_fd = tree.folder_fd(state);
    out.folders.run = open_run_folder(state_fd, std::string(run), j.run);
    if (!out.folders.run.valid()) {
        out.folders.run = open_copied_folder(state_fd, std::string(run));
        (out.folders.run.valid() ? out.copied : out.gone) = true;
    }
    out.folders.copied = out.copied;
    // In a copy of the working copy (its run folder copied with it) no file system can come back where
    // its own folders were: one not at its name is gone.
    const bool in_a_copy = out.copied;
    for (std::size_t i = 0; i < j.own.size(); ++i) {
        const OwnFolder& o = j.own[i];
        const int dir = tree.folder_fd(o.dir);
        core::UniqueFd fd = o.made() ? open_run_folder(dir, o.name, o.id) : core::UniqueFd();
        // Copied with the working copy as a plain folder of it; a volume alone put back as a copy of it
        // is not the one the run staged on, and is waited for as away.
        if (!fd.valid() && o.made() && in_a_copy) fd = open_copied_folder(dir, o.name);
        // Not there: away when the folder it was made in is not at its path (a volume bound from the
        // same disk shows the folder beneath it, on the same device); in a copy, gone.
        const FolderId in = o.made_in();
        if (!fd.valid() && in.dev != 0 && !in_a_copy && !folder_is(dir, in)) {
            out.unmounted.push_back(i);
        } else if (!fd.valid() && o.made()) {
            out.gone = true;
        }
        out.folders.own.push_back(std::move(fd));
    }
    return out;
}

void remove_run_folders(TreeWriter& tree, const Journal& j, RunFolders& folders, bool run,
                        const SayLine& name_left) {
    for (std::size_t i = 0; i < j.own.size(); ++i) {
        const OwnFolder& o = j.own[i];
        if (i < folders.own.size() && folders.own[i].valid()) {
            const int dir = tree.folder_fd(o.dir);
            if (dir >= 0) remove_run_folder(dir, o.name, folders.own[i], tree.shown(o.path()));
        } else if (!o.made()) {
            // Named while it was being made: nothing was staged in it.
            remove_left_folder(tree, o.path(), name_left ? name_left : SayLine(say));
        }
    }
    if (!run) return;
    const auto [state, name] = split_rel(j.run_folder);
    const int state_fd = tree.folder_fd(state);
    if (state_fd >= 0) remove_run_folder(state_fd, std::string(name), folders.run, tree.shown(j.run_folder));
}

std::pair<int, std::string> RunFolders::of(const Journal& j, const std::string& entry) const {
    const auto [dir, name] = split_rel(entry);
    if (dir == j.run_folder) return {run.valid() ? run.get() : -1, std::string(name)};
    for (std::size_t i = 0; i < j.own.size() && i < own.size(); ++i) {
        if (dir == j.own[i].path()) return {own[i].valid() ? own[i].get() : -1, std::string(name)};
    }
    return {-1, std::string(name)};
}

core::UniqueFd make_run_folder(TreeWriter& tree, Journal& j) {
    const auto [parent, name] = split_rel(j.run_folder);
    if (!parent.empty()) tree.create_dirs(parent);
    const int dir = tree.folder_fd(parent);
    if (dir < 0) throw io_error(tree.shown(parent), ENOENT);
    const std::string shown = tree.shown(j.run_folder);
    const std::string made(name);
    if (::mkdirat(dir, made.c_str(), 0700) != 0) throw io_error(shown, errno);
    // Its name is on the disk before anything is staged in it; a failure leaves nothing behind.
    core::UniqueFd fd;
    try {
        fd = open_made_folder(dir, made, shown);
    } catch (const Error&) {
        ::unlinkat(dir, made.c_str(), AT_REMOVEDIR);
        throw;
    }
    struct stat st {};
    const int err = ::fstat(fd.get(), &st) != 0 ? errno : core::sync_folder(dir);
    if (err != 0) {
        ::unlinkat(dir, made.c_str(), AT_REMOVEDIR);
        throw io_error(shown, err);
    }
    j.run = id_of(st);
    return fd;
}

bool make_folder_again(TreeWriter& tree, Journal& j, RunFolders& folders, const std::string& folder) {
    std::string_view in;
    std::string name;
    core::UniqueFd* into = nullptr;
    FolderId* id = nullptr;
    if (folder == j.run_folder) {
        const auto [state, run] = split_rel(j.run_folder);
        in = state;
        name = run;
        into = &folders.run;
        id = &j.run;
    }
    for (std::size_t i = 0; into == nullptr && i < j.own.size() && i < folders.own.size(); ++i) {
        if (j.own[i].path() != folder) continue;
        in = j.own[i].dir;
        name = j.own[i].name;
        into = &folders.own[i];
        id = &j.own[i].id;
    }
    const int dir = into == nullptr ? -1 : tree.folder_fd(in);
    // Something at its name (a folder of the user's left there) is never taken for it.
    if (dir < 0 || ::mkdirat(dir, name.c_str(), 0700) != 0) return false;
    const std::string shown = tree.shown(folder);
    core::UniqueFd fd;
    struct stat st {};
    try {
        fd = open_made_folder(dir, name, shown);
        if (::fstat(fd.get(), &st) != 0) throw io_error(shown, errno);
        if (const int err = core::sync_folder(dir)) throw io_error(shown, err);
        const FolderId was = *id;
        *id = id_of(st);
        try {
            if (j.journaled) write_journal(tree, j);
        } catch (...) {
            *id = was;
            throw;
        }
    } catch (...) {
        // Nothing was put in it: it goes, and the run stops where it could not name it.
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        if (fd.valid()) throw;
        return false;
    }
    *into = std::move(fd);
    return true;
}

std::optional<core::UniqueFd> make_own_folder(TreeWriter& tree, Journal& j, int dir_fd,
                                              const std::string& dir, int& refused) {
    const core::TempNames names = core::random_temp_names(own_folder_prefix(j));
    for (unsigned attempt = 0;; ++attempt) {
        const std::optional<std::string> name = names(attempt);
        if (!name) throw io_error(tree.shown(dir), EEXIST);
        // Named before it is made, so that a run killed at any moment leaves nothing there that its
        // journal does not name; with its ids once it is opened.
        struct stat in {};
        j.own.push_back({dir, *name, {}, ::fstat(dir_fd, &in) == 0 ? id_of(in) : FolderId{}});
        if (j.journaled) write_journal(tree, j);
        if (::mkdirat(dir_fd, name->c_str(), 0700) == 0) break;
        const int err = errno;
        j.own.pop_back();
        if (err == EEXIST) continue;
        if (err == EACCES || err == EPERM) {
            refused = err;
            return std::nullopt;
        }
        throw io_error(tree.shown(join_rel(dir, *name)), err);
    }
    OwnFolder& o = j.own.back();
    core::UniqueFd fd = open_made_folder(dir_fd, o.name, tree.shown(o.path()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw io_error(tree.shown(o.path()), errno);
    o.id = id_of(st);
    try {
        if (j.journaled) write_journal(tree, j);
    } catch (...) {
        // Named by the journal without its ids: nothing is in it yet, and it goes now.
        ::unlinkat(dir_fd, o.name.c_str(), AT_REMOVEDIR);
        o.id = {};
        throw;
    }
    clear_left_own_folders(tree, j, dir_fd, dir);
    return fd;
}

}  // namespace cv::commands::transaction
