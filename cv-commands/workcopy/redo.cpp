#include "cv-commands/workcopy/redo.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/made_access.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/helper_threads.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace transaction {

namespace {

// What stands at a file's name when the redo comes to it.
enum class At {
    nothing,   // no entry
    expected,  // the text the change was computed from (any file of the state's own)
    staged,    // the staged text itself (a hard link made where renames take no flags)
    other,     // anything else: an edit since the look, a file or folder made meanwhile, a link
};

// What is in the run folder for the file: for a new text, "t{n}" holding it, or holding what stood at
// the name when the two were exchanged; for a working file removed, "r{n}" holding what was moved
// there to be looked at.
enum class Held { gone, text, displaced, moved };

// What the redo does with one file.
enum class Step {
    leave,            // nothing to do: placed already, or nothing there to remove
    place,            // the staged text takes the free name, replacing nothing
    exchange,         // the staged text and what is at the name trade places, then `keep_or_drop`
    drop_staged,      // the staged name of a text placed by a link goes
    keep_then_place,  // what is there moves to "{name}.orig" (named in the note), then `place`
    keep_or_drop,     // what was displaced or moved into the run folder goes when it holds what the
                      // change was computed from, else it is kept (at its name when that is free, else
                      // beside it as "{name}.orig") and named
    move,             // a removal: the file moves into the run folder, then `keep_or_drop`
    keep,             // a removal of something else: it stays, named in the note
};

struct FileCase {
    bool write;
    Held held;
    At at;
    Step step;
};

// The cases of one working file (the state's own files are renamed over and unlinked). A staged text
// no longer in its run folder was placed: what stands at its name now is the user's and is left
// alone. `At` is not looked at where the step does not depend on it (any).
// clang-format off
constexpr FileCase kFileCases[] = {
    {true, Held::text, At::nothing, Step::place},
    {true, Held::text, At::expected, Step::exchange},
    {true, Held::text, At::staged, Step::drop_staged},
    {true, Held::text, At::other, Step::keep_then_place},
    {true, Held::displaced, At::other, Step::keep_or_drop},
    {true, Held::gone, At::other, Step::leave},
    {false, Held::moved, At::other, Step::keep_or_drop},
    {false, Held::gone, At::expected, Step::move},
    {false, Held::gone, At::nothing, Step::leave},
    {false, Held::gone, At::other, Step::keep},
};
// clang-format on

// Whether the step of (`write`, `held`) depends on what is at the name.
bool looks_at_name(bool write, Held held) {
    return (write && held == Held::text) || (!write && held == Held::gone);
}

Step file_step(bool write, Held held, At at) {
    if (!looks_at_name(write, held)) at = At::other;
    for (const FileCase& c : kFileCases) {
        if (c.write == write && c.held == held && c.at == at) return c.step;
    }
    return Step::leave;
}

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
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || listed < 0 || !list_fd(listed, entries) ||
        !entries.empty())
        throw io_error(shown, EEXIST);
    // No umask takes the owner's rights, nor gives others any (a file system of fixed modes may refuse
    // the change: its folder keeps what it shows).
    [[maybe_unused]] const int chmodded = ::fchmod(fd.get(), 0700);
    // The files staged here take their access from the folder they are put in, not from this one.
    drop_default_acl(fd.get());
    return fd;
}

// ---- The redo ------------------------------------------------------------------------------------

// The `k`-th name what stood at the working file `path` is kept under beside it: "{name}.orig", then
// "{name}.{k}.orig" (a short name when the file's own is near the longest a name may be).
std::string orig_candidate(std::string_view path, unsigned k) {
    const auto [dir, name] = split_rel(path);
    const std::string stem = name.size() > 230 ? std::string("edited") : std::string(name);
    return join_rel(dir, k == 0 ? fmt::format("{}.orig", stem) : fmt::format("{}.{}.orig", stem, k));
}

// The first free "{name}.orig" beside `path`, for what stands at (or was displaced from) that name,
// named in the journal before it is kept there.
std::string orig_for(TreeWriter& tree, KeptFiles& kept, const std::string& path) {
    for (unsigned k = 0;; ++k) {
        std::string orig = orig_candidate(path, k);
        if (tree.kind_of(orig) != Kind::none) continue;
        kept.before_keeping(path, orig);
        return orig;
    }
}

// What stands at the name of `f`, its staged text being `staged` (when still in its run folder).
At look_at(TreeWriter& tree, const JournalFile& f, const std::optional<struct stat>& staged) {
    const std::optional<struct stat> st = tree.stat_of(f.path);
    if (!st) return At::nothing;
    if (staged && st->st_dev == staged->st_dev && st->st_ino == staged->st_ino) return At::staged;
    if (!S_ISREG(st->st_mode)) return At::other;
    return f.old && !f.was.empty() && tree.holds(f.path, f.was) ? At::expected : At::other;
}

// One working file's redo: its entry in the run folder, and the folder of its name.
struct FileRedo {
    TreeWriter& tree;
    const JournalFile& f;
    int run_dir;       // the run folder holding `temp`; -1 when it is not the run's
    std::string name;  // `temp`'s name there
    KeptFiles& kept;
    SyncBatch& syncs;  // closes what the change replaced

    int name_dir() const {
        const int dir = tree.folder_fd(split_rel(f.path).first);
        if (dir < 0) throw writing_file_error(tree.shown(f.path), errno_text(ENOENT));
        return dir;
    }
    std::string file_name() const { return std::string(split_rel(f.path).second); }

    // What was displaced or moved into the run folder: it goes when it holds what the change was
    // computed from; anything else is the user's, kept at its name when that is free (a removal), else
    // beside it as "{name}.orig", and named.
    void keep_or_drop() { keep_or_drop_at(name); }

    // `keep_or_drop` of the run folder's entry `entry`.
    void keep_or_drop_at(const std::string& entry) {
        struct stat st {};
        if (::fstatat(run_dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISREG(st.st_mode)) {
            core::UniqueFd fd(::openat(run_dir, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.valid() && !f.was.empty() && digest_from_start(fd.get(), tree.shown(f.path)) == f.was) {
                if (::unlinkat(run_dir, entry.c_str(), 0) != 0 && errno != ENOENT)
                    throw io_error(tree.shown(f.path), errno);
                syncs.release(std::move(fd));
                return;
            }
        }
        if (!f.write && tree.place_new_from(run_dir, entry, f.path)) {
            kept.files.push_back({f.path, {}});
            return;
        }
        std::string orig = orig_for(tree, kept, f.path);
        if (!tree.place_new_from(run_dir, entry, orig))
            throw writing_file_error(tree.shown(orig), errno_text(EEXIST));
        kept.files.push_back({f.path, std::move(orig)});
    }

    // The name in the run folder that what stood at a replaced file's name is moved to where the file
    // system takes no rename flags: "r{n}" beside the staged "t{n}".
    std::string aside_name() const { return "r" + name.substr(1); }

    // The staged text and the file at the name trade places, and what was there is kept or dropped: an edit
    // made by name up to the moment of the exchange is found in the run folder, never written over.
    // Where the file system takes no rename flags, the file at the name moves into the run folder
    // first, the staged text takes the freed name without replacing anything, and what was moved is
    // kept or dropped. False when the name was taken again meanwhile: it is looked at again.
    bool exchange() {
        const int dir = name_dir();
        const std::string to = file_name();
        if (::renameat2(run_dir, name.c_str(), dir, to.c_str(), RENAME_EXCHANGE) == 0) {
            keep_or_drop();
            return true;
        }
        if (refused(errno)) {
            leave();
            return true;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throw writing_file_error(tree.shown(f.path), errno_text(errno));
        const std::string aside = aside_name();
        if (::renameat(dir, to.c_str(), run_dir, aside.c_str()) != 0) {
            if (errno == ENOENT) return false;
            if (refused(errno)) {
                leave();
                return true;
            }
            throw writing_file_error(tree.shown(f.path), errno_text(errno));
        }
        const bool placed = tree.place_new_from(run_dir, name, f.path);
        keep_or_drop_at(aside);
        return placed;
    }

    // What a redo cut short left moved aside for a replaced file (see `exchange`) is kept or dropped.
    void keep_or_drop_aside() {
        if (run_dir >= 0 && name.size() > 1) keep_or_drop_at(aside_name());
    }

    // Whether a rename failed because the user may not change the name (another user's file in a
    // folder with the sticky bit, a folder the user may not write).
    static bool refused(int err) { return err == EPERM || err == EACCES; }

    // What stands at the name stays as it is, named in the note; the staged text is not placed.
    void leave() {
        const std::optional<struct stat> st = tree.stat_of(f.path);
        if (!st) return;
        kept.left.push_back({f.path, std::string(core::entry_kind(st->st_mode)), st->st_uid, f.write});
    }

    // What stands at the name moves to "{name}.orig" beside it; false where the user may not move it.
    bool move_aside(const std::string& orig) {
        int err = 0;
        tree.rename_entry(f.path, orig, f.path, &err);
        return err == 0;
    }

    // A working file removed moves into the run folder and is looked at there.
    void move() {
        if (::renameat(name_dir(), file_name().c_str(), run_dir, name.c_str()) != 0) {
            if (errno == ENOENT) return;
            if (refused(errno)) return leave();
            throw io_error(tree.shown(f.path), errno);
        }
        keep_or_drop();
    }
};

// What the run folder holds for `f`: a `recovery` looks at what a staged file holds; the run that
// staged it a moment ago knows.
Held held_for(TreeWriter& tree, const JournalFile& f, int run_dir, const std::string& name, bool recovery,
              std::optional<struct stat>& staged) {
    struct stat st {};
    if (run_dir < 0 || ::fstatat(run_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Held::gone;
    if (!f.write) return Held::moved;
    if (S_ISREG(st.st_mode)) staged = st;
    if (!recovery) return Held::text;
    if (S_ISREG(st.st_mode)) {
        core::UniqueFd fd(::openat(run_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && digest_from_start(fd.get(), tree.shown(f.path)) == f.digest) return Held::text;
    }
    staged.reset();
    return Held::displaced;
}

// Redoes one file of the change; what it keeps goes to `kept`.
void redo_file(TreeWriter& tree, SyncBatch& syncs, const JournalFile& f, const RunFolders& folders,
               const Journal& j, bool recovery, KeptFiles& kept) {
    const auto [run_dir, name] = f.temp.empty() ? std::pair<int, std::string>{-1, {}} : folders.of(j, f.temp);
    if (!working_file(f.path)) {
        // The state's own files: renamed over, or unlinked.
        if (!f.write) {
            if (tree.kind_of(f.path) == Kind::file) tree.unlink_file(f.path);
        } else if (struct stat st{};
                   run_dir >= 0 && ::fstatat(run_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            core::UniqueFd replaced;
            tree.rename_from(run_dir, name, f.path, &replaced);
            if (replaced.valid()) syncs.release(std::move(replaced));
        }
        return;
    }
    FileRedo one{tree, f, run_dir, name, kept, syncs};
    std::optional<struct stat> staged;
    const Held held = held_for(tree, f, run_dir, name, recovery, staged);
    // What a redo cut short moved aside for a replaced file (see `exchange`) is kept or dropped first;
    // the run that staged a moment ago does so at once.
    if (f.write && recovery) one.keep_or_drop_aside();
    // A name taken again between the look and the placing is looked at again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const At at = looks_at_name(f.write, held) ? look_at(tree, f, staged) : At::other;
        switch (file_step(f.write, held, at)) {
            case Step::leave:
                return;
            case Step::drop_staged:
                if (::unlinkat(run_dir, name.c_str(), 0) != 0 && errno != ENOENT)
                    throw io_error(tree.shown(f.path), errno);
                return;
            case Step::keep:
                // A folder the change made where it removed a file is its own.
                if (std::find(j.dirs.begin(), j.dirs.end(), f.path) == j.dirs.end() ||
                    tree.kind_of(f.path) != Kind::dir)
                    kept.files.push_back({f.path, {}});
                return;
            case Step::keep_or_drop:
                one.keep_or_drop();
                return;
            case Step::exchange:
                if (one.exchange()) return;
                break;  // taken meanwhile: looked at again
            case Step::move:
                // Where the run folder is not the run's, the file is looked at where it is.
                if (run_dir < 0) {
                    tree.unlink_file(f.path);
                } else {
                    one.move();
                }
                return;
            case Step::keep_then_place: {
                std::string orig = orig_for(tree, kept, f.path);
                if (!one.move_aside(orig)) return one.leave();
                kept.files.push_back({f.path, std::move(orig)});
                break;
            }
            case Step::place: {
                int refused = 0;
                if (tree.place_new_from(run_dir, name, f.path, &refused)) return;
                // A folder the user may no longer write: the name stays free, and named.
                if (refused != 0) return kept.left.push_back({f.path, "", ::geteuid(), true});
                break;  // taken meanwhile: looked at again
            }
        }
    }
    throw writing_file_error(tree.shown(f.path), errno_text(EEXIST));
}

// Whether `path` lies below one of the folders `dirs`.
bool below_any(const std::string& path, const std::vector<std::string>& dirs) {
    return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) {
        return path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/';
    });
}

// The folders a change makes, each made where nothing is; what stands at such a name (a file put there
// since) moves beside it as "{name}.orig" first. What the user may not move (another user's file in a
// shared folder with the sticky bit) is left and named: the folders it leaves unmade are returned, and
// nothing below them is made.
std::vector<std::string> make_dirs(TreeWriter& tree, const Journal& j, KeptFiles& kept) {
    std::vector<std::string> unmade;
    for (const std::string& d : j.dirs) {
        if (below_any(d, unmade)) continue;
        const Kind kind = tree.kind_of(d);
        if (kind == Kind::dir) continue;
        if (kind != Kind::none) {
            std::string orig = orig_for(tree, kept, d);
            int refused = 0;
            tree.rename_entry(d, orig, d, &refused);
            if (refused != 0) {
                if (const std::optional<struct stat> st = tree.stat_of(d))
                    kept.left.push_back({d, std::string(core::entry_kind(st->st_mode)), st->st_uid, true});
                unmade.push_back(d);
                continue;
            }
            kept.files.push_back({d, std::move(orig)});
        }
        tree.create_dirs(d);
    }
    return unmade;
}

}  // namespace

// The folder `name` in `dir_fd`, opened without following a link, when it is a folder of the user's
// with the ids `id`; an invalid descriptor for anything else, which is never read, moved or removed.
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

// Removes the run folder `name` in `dir_fd`, opened as `fd`: what is in it through the descriptor,
// then the folder by its name while the name still leads to it.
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

FoundRunFolders find_run_folders(TreeWriter& tree, const Journal& j) {
    FoundRunFolders out;
    const auto [state, run] = split_rel(j.run_folder);
    const int state_fd = tree.folder_fd(state);
    out.folders.run = open_run_folder(state_fd, std::string(run), j.run);
    if (!out.folders.run.valid() && state_fd >= 0) {
        // The run folder in the user's own state folder with other ids than the journal's: the working
        // copy was copied, or moved to another disk, with its run folder in it. What it holds is
        // checked against the journal before anything is placed from it.
        core::UniqueFd fd(
            ::openat(state_fd, std::string(run).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            out.folders.run = std::move(fd);
            out.copied = true;
        }
    }
    for (std::size_t i = 0; i < j.own.size(); ++i) {
        const OwnFolder& o = j.own[i];
        const int dir = tree.folder_fd(o.dir);
        core::UniqueFd fd = o.made() ? open_run_folder(dir, o.name, o.id) : core::UniqueFd();
        // Not made yet as far as the journal knows: on the device of the folder it was named in.
        const std::uint64_t dev = o.made() ? o.id.dev : o.in;
        struct stat st {};
        if (!fd.valid() && dev != 0 &&
            (dir < 0 || ::fstat(dir, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != dev))
            out.unmounted.push_back(i);
        out.folders.own.push_back(std::move(fd));
    }
    return out;
}

// Removes the own folders of `j` that are the run's (one never made, named while it was being made,
// only when it is an empty folder of the user's), then, with `run`, the run folder.
void remove_run_folders(TreeWriter& tree, const Journal& j, RunFolders& folders, bool run) {
    for (std::size_t i = 0; i < j.own.size(); ++i) {
        const OwnFolder& o = j.own[i];
        if (i < folders.own.size() && folders.own[i].valid()) {
            const int dir = tree.folder_fd(o.dir);
            if (dir >= 0) remove_run_folder(dir, o.name, folders.own[i], tree.shown(o.path()));
        } else if (!o.made()) {
            // Named while it was being made: nothing was staged in it.
            tree.remove_own_folder(o.path());
        }
    }
    if (!run) return;
    const auto [state, name] = split_rel(j.run_folder);
    const int state_fd = tree.folder_fd(state);
    if (state_fd >= 0) remove_run_folder(state_fd, std::string(name), folders.run, tree.shown(j.run_folder));
}

std::pair<int, std::string> RunFolders::of(const Journal& j, const std::string& temp) const {
    const auto [dir, name] = split_rel(temp);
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
    core::UniqueFd fd = open_made_folder(dir, made, shown);
    // Its name is on the disk before anything is staged in it; a failure leaves nothing behind.
    struct stat st {};
    const int err = ::fstat(fd.get(), &st) != 0 ? errno : core::sync_folder(dir);
    if (err != 0) {
        ::unlinkat(dir, made.c_str(), AT_REMOVEDIR);
        throw io_error(shown, err);
    }
    j.run = id_of(st);
    return fd;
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
        j.own.push_back(
            {dir, *name, {}, ::fstat(dir_fd, &in) == 0 ? static_cast<std::uint64_t>(in.st_dev) : 0});
        if (journaled(j)) write_journal(tree, j);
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
        if (journaled(j)) write_journal(tree, j);
    } catch (...) {
        // Named by the journal without its ids: nothing is in it yet, and it goes now.
        ::unlinkat(dir_fd, o.name.c_str(), AT_REMOVEDIR);
        o.id = {};
        throw;
    }
    return fd;
}

void KeptFiles::before_keeping(const std::string& path, const std::string& orig) {
    if (journal == nullptr || tree == nullptr) return;
    journal->kept.emplace_back(path, orig);
    write_journal(*tree, *journal);
}

KeptFiles redo(TreeWriter& tree, SyncBatch& syncs, const Journal& j, const RunFolders& folders, bool recovery,
               const std::function<void()>& beside_syncs) {
    KeptFiles kept;
    Journal journal = j;
    if (journaled(j)) {
        kept.journal = &journal;
        kept.tree = &tree;
    }
    // What an earlier redo of the change kept before it was cut short.
    for (const auto& [path, orig] : j.kept) {
        if (orig.empty() || tree.kind_of(orig) != Kind::none) kept.files.push_back({path, orig});
    }
    // Removals first, so that a folder whose name a file takes is empty and goes; then the folders the
    // new files need, then each new text.
    for (const JournalFile& f : j.files) {
        if (!f.write) redo_file(tree, syncs, f, folders, j, recovery, kept);
    }
    for (const std::string& d : j.gone_dirs) tree.remove_dir_if_empty(d);
    const std::vector<std::string> unmade = make_dirs(tree, j, kept);
    for (const JournalFile& f : j.files) {
        if (f.write && !below_any(f.path, unmade)) redo_file(tree, syncs, f, folders, j, recovery, kept);
    }
    for (const JournalFile& f : j.files) {
        if (!f.write) tree.prune_dirs(f.path);
    }
    // Each named once.
    std::set<std::pair<std::string, std::string>> named;
    std::erase_if(kept.files, [&](const KeptFile& k) { return !named.emplace(k.path, k.orig).second; });
    std::set<std::string> changed = changed_folders(j);
    for (const KeptFile& k : kept.files) changed.emplace(split_rel(k.orig).first);
    if (beside_syncs) {
        // The syncs mostly wait on the disk: the work beside them takes the time they leave. That work
        // is done here, where the run's memory is: a thread of its own would take fresh memory.
        core::Beside syncing([&] { sync_folders(tree, syncs, changed); });
        beside_syncs();
        syncing.finish();
    } else {
        sync_folders(tree, syncs, changed);
    }
    kept.journal = nullptr;
    kept.tree = nullptr;
    return kept;
}

void finish(TreeWriter& tree, const Journal& j, RunFolders& folders) {
    // Everything is in place: the run's own folders on other file systems, which no later run would
    // look for without the journal, go before it; the run folder in the state folder after it.
    RunFolders own_only;
    own_only.own = std::move(folders.own);
    remove_run_folders(tree, j, own_only, false);
    if (journaled(j)) tree.unlink_file(in_state(kJournalFile));
    remove_run_folders(tree, j, folders, true);
}

}  // namespace transaction
}  // namespace cv::commands
