// Changes of a working copy made whole or not at all, and durable once made, in the manner of a
// database journal.
//
// Before the first working file is touched, a run writes ".corvalith/journal": which command, the
// phase it is in (staging, applying, committed), the state it installs, the files it writes or
// removes with the digest of each text it writes, and where it keeps what it needs to undo them.
// New texts are staged beside their targets (".{name}.{pid}-{n}.tmp"), each file it replaces or
// removes keeps a second name there (".{name}.{pid}-{n}.old", a hard link, or a copy where the file
// system has none), and the new base copy and "base.json" are staged in a folder
// ".corvalith.{pid}-{n}.new" beside the state, with a second name of the old "base.json". Once all is
// staged, one sync of the file system puts the staged texts and the journal on the disk; each new
// text is then renamed straight over the file it replaces, and the base copy and "base.json" are put
// in place. A second sync puts these renames on the disk before the journal says "committed", a
// third the clearing away before the journal goes, last. Only plain renames and links are used, so
// file systems that refuse the flags of renameat2 (NFS, some FUSE) work the same.
//
// A failure undoes everything before it is reported; a killed run is undone or completed by the next
// run that finds its journal, as its phase says: committed is completed, anything else undone. An
// undo leaves a file whose text is not the one the run wrote (the user edited it since) as it is and
// names it. A recovery that fails keeps the journal and everything it needs, for the next run. A
// journal whose names are not the temporaries of its own run beside their targets, or that is
// damaged, is not acted on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/base_info.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/overlay.hpp"
#include "cv-commands/workcopy/text_feed.hpp"

namespace cv::commands {

inline constexpr std::string_view kJournalFile = "journal";
inline constexpr std::string_view kLockFile = "lock";

// One working file of a change: its new text, or none to remove it.
struct FileEdit {
    std::string path;  // root-relative, '/'-separated plain names
    std::optional<std::string> text;
    // The file is written with the text the change's `feed` gives for its path (`text` is none).
    bool fed = false;
};

struct WorkingCopyChange {
    std::string command;                     // named in the journal and in a later run's note
    std::optional<BaseInfo> state;           // the "base.json" to install; none keeps the present one
    const SpecFileMap* base_copy = nullptr;  // the new base copy; none keeps the present one
    std::vector<FileEdit> files;             // each path at most once
    // Texts too many to hold at once (a revision archive), staged as they are read: the new base
    // copy is exactly the feed's texts (instead of `base_copy`), and each `fed` file gets its own.
    const TextFeed* feed = nullptr;
    // The root and the folders above it that this run created (a first pull into a new folder),
    // innermost first: undoing the change removes them again while each is still that folder, empty
    // and the user's.
    std::vector<FolderId> created_root;
};

// Makes `change` in the working copy at `root`, whose state folder the caller has locked
// exclusively. A working copy without "base.json" yet (a first pull) gets its state folder; undone,
// it is left without one, as it was found. A change of files alone in a folder without any state
// keeps no journal: its failures are undone, but a killed run leaves its temporaries. Throws the
// first failure after undoing what was done.
void change_working_copy(const std::filesystem::path& root, const WorkingCopyChange& change);

// Under the exclusive lock of the state folder: completes or undoes the change a killed run's
// journal describes (saying so in one line on standard error) and removes what killed runs left
// behind: staged state folders beside the state and temporaries in it. With `keep_state_folder`
// false, a state folder that holds nothing but the lock file (a first pull that did not finish) is
// removed as well.
void settle_working_copy(const std::filesystem::path& root, bool keep_state_folder);

// Whether the state folder of `root` shows a change that did not finish: a journal, or a state
// folder without "base.json".
bool working_copy_unsettled(const std::filesystem::path& root) noexcept;

// Why `text` is not a journal this program acts on (damaged, or naming files that are not its own
// run's temporaries beside their targets); nothing when it is one.
std::optional<std::string> journal_fault(std::string_view text);

// Whether a journal is in the state folder of `root`.
bool has_journal(const std::filesystem::path& root) noexcept;

// Removes a state folder that holds nothing but the lock file, then the folders `created_root` (see
// `WorkingCopyChange`): what a first pull that stopped before its change made.
void discard_fresh_state(const std::filesystem::path& root,
                         const std::vector<FolderId>& created_root) noexcept;

}  // namespace cv::commands
