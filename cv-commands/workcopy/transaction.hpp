// Changes of a working copy made whole or not at all, and durable once made, in the manner of a
// database journal.
//
// Before the first working file is touched, a run writes ".corvalith/journal": which command, the
// phase it is in (staging, applying, committed), the files it writes or removes (working files, files
// of the base copy, base.json) with the digest of each text it writes, the folders it makes or
// removes, and its run folder ".corvalith/run.{pid}-{n}". Only the files whose text changes, appears
// or goes are in a change: a file that holds its new text already is not touched. Each new text is
// staged in the run folder as "t{n}", and each file it replaces or removes keeps a second name "o{n}"
// there (a hard link, or a copy where the file system has none); these short names fit beside any
// name a file may have. Every staged file and the run folder are synced before the journal names
// them; the journal itself is written to a temporary, synced, renamed in and its folder synced, so
// no phase is ever on the disk before its text. Then removals free the names that new files or
// folders take, the folders the new files need are made, each new text is renamed straight over its
// file, and every folder changed is synced before the journal says "committed". Clearing away the
// run folder comes last, then the journal goes. Only plain renames and links are used, so file
// systems that refuse the flags of renameat2 (NFS, some FUSE) work the same, and every sync is of a
// file or folder this run wrote: none waits for another program's data.
//
// A change never writes over what its look did not see. Each working file it replaces or removes is
// read as it is staged and must hold what the caller's look found (the base copy's text, for a pull
// of an unchanged working copy; the text a rebase merged), and each it creates must be absent. In
// place of a plain rename over it, such a file is first renamed out of the way into the run folder
// ("d{n}") and read there: one that is not the original stops the change (the undo puts it back);
// the new text then takes the free name by a hard link (a rename where links are refused), so a file
// made there meanwhile stops the change too. Otherwise the change is undone and `WorkingFileEdited`
// names the file. The journal records the digest of each original; completing the change never
// deletes an original whose text is another (written through a descriptor held open across the
// change): it is kept aside beside its file as "{name}.orig" and named in a note.
//
// A failure undoes everything before it is reported; a killed run is undone or completed by the next
// run that finds its journal, as its phase says: committed is completed, anything else undone. An
// undo leaves a file whose text is not the one the run wrote (the user edited it since) as it is and
// names it. A recovery that fails keeps the journal and everything it needs, for the next run. A
// journal whose names are not those of its own run, or that is damaged, is not acted on. A journal
// of the first format (texts staged beside their files) is settled as well.
//
// No rename or link crosses file systems: a working file in a folder that is another file system than
// the state folder (a bind mount, a container volume, a shared folder) has its staged files on its
// own file system instead, in a folder the run makes for itself there (owner only, under a name no
// one can foresee: ".corvalith.run.{pid}-{n}." and random hexadecimal digits) in the outermost folder of that
// file system on its path that the run may write, which the journal names before it is made. A recovery acts
// only on what it finds: an original it cannot find, or staged files on a file system that is not mounted
// where it was, keep the journal and stop every command with an error saying where.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-commands/workcopy/base_info.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/overlay.hpp"
#include "cv-commands/workcopy/text_feed.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

inline constexpr std::string_view kJournalFile = "journal";
inline constexpr std::string_view kLockFile = "lock";

class BaseStampsSeen;

// One working file of a change: its new text, or none to remove it.
struct FileEdit {
    std::string path;  // root-relative, '/'-separated plain names
    std::optional<std::string> text;
};

// The texts of a new base copy too many to hold at once (a revision archive), staged as they are
// read: the new base copy is exactly the feed's texts.
struct BaseCopyFeed {
    const TextFeed* texts = nullptr;
    // Each path of the feed is a working file that gets the feed's text as well (a pull).
    bool working = false;
};

// Where a change's new base copy comes from: nothing (the present one stays), a map of its texts, or
// a feed of them.
using NewBaseCopy = std::variant<std::monostate, const SpecFileMap*, BaseCopyFeed>;

struct WorkingCopyChange {
    std::string command;            // named in the journal and in a later run's note
    std::optional<BaseInfo> state;  // the "base.json" to install; none keeps the present one
    NewBaseCopy base_copy;          // the new base copy; none keeps the present one
    std::vector<FileEdit> files;    // each path at most once
    // The root and the folders above it that this run created (a first pull into a new folder),
    // innermost first: undoing the change removes them again while each is still that folder, empty
    // and the user's.
    std::vector<FolderId> created_root;
    // The working files hold the base copy's texts (the caller found so under the lock): a working
    // file fed its text (`BaseCopyFeed::working`) whose base-copy text the feed does not change is
    // left alone, its working file not looked at.
    bool working_as_base = false;
    // The present base copy's paths in path order, when the caller has listed them already.
    const std::vector<std::string>* base_paths = nullptr;
    // The working files as the caller's look found them (the texts a rebase merged; none at all for a
    // first pull): a working file the change replaces or removes must still hold its text here, and
    // one it creates must still be absent. Without it, and without `working_as_base`, what the
    // staging finds is what the change was made for (a restore, an import).
    const SpecFileMap* seen = nullptr;
    // A check of the working copy (reading it only) run beside the staging: its failure undoes the
    // change before anything is put in place, and is what is thrown.
    const std::function<void()>* check_beside = nullptr;
    // The present base files a look under the caller's lock found as the stat cache's entries hold
    // them: the staging takes their stamps from there instead of looking at them again.
    const BaseStampsSeen* base_seen = nullptr;

    // The new base copy's map, or its feed; none when it comes the other way or not at all.
    const SpecFileMap* base_map() const {
        const auto* map = std::get_if<const SpecFileMap*>(&base_copy);
        return map != nullptr ? *map : nullptr;
    }
    const BaseCopyFeed* base_feed() const { return std::get_if<BaseCopyFeed>(&base_copy); }
};

// A working file found other than the look of a change saw it: thrown once the change is undone.
class WorkingFileEdited : public Error {
  public:
    WorkingFileEdited(std::string path, std::string shown, std::string_view command);
    // The root-relative path of the file, and its display form.
    const std::string& path() const noexcept { return path_; }
    const std::string& shown() const noexcept { return shown_; }
    std::shared_ptr<const Error> clone() const override { return std::make_shared<WorkingFileEdited>(*this); }

  private:
    std::string path_;
    std::string shown_;
};

// Makes `change` in the working copy at `root`, whose state folder the caller has locked
// exclusively. A working copy without "base.json" yet (a first pull) gets its state folder; undone,
// it is left without one, as it was found. A change of files alone in a folder without any state
// keeps no journal: its failures are undone, but a killed run leaves its temporaries. Throws the
// first failure after undoing what was done.
void change_working_copy(const WorkingRoot& root, const WorkingCopyChange& change);

// Under the exclusive lock of the state folder: completes or undoes the change a killed run's
// journal describes (saying so in one line on standard error) and removes what killed runs left
// behind: run folders (".corvalith/run.{pid}-{n}", and ".corvalith.{pid}-{n}.new" beside the state,
// exactly these names) and temporaries in the state folder. With `keep_state_folder`
// false, a state folder that holds nothing but the lock file (a first pull that did not finish) is
// removed as well. A run folder left because it may hold a working file's only text is noted on
// standard error, or, with `refuse_left` (a writer), refused: the writer changes nothing until the
// user has looked at it.
void settle_working_copy(const WorkingRoot& root, bool keep_state_folder, bool refuse_left = false);

// Whether the state folder of `root`, when it is the effective user's, shows a change that did not
// finish: a journal, or a state folder without "base.json".
bool working_copy_unsettled(const WorkingRoot& root) noexcept;

// Whether a journal is in the state folder of `root`.
bool has_journal(const WorkingRoot& root) noexcept;

// Removes a state folder that holds nothing but the lock file, then the folders `created_root` (see
// `WorkingCopyChange`): what a first pull that stopped before its change made.
void discard_fresh_state(const WorkingRoot& root, const std::vector<FolderId>& created_root) noexcept;

}  // namespace cv::commands
