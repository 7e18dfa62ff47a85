// The working-copy state: where a working copy is, what "base.json" says, the base copy, and the
// writes and removals of single files below the root. Paths typed by the user become root-relative
// '/'-separated paths here. The names of the state folder and of the files in it are in
// state_names.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cv-commands/system/file_lock.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/workcopy/base_info.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/overlay.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-core/error.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// The most a state file this program writes is read to: far more than it ever writes there, so a
// larger file is damaged or not its own, and is refused before it fills the memory.
inline constexpr std::size_t kBaseInfoLimit = std::size_t{4} << 20;

// `root` is the directory holding ".corvalith", in the form the upward search reached it (not made
// absolute, links not resolved); `state` the state folder as the search opened it, through which
// everything in it is reached.
struct WorkingCopy : WorkingRoot {
    BaseInfo base;
    // The search found a recorded change it could not complete now (its file system away, a folder
    // the user may not write): a reader reads the working copy as it is, the search having said why.
    bool change_pending = false;
};

// Takes, run as root, the ids of the user whose working copy `at` is: in a folder of root's, the
// user sudo names (SUDO_UID) when the state folder is theirs, so their `sudo corvalctl` in their own
// working copy in a team folder of root's leaves every file theirs; else the folder's owner (see
// `act_as_owner_of` of a folder). Root acts on no other user's state folder: the search refuses it.
OwnerIds act_as_owner_of(const WorkingRoot& at);

// Whether the search settles an unfinished change it meets (see `find_working_copy`): `to_write`
// for the first look of a command that changes the working files, which refuses a run folder that
// may hold a working file's only text where a reader notes it.
enum class Settle { no, yes, to_write };

// Looks for "{d}/.corvalith/base.json" (a regular file; a link to one counts) in `start` and each
// of its lexical ancestors, nearest first. The state folder is opened once, owners are judged on
// what was opened, and what follows reads it through that descriptor. A found file that does not read fails
// with "reading {path}: {reason}" and ends the search; so does a state directory (or a link to it) that
// another user owns, unless this process runs as root: "refusing the working copy at {d}: its
// state folder {d}/.corvalith is owned by another user". Only nothing at the name of the state folder
// or of "base.json" (ENOENT, ENOTDIR) lets the search go on upward: a state folder or a "base.json"
// that cannot be looked at (permission denied, an I/O error, no memory or descriptors left) ends it,
// before anything in it is settled, with that refusal where the folder is another user's, else with
// `unreadable_state_folder`. None found gives nullopt.
// Before it looks at a folder whose state shows an unfinished change (a journal, or a state folder
// without "base.json": a run was killed there), the search completes or clears away that change under
// the working copy's exclusive lock, waiting briefly for a run that holds it (with `Settle::yes`;
// a caller that holds the lock itself passes `Settle::no`). Still held, with a journal there: the
// "in use" error of `lock_working_copy`. Run as root, the settle and the reading of "base.json" in
// another user's folder are done with that user's ids. A "base.json" larger than `kBaseInfoLimit`
// fails with "reading {path}: the file is larger than {limit} bytes, far more than corvalctl writes
// there; pull the revision into an empty folder and copy your changed files there". A change the
// settle leaves for later is noted once for each text in `said_once` (the run's, kept by its command
// context), else each time.
std::optional<WorkingCopy> find_working_copy(const std::filesystem::path& start, Settle settle = Settle::yes,
                                             std::set<std::string>* said_once = nullptr);

// Unless this process runs as root, a folder owned by another user than this one or root is
// refused as the root of a working copy, since that user could change what this one submits:
// "refusing the working copy at {root}: the folder is owned by {user}, who could change what you
// submit; run corvalctl as that user, or keep your working copy in a folder of your own". A folder
// that does not exist is no error.
void refuse_foreign_root_folder(const std::filesystem::path& root);

// The working copy whose state folder `at` holds, read through the folder as it was opened (the
// search's step at each folder, and a caller that has locked it): "base.json" a regular file (a link
// to one counts), refused as `find_working_copy` refuses another user's, and read as the folder's
// owner; none when it holds no "base.json" now. A look at "base.json" that fails otherwise than
// finding nothing there is the refusal of another user's state folder where it is one, else
// `unreadable_state_folder`.
std::optional<WorkingCopy> read_working_copy(const WorkingRoot& at);

// "the state folder {root}/.corvalith cannot be read: {cause}", `err` the cause.
Error unreadable_state_folder(const std::filesystem::path& root, int err);

// `find_working_copy`; none is the error "not in a working copy (run `corvalctl spec pull` first)".
WorkingCopy require_working_copy(const std::filesystem::path& cwd, Settle settle = Settle::yes,
                                 std::set<std::string>* said_once = nullptr);

// The path of the base copy, as messages show it.
std::filesystem::path base_copy_dir(const WorkingCopy& wc);

// Writes "base.json" through a temporary file and a rename, so a failure never leaves a truncated file.
void write_base_info(const WorkingCopy& wc);

// Held while a command reads (shared) or changes (exclusive) a working copy: a lock on the file
// "lock" in its state folder (mode 0600; never the root folder, which other users may open).
// Released when it goes.
using WorkingCopyLock = NamedLock;

// Locks the working copy at `at.root` (an existing directory) against every other run through its state
// folder `at.state`: when there is none, the state folder is made when missing and opened, and `at`
// holds it from then on. A state folder of another user than the effective one is refused. It waits
// up to a few seconds for the lock, and names `command` ("spec pull") in the lock file as its holder. When
// another run still holds it, the error "the working copy {root} is in use by another corvalctl run (process
// {pid}, `corvalctl {command}`); run the command again once that run ends" (the part in brackets only when
// the holder is known and still runs). Under the lock, an unfinished change of a killed run is completed or
// cleared away first, and temporaries killed runs left are removed.
WorkingCopyLock lock_working_copy(WorkingRoot& at, std::string_view command);

// The "in use" error of `lock_working_copy` for the working copy at `root`.
Error working_copy_in_use_error(const WorkingRoot& root);

struct LockedWorkingCopy {
    // Run as root in another user's working copy: that user's ids, for as long as the working copy
    // is used, so that nothing there is read or written with root's rights.
    OwnerIds owner;
    WorkingCopy wc;
    WorkingCopyLock lock;  // not valid when a reader could not lock a state folder it may only read
};

// `require_working_copy` (as a writer's first look: a change it cannot complete now is refused), locked
// by `lock_working_copy` (naming `command`) and then read again, so the state is the one no other run
// changes while the lock is held.
LockedWorkingCopy require_working_copy_locked(const std::filesystem::path& cwd, std::string_view command);

// For commands that only read a working copy: `find_working_copy` / `require_working_copy`, then a
// shared lock (waiting a few seconds for a run that changes it, then the "in use" error), then read
// again, so what is read is never a change half made. A state folder the run may not lock at all
// (read-only) is read without the lock. The caller lets go of the lock once it has read what it
// needs, before it prints: a reader writing into a pager must not hold back a writer.
std::optional<LockedWorkingCopy> find_working_copy_shared(const std::filesystem::path& start,
                                                          std::set<std::string>* said_once = nullptr);
LockedWorkingCopy require_working_copy_shared(const std::filesystem::path& cwd,
                                              std::set<std::string>* said_once = nullptr);

// Puts `text` at dir/rel through a temporary file and a rename (TreeWriter::write_file), creating
// missing directories; dir/rel is reached without following links below `dir`.
void write_working_file(const std::filesystem::path& dir, std::string_view rel, std::string_view text);

// Lexical normalisation: "." dropped, ".." removes the last name (nothing when there is none).
std::filesystem::path normalize_path(const std::filesystem::path& path);

// Whether two paths have the same components, "." and empty trailing components aside.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The part of `path` below `base` (component by component; the whole path when it is not below),
// its components joined with "/" (invalid UTF-8 replaced).
std::string relative_slash_path(const std::filesystem::path& base, const std::filesystem::path& path);

// `typed` joined to `base_dir` (an absolute one replaces it), normalised and made relative to the
// normalised root: "" for the root itself. Outside the root: the error
// "{typed} is outside the working copy {root}".
std::string working_copy_relative_path(const WorkingCopy& wc, const std::filesystem::path& base_dir,
                                       std::string_view typed);

}  // namespace cv::commands
