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
#include "cv-core/helper_threads.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace transaction {

namespace {

// ---- The states of a change, and what each calls for ----------------------------------------------

// What a run that finds a journal does with it.
enum class Action {
    clear_away,  // not committed: the run folders hold copies only, nothing the user sees changed
    redo,        // committed: put in place from the start (the redo is idempotent)
};

struct PhaseCase {
    std::string_view phase;
    Action action;
    std::string_view note;  // what the note says was done
};

constexpr PhaseCase kPhases[] = {
    {kStaging, Action::clear_away, "cleared"},
    {kCommitted, Action::redo, "completed"},
};

const PhaseCase& phase_case(const Journal& j) {
    for (const PhaseCase& c : kPhases) {
        if (c.phase == j.phase) return c;
    }
    throw Error(fmt::format("a journal in the phase \"{}\" is not one of a change", j.phase));
}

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
    exchange,         // the staged text and what is at the name trade places, then `settle`
    drop_staged,      // the staged name of a text placed by a link goes
    keep_then_place,  // what is there moves to "{name}.orig" (named in the note), then `place`
    settle,           // what was displaced or moved into the run folder goes when it holds what the
                      // change was computed from, else it is kept (at its name when that is free, else
                      // beside it as "{name}.orig") and named
    move,             // a removal: the file moves into the run folder, then `settle`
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
    {true, Held::displaced, At::other, Step::settle},
    {true, Held::gone, At::other, Step::leave},
    {false, Held::moved, At::other, Step::settle},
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

// The folders of `j` as this run finds them, and the own folders on a file system not mounted where
// it was (the folder it was made in now shows another device, or is gone).
struct FoundRunFolders {
    RunFolders folders;
    std::vector<std::size_t> unmounted;
    bool copied = false;  // the run folder is a copy of the run's (see `check_copied`)
};

// A copied run folder is completed from only when it holds what its run staged: each new text staged
// in it is there with the digest the journal records, or, where the redo placed it before the copy
// was made, at its file's name. Anything else stops the completion, naming the journal.
void check_copied(TreeWriter& tree, const fs::path& root, const Journal& j, const RunFolders& folders) {
    for (const JournalFile& f : j.files) {
        if (!f.write || f.temp.empty()) continue;
        const auto [dir, name] = folders.of(j, f.temp);
        if (dir < 0 || dir != folders.run.get()) continue;
        struct stat st {};
        bool as_staged = false;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            core::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            as_staged = S_ISREG(st.st_mode) && fd.valid() &&
                        digest_from_start(fd.get(), tree.shown(f.temp)) == f.digest;
        } else {
            as_staged = tree.holds(f.path, f.digest);
        }
        if (!as_staged)
            throw Error(fmt::format(
                "the journal {} names the run folder {}, a copy that does not hold the text its run staged "
                "for "
                "{}; nothing was changed: check the working copy's files, then remove the journal and that "
                "folder by hand",
                shown_folder(root / kStateDir / kJournalFile), shown_folder(root / j.staging), f.path));
    }
}

FoundRunFolders find_run_folders(TreeWriter& tree, const Journal& j) {
    FoundRunFolders out;
    const auto [state, run] = split_rel(j.staging);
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

// A line on standard error (see the notes below).
void say(const std::string& line) noexcept;

// ---- Own folders on a file system not there ------------------------------------------------------

// The run folders on other file systems that a clearing could not reach, one a line: "{dev} {ino}
// {in} {dir}/{name}" (the folder's ids, none where the run was cut short before it knew them, and the
// device of the folder it is in). A later run removes each once its file system is back.
constexpr std::string_view kAwayList = "run-folders-away";

// Adds the own folders `away` of `j` to the list.
void remember_away(TreeWriter& tree, const Journal& j, const std::vector<std::size_t>& away) {
    std::string text = tree.read_text(in_state(kAwayList)).value_or("");
    for (const std::size_t i : away) {
        const OwnFolder& o = j.own[i];
        text += fmt::format("{} {} {} {}\n", o.id.dev, o.id.ino, o.made() ? o.id.dev : o.in, o.staging());
    }
    tree.replace_file(in_state(kAwayList), text);
}

// Removes each folder of the list whose file system is back, saying so, and forgets those whose file
// system is back without them; the rest stay listed.
void clear_away_left(TreeWriter& tree) {
    const std::optional<std::string> text = tree.read_text(in_state(kAwayList));
    if (!text) return;
    std::string still;
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(at, end - at);
        at = end + 1;
        char rel[4096] = {};
        unsigned long long dev = 0;
        unsigned long long ino = 0;
        unsigned long long in = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %llu %4095[^\n]", &dev, &ino, &in, rel) != 4) continue;
        const FolderId id{dev, ino};
        const auto [dir, name] = split_rel(rel);
        // Only a run's own folder below the root, as a run names them.
        if (!name.starts_with(std::string(kStagedPrefix) + std::string(kRunPrefix)) || !working_file(rel) ||
            std::string_view(rel).find("..") != std::string_view::npos || rel[0] == '/')
            continue;
        const int dir_fd = tree.folder_fd(dir);
        struct stat st {};
        if (dir_fd < 0 || ::fstat(dir_fd, &st) != 0) continue;
        const bool back = static_cast<std::uint64_t>(st.st_dev) == in;
        core::UniqueFd fd = id.ino != 0 ? open_run_folder(dir_fd, std::string(name), id) : core::UniqueFd();
        // One whose ids its run never recorded had nothing staged in it: it goes as a folder of the user's.
        if (fd.valid() ? (remove_run_folder(dir_fd, std::string(name), fd, tree.shown(rel)), true)
                       : back && id.ino == 0 && tree.remove_own_folder(rel)) {
            say(
                fmt::format("note: removed {}, which an interrupted run left on a file system that was away "
                            "(it held copies only)",
                            shown_folder(tree.shown(rel))));
            continue;
        }
        if (!back) still += line + "\n";
    }
    if (still.empty()) {
        tree.unlink_file(in_state(kAwayList));
    } else if (still != *text) {
        tree.replace_file(in_state(kAwayList), still);
    }
}

// Removes the own folders of `j` that are the run's (one never made, named while it was being made,
// only when it is an empty folder of the user's), then, with `run`, the run folder.
void remove_run_folders(TreeWriter& tree, const Journal& j, RunFolders& folders, bool run = true) {
    for (std::size_t i = 0; i < j.own.size(); ++i) {
        const OwnFolder& o = j.own[i];
        if (i < folders.own.size() && folders.own[i].valid()) {
            const int dir = tree.folder_fd(o.dir);
            if (dir >= 0) remove_run_folder(dir, o.name, folders.own[i], tree.shown(o.staging()));
        } else if (!o.made()) {
            // Named while it was being made: nothing was staged in it.
            tree.remove_own_folder(o.staging());
        }
    }
    if (!run) return;
    const auto [state, name] = split_rel(j.staging);
    const int state_fd = tree.folder_fd(state);
    if (state_fd >= 0) remove_run_folder(state_fd, std::string(name), folders.run, tree.shown(j.staging));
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

// What an entry of `mode` is, as a note names it.
std::string kind_text(mode_t mode) {
    if (S_ISREG(mode)) return "a file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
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
    void settle() { settle_from(name); }

    // `settle` of the run folder's entry `at`.
    void settle_from(const std::string& at) {
        const std::string& name = at;
        struct stat st {};
        if (::fstatat(run_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISREG(st.st_mode)) {
            core::UniqueFd fd(::openat(run_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.valid() && !f.was.empty() && digest_from_start(fd.get(), tree.shown(f.path)) == f.was) {
                if (::unlinkat(run_dir, name.c_str(), 0) != 0 && errno != ENOENT)
                    throw io_error(tree.shown(f.path), errno);
                syncs.release(std::move(fd));
                return;
            }
        }
        if (!f.write && tree.place_new_from(run_dir, name, f.path)) {
            kept.files.push_back({f.path, {}});
            return;
        }
        std::string orig = orig_for(tree, kept, f.path);
        if (!tree.place_new_from(run_dir, name, orig))
            throw writing_file_error(tree.shown(orig), errno_text(EEXIST));
        kept.files.push_back({f.path, std::move(orig)});
    }

    // The name in the run folder that what stood at a replaced file's name is moved to where the file
    // system takes no rename flags: "r{n}" beside the staged "t{n}".
    std::string aside_name() const { return "r" + name.substr(1); }

    // The staged text and the file at the name trade places, and what was there is settled: an edit
    // made by name up to the moment of the exchange is found in the run folder, never written over.
    // Where the file system takes no rename flags, the file at the name moves into the run folder
    // first, the staged text takes the freed name without replacing anything, and what was moved is
    // settled. False when the name was taken again meanwhile: it is looked at again.
    bool exchange() {
        const int dir = name_dir();
        const std::string to = file_name();
        if (::renameat2(run_dir, name.c_str(), dir, to.c_str(), RENAME_EXCHANGE) == 0) {
            settle();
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
        settle_from(aside);
        return placed;
    }

    // What a redo cut short left moved aside for a replaced file (see `exchange`) is settled.
    void settle_aside() {
        if (run_dir >= 0 && name.size() > 1) settle_from(aside_name());
    }

    // Whether a rename failed because the user may not change the name (another user's file in a
    // folder with the sticky bit, a folder the user may not write).
    static bool refused(int err) { return err == EPERM || err == EACCES; }

    // What stands at the name stays as it is, named in the note; the staged text is not placed.
    void leave() {
        const std::optional<struct stat> st = tree.stat_of(f.path);
        if (!st) return;
        kept.left.push_back({f.path, kind_text(st->st_mode), st->st_uid, f.write});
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
        settle();
    }
};

// What the run folder holds for `f`: `trusted` when this run staged it a moment ago (a recovery looks
// at what it holds).
Held held_for(TreeWriter& tree, const JournalFile& f, int run_dir, const std::string& name, bool trusted,
              std::optional<struct stat>& staged) {
    struct stat st {};
    if (run_dir < 0 || ::fstatat(run_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Held::gone;
    if (!f.write) return Held::moved;
    if (S_ISREG(st.st_mode)) staged = st;
    if (trusted) return Held::text;
    if (S_ISREG(st.st_mode)) {
        core::UniqueFd fd(::openat(run_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && digest_from_start(fd.get(), tree.shown(f.path)) == f.digest) return Held::text;
    }
    staged.reset();
    return Held::displaced;
}

// Redoes one file of the change; what it keeps goes to `kept`.
void redo_file(TreeWriter& tree, SyncBatch& syncs, const JournalFile& f, const RunFolders& folders,
               const Journal& j, bool trusted, KeptFiles& kept) {
    // Named, not bound: the steps below are a lambda, which clang 14 does not let capture a binding.
    const std::pair<int, std::string> staged_at =
        f.temp.empty() ? std::pair<int, std::string>{-1, {}} : folders.of(j, f.temp);
    const int run_dir = staged_at.first;
    const std::string& name = staged_at.second;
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
    const Held held = held_for(tree, f, run_dir, name, trusted, staged);
    const auto steps = [&] {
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
                case Step::settle:
                    one.settle();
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
    };
    steps();
    // What a redo cut short moved aside goes once the file has its text, whatever the step (a run that
    // staged a moment ago settles what it moves aside at once).
    if (f.write && !trusted) one.settle_aside();
}

// The folders a change makes, each made where nothing is; what stands at such a name (a file put there
// since) moves beside it as "{name}.orig" first.
void make_dirs(TreeWriter& tree, const Journal& j, KeptFiles& kept) {
    for (const std::string& d : j.dirs) {
        const Kind kind = tree.kind_of(d);
        if (kind == Kind::dir) continue;
        if (kind != Kind::none) {
            std::string orig = orig_for(tree, kept, d);
            tree.rename_entry(d, orig, d);
            kept.files.push_back({d, std::move(orig)});
        }
        tree.create_dirs(d);
    }
}

}  // namespace

std::string shown_folder(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return lossy_utf8(n.native());
}

namespace {

// ---- Notes ---------------------------------------------------------------------------------------

// More names than this make a note longer than a screen: it gives their count and the first
// `kFirstFew`, and lists them all in the state folder's "kept-files".
constexpr std::size_t kScreenful = 20;
constexpr std::size_t kFirstFew = 10;
constexpr std::string_view kKeptList = "kept-files";

// A name as a note shows it, on its one line.
std::string note_name(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '\n') {
            out += "\\x0a";
        } else {
            out += c;
        }
    }
    return out;
}

// A kept file as a note and the list show it: its name, and the "{name}.orig" beside it.
std::string kept_entry(const KeptFile& k) {
    return k.orig.empty() ? note_name(k.path)
                          : fmt::format("{} ({} beside it)", note_name(k.path), note_name(k.orig));
}

// Writes `entries` to the state folder's "kept-files", one on a line; its display form, or nothing
// when there is no state folder to write it in (or the write fails: the note still gives the first
// few).
std::string write_kept_list(const WorkingRoot& root, const std::vector<std::string>& entries) noexcept {
    try {
        TreeWriter tree(root);
        if (tree.kind_of(kStateDir) != Kind::dir) return {};
        std::string text;
        for (const std::string& e : entries) text += e + "\n";
        const std::string rel = in_state(kKeptList);
        tree.replace_file(rel, text);
        return tree.shown(rel);
    } catch (...) {
        // No list to point to (a state folder that cannot be written, no memory): the note still
        // names the first few, and says nothing of a list.
        return {};
    }
}

// A working file left as it stood, on its line: what is there, whose, and what the change did not do.
std::string left_line(const LeftFile& l) {
    if (l.what.empty())
        return fmt::format(
            "note: {}: corvalctl may not make it in its folder; the new text is not written there "
            "(`status` shows the file as removed)",
            note_name(l.path));
    return fmt::format("note: {}: {} of {}'s stands there, which corvalctl may not {}; {}", note_name(l.path),
                       l.what, user_display_name(l.owner), l.write ? "replace" : "remove",
                       l.write ? "the new text is not written there (`status` shows the file as changed)"
                               : "it stays, though the change removes it");
}

void say(const std::string& line) noexcept {
    const std::string text = terminal_safe_text(line) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// " (and N other file(s))" after the first of `count` files named.
std::string and_others(std::size_t count) {
    return count > 1 ? fmt::format(" (and {} other file(s))", count - 1) : std::string();
}

// What a change staged on a file system not mounted where it was: the words of the error a writer
// gets and of the note a reader gets.
std::string unmounted_text(TreeWriter& tree, const fs::path& root, const Journal& j, const OwnFolder& o) {
    std::vector<const JournalFile*> there;
    for (const JournalFile& f : j.files) {
        if (!f.temp.empty() && split_rel(f.temp).first == o.staging()) there.push_back(&f);
    }
    const auto shown = [](const fs::path& p) { return shown_folder(p); };
    const std::string journal = shown(root / kStateDir / kJournalFile);
    const std::string dir = shown(tree.shown(o.dir));
    const std::string own = shown(tree.shown(o.staging()));
    const std::string first = there.empty() ? std::string() : shown(tree.shown(there.front()->path));
    return fmt::format(
        "the interrupted `{}` in {} cannot be completed: it staged {}{} in {}, on the file system then at "
        "{}, which is not there now; nothing was changed: mount that file system at {} again and run "
        "corvalctl again (if it is gone for good, check {}, then remove {} by hand, and {} should the file "
        "system come back)",
        j.command, shown(root), there.empty() ? std::string("files") : first, and_others(there.size()), own,
        dir, dir, there.empty() ? std::string("the files") : first + and_others(there.size()), journal, own);
}

// Removes the state folder when it holds nothing but the lock file, and then the folders the change
// made for the root.
void remove_fresh_state(TreeWriter& tree, const fs::path& root, const std::vector<FolderId>& made,
                        uid_t owner) noexcept {
    try {
        bool only_lock = true;
        for (const DirEntry& e : tree.list(kStateDir)) only_lock = only_lock && e.name == kLockFile;
        if (only_lock) {
            tree.unlink_file(in_state(kLockFile));
            tree.remove_dir_if_empty(kStateDir);
        }
    } catch (...) {
        // What is left is empty or holds only the lock, nothing of the user's.
        return;
    }
    remove_made_folders(root, made, owner);
}

// The owner of the journal: the user whose folders a clearing away may remove.
uid_t journal_owner(const WorkingRoot& root) noexcept {
    const StateFile journal = state_file(root, kJournalFile);
    struct stat st {};
    return ::fstatat(journal.dir, journal.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_uid
                                                                                       : ::geteuid();
}

}  // namespace

std::pair<int, std::string> RunFolders::of(const Journal& j, const std::string& temp) const {
    const auto [dir, name] = split_rel(temp);
    if (dir == j.staging) return {run.valid() ? run.get() : -1, std::string(name)};
    for (std::size_t i = 0; i < j.own.size() && i < own.size(); ++i) {
        if (dir == j.own[i].staging()) return {own[i].valid() ? own[i].get() : -1, std::string(name)};
    }
    return {-1, std::string(name)};
}

core::UniqueFd make_run_folder(TreeWriter& tree, Journal& j) {
    const auto [parent, name] = split_rel(j.staging);
    if (!parent.empty()) tree.create_dirs(parent);
    const int dir = tree.folder_fd(parent);
    if (dir < 0) throw io_error(tree.shown(parent), ENOENT);
    const std::string shown = tree.shown(j.staging);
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
    core::UniqueFd fd = open_made_folder(dir_fd, o.name, tree.shown(o.staging()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw io_error(tree.shown(o.staging()), errno);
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
        if (!f.write) redo_file(tree, syncs, f, folders, j, !recovery, kept);
    }
    for (const std::string& d : j.gone_dirs) tree.remove_dir_if_empty(d);
    make_dirs(tree, j, kept);
    for (const JournalFile& f : j.files) {
        if (f.write) redo_file(tree, syncs, f, folders, j, !recovery, kept);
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

void discard(TreeWriter& tree, const fs::path& root, const Journal& j, RunFolders& folders,
             bool keep_state_folder, uid_t owner) {
    remove_run_folders(tree, j, folders);
    for (auto d = j.dirs.rbegin(); d != j.dirs.rend(); ++d) tree.remove_dir_if_empty(*d);
    if (!journaled(j)) return;
    tree.unlink_file(in_state(kJournalFile));
    if (j.fresh && !keep_state_folder) remove_fresh_state(tree, root, j.root_folders, owner);
}

void note(const WorkingRoot& root, std::string_view what, std::string_view command, const KeptFiles& kept,
          const std::vector<std::string>& conflicts, bool failed) noexcept {
    try {
        // A change cleared before its commit had changed nothing of the user's; one completed after it
        // was cut short by a kill, or by a failure its run said.
        const std::string shown_root = lossy_utf8(root.root.native());
        std::string line =
            what.empty() ? std::string("note")
            : what == "cleared"
                ? fmt::format("note: cleared the interrupted `{}` in {}; nothing of yours had changed",
                              command, shown_root)
            : failed ? fmt::format("note: {} the `{}` that failed in {}", what, command, shown_root)
                     : fmt::format("note: {} the interrupted `{}` in {}", what, command, shown_root);
        std::vector<std::string> entries;
        bool with_orig = false;
        for (const KeptFile& k : kept.files) {
            entries.push_back(kept_entry(k));
            with_orig = with_orig || !k.orig.empty();
        }
        if (!entries.empty()) line += what.empty() ? ":" : ";";
        // On the note's line, but for a file with its "{name}.orig" among several, or a screenful.
        const bool one_line = entries.size() <= kScreenful && (!with_orig || entries.size() == 1);
        if (entries.size() > kScreenful) {
            const std::string listed = write_kept_list(root, entries);
            line += fmt::format(
                " kept {} files edited since ({}the first {} here):", entries.size(),
                listed.empty() ? std::string() : fmt::format("all listed in {}; ", lossy_utf8(listed)),
                kFirstFew);
            entries.resize(kFirstFew);
        } else if (!entries.empty()) {
            line += " kept the files edited since:";
        }
        for (std::size_t i = 0; i < entries.size(); ++i)
            line += (one_line ? (i == 0 ? " " : ", ") : "\n  ") + entries[i];
        if (!what.empty() || !entries.empty()) say(line);
        for (const LeftFile& l : kept.left) say(left_line(l));
        if (!conflicts.empty()) {
            std::string lines =
                fmt::format("note: it left {} file(s) with conflict markers:", conflicts.size());
            for (const std::string& path : conflicts) lines += "\n  " + note_name(path);
            say(lines);
        }
    } catch (...) {
        // A note that cannot be made (no memory) is not the run's failure.
    }
}

// Removes the run folders of the user's that no journal names (a run killed before its journal
// named them, or after it went), saying so: they hold copies only. Another user's are not looked into.
void remove_stale_run_folders(TreeWriter& tree) noexcept {
    try {
        const auto clear = [&](const std::string& rel) {
            if (!tree.remove_own_folder(rel)) return;
            say(fmt::format("note: removed {}, which an interrupted run left (it held copies only)",
                            lossy_utf8(tree.shown(rel))));
        };
        for (const DirEntry& e : tree.list("")) {
            if (e.type == DirEntry::Type::dir && staged_folder_name(e.name)) clear(e.name);
        }
        if (tree.kind_of(kStateDir) != Kind::dir) return;
        for (const DirEntry& e : tree.list(kStateDir)) {
            if (e.type == DirEntry::Type::dir && run_folder_name(e.name)) clear(in_state(e.name));
        }
    } catch (...) {
        // What cannot be removed now is removed by a later run; it holds copies only.
    }
}

}  // namespace transaction

bool has_journal(const WorkingRoot& root) noexcept {
    const StateFile journal = state_file(root, kJournalFile);
    struct stat st {};
    return ::fstatat(journal.dir, journal.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool working_copy_unsettled(const WorkingRoot& root) noexcept {
    using namespace transaction;
    // A state folder, not a link to one (which is never written), and the user's: settled only by its
    // owner (root acts as the owner of the folder before it looks).
    if (!root.state || !root.state->fd.valid() || root.state->linked()) return false;
    struct stat st {};
    if (::fstat(root.state->fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    const StateFile base_info = state_file(root, kBaseInfoFile);
    if (has_journal(root) || ::fstatat(base_info.dir, base_info.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    // A temporary of a file of the state folder that a killed run was writing, or a run folder it
    // left: the state folder holds a handful of entries, so this look costs next to nothing.
    try {
        for (const DirEntry& e : TreeWriter(root).list(kStateDir)) {
            if (temporary_name_parts(e.name) || run_folder_name(e.name) || e.name == kAwayList) return true;
        }
    } catch (...) {
        // A state folder that cannot be listed may hold what a killed run left: the settle looks, and
        // says what stops it, rather than this answering "nothing to do".
        return true;
    }
    return false;
}

void discard_fresh_state(const WorkingRoot& root, const std::vector<FolderId>& created_root) noexcept {
    using namespace transaction;
    TreeWriter tree(root);
    remove_fresh_state(tree, root.root, created_root, ::geteuid());
}

void settle_working_copy(const WorkingRoot& root, bool keep_state_folder, bool writer) {
    using namespace transaction;
    TreeWriter tree(root);
    // A state folder reached through a link is never written (every write refuses it).
    if (tree.kind_of(kStateDir) != Kind::dir) return;
    if (tree.kind_of(in_state(kJournalFile)) == Kind::file) {
        const Journal j = read_journal(root);
        const PhaseCase& phase = phase_case(j);
        KeptFiles kept;
        switch (phase.action) {
            case Action::clear_away: {
                FoundRunFolders found = find_run_folders(tree, j);
                if (!found.unmounted.empty()) {
                    // Its own folder on a file system not there now is removed once that is back.
                    remember_away(tree, j, found.unmounted);
                    discard(tree, root.root, j, found.folders, true, journal_owner(root));
                    say(
                        fmt::format("note: cleared the interrupted `{}` in {}; nothing of yours had changed, "
                                    "and {} holds "
                                    "copies only and is removed once its file system is back",
                                    j.command, shown_folder(root.root),
                                    shown_folder(tree.shown(j.own[found.unmounted.front()].staging()))));
                    clear_away_left(tree);
                    remove_stale_run_folders(tree);
                    return;
                }
                discard(tree, root.root, j, found.folders, keep_state_folder, journal_owner(root));
                break;
            }
            case Action::redo: {
                FoundRunFolders found = find_run_folders(tree, j);
                if (!found.unmounted.empty()) {
                    const std::string text =
                        unmounted_text(tree, root.root, j, j.own[found.unmounted.front()]);
                    // Readers go on with the working copy as it is; writers wait for the file system.
                    if (writer) throw Error(text);
                    // A reader may look more than once in a run: it says so once.
                    static bool said = false;
                    if (!std::exchange(said, true)) say("note: " + text);
                    return;
                }
                if (found.copied) check_copied(tree, root.root, j, found.folders);
                SyncBatch syncs;
                try {
                    kept = redo(tree, syncs, j, found.folders, true);
                } catch (const Error& e) {
                    // What stops the completion (a folder the user may no longer write, a file system
                    // mounted read-only) does not stop readers: they read the working copy as it is.
                    const std::string text = fmt::format(
                        "the `corvalctl {}` recorded in {} cannot be completed ({}); once that is mended, "
                        "any corvalctl command there completes it",
                        j.command, shown_folder(root.root), e.what());
                    if (writer) throw Error(text);
                    static bool said_stopped = false;
                    if (!std::exchange(said_stopped, true)) say("note: " + text);
                    return;
                }
                // Said before the journal goes: a run cut short after it has named nothing.
                note(root, phase.note, j.command, kept, j.conflicts, j.failed);
                finish(tree, j, found.folders);
                break;
            }
        }
        if (phase.action != Action::redo) note(root, phase.note, j.command, kept);
    }
    clear_away_left(tree);
    remove_stale_run_folders(tree);
    for (const DirEntry& e : tree.list(kStateDir)) {
        if (e.type == DirEntry::Type::file && temporary_name_parts(e.name))
            tree.unlink_file(in_state(e.name));
    }
    if (!keep_state_folder && tree.kind_of(in_state(kBaseInfoFile)) == Kind::none) {
        remove_fresh_state(tree, root.root, {}, ::geteuid());
    }
}

}  // namespace cv::commands
