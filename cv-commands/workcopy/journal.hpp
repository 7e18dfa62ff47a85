// The journal of a working copy's change: what a run writes before it touches the first working file,
// how it is read back, and what a later run decides from it.
//
// The journal is JSON in ".corvalith/journal", put on the disk before its name points at it. It names
// only what its own run could have written: paths below the root made of plain names, the run's own
// folder and the files staged in it ("t{n}" for a new text, "o{n}" for an original's second name,
// "d{n}" for a working file taken out of the way); a journal naming anything else, or damaged, is
// never acted on. The phase it says settles a killed run: "committed" is completed (the originals
// that hold an edit kept aside as "{name}.orig"), anything else undone (a file the user changed since
// the run wrote it stays as it is). A journal of the first format, whose texts were staged beside
// their files, is settled the same way. A recovery that fails keeps the journal for the next run.
// The files staged for a working file on another file system than the run folder are named as in it,
// in a folder the run made for itself on that file system, which the journal names with the ids of
// the folder it was made in before it is made (format 4; format 3 put them as hidden names of the
// run straight in such a folder). A recovery acts only on what it finds: one that cannot find an
// original the run took out of the way keeps the journal and says what is missing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

class SyncBatch;

namespace transaction {

using Kind = TreeWriter::Kind;

// The journal's format: 2 keeps a run's texts in its run folder; 3 as well, but for the files on
// another file system than the run folder, whose staged files are beside them as hidden names of the
// run (`Journal::beside`); 4 puts those in folders the run made for itself there (written from now on
// in place of 3); a journal without the field is of the first format, which staged them beside their
// targets.
inline constexpr std::int64_t kFormat = 2;
inline constexpr std::int64_t kFormatBeside = 3;
inline constexpr std::int64_t kFormatOwnFolders = 4;
// The run folder in the state folder: "run.{pid}-{n}"; the staged state folder of the first format,
// and of a change without a state folder, beside it: ".corvalith.{pid}-{n}.new".
inline constexpr std::string_view kRunPrefix = "run.";
inline constexpr std::string_view kStagedPrefix = ".corvalith.";
inline constexpr std::string_view kStagedSuffix = ".new";
inline constexpr std::string_view kSavedSuffix = ".old";
inline constexpr std::string_view kOldBase = "old-base";
inline constexpr std::string_view kOldBaseInfo = "old-base.json";
// The phases of a change: its texts are being staged, the working files are being replaced, the
// change is made and only cleared away.
inline constexpr std::string_view kStaging = "staging";
inline constexpr std::string_view kApplying = "applying";
inline constexpr std::string_view kCommitted = "committed";

// The root-relative path of `name` in the state folder.
std::string in_state(std::string_view name);

// Whether the root-relative `path` is a working file, not one of the state folder's.
bool working_file(std::string_view path);

// The root-relative path of `path` in the base copy.
std::string in_base(std::string_view path);

// One file of the change as the journal records it: a working file, a file of the base copy
// (".corvalith/base/{path}") or "base.json". `temp` and `save` are root-relative and empty when
// there is none: the staged new text, and the second name of the file it replaces or removes.
struct JournalFile {
    std::string path;
    bool write = false;
    bool old = false;
    std::string temp;
    std::string save;
    std::string digest;  // of the new text
    std::uint64_t size = 0;
    // Of the text a working file held where the change replaces or removes it, as the look found it;
    // empty for the state's own files (and in a journal of an earlier build).
    std::string was;
};

// Where a working file goes when the change replaces or removes it: "d{n}" beside its saved original
// "o{n}", in the run folder or beside the file (see `staged_name`). Empty for the state's files and in
// a journal of the first format.
std::string moved_name(const JournalFile& f);

// A folder on another file system than the run folder in which the run stages files (format 3 and
// 4): `dir` ("" the root) holds them, in format 4 in the run's own folder `name`, made there (owner
// only, a name no one can foresee) once the journal names it with `at`, the ids `dir` had then.
struct BesideFolder {
    std::string dir;
    std::string name;  // empty in format 3: the staged files are hidden names in `dir` itself
    FolderId at;
    // The folder the staged files are in.
    std::string staging() const;
    bool operator==(const BesideFolder&) const = default;
};

// A change as its journal records it, and the phase it is in.
struct Journal {
    std::int64_t format = kFormat;
    std::string command;
    std::string phase{kStaging};
    std::int64_t pid = 0;
    std::string staging;  // the run folder
    bool fresh = false;   // the state folder had no base.json: undone, it goes
    bool base = false;    // first format: a new base copy is installed
    std::optional<std::int64_t> revision;
    std::vector<FolderId> root_folders;  // the root and the folders above it this change made
    std::vector<std::string> dirs;       // folders this change creates, outermost first
    std::vector<std::string>
        gone_dirs;  // folders this change removes (a file takes their name), innermost first
    std::vector<JournalFile> files;
    // The folders on other file systems than the run folder in which the run stages files for those
    // it changes there, each named before the first name is made in it; only in a journal of
    // `kFormatBeside` or `kFormatOwnFolders`.
    std::vector<BesideFolder> beside;
};

// The name of the run's staged file "{letter}{n}" ('t' a new text, 'o' an original's second name,
// 'd' a working file taken out of the way): in the run folder, or, for a file on another file system
// than the run folder (no rename or link crosses file systems), in the run's own folder `beside` on
// that file system.
std::string staged_name(const Journal& j, const BesideFolder* beside, char letter, std::size_t n);

// The start of the name of the run's own folder in a folder on another file system:
// ".corvalith.run.{pid}-{k}." of the run of `j`, followed by random letters.
std::string own_folder_prefix(const Journal& j);

// Whether the change keeps a journal: every change but one of files alone in a folder that is no
// working copy.
bool journaled(const Journal& j);

// Clears away what the run staged: its run folder, and its own names in the folders `beside`, but
// for an original the run took out of the way that no other name leads to (one that may be all that is
// left of a working file's text): that stays where it is, and a note on standard error says where.
// `staging`: the journal says the run never got past its staging (an original's second name with no
// file taken out of the way beside it is then a copy, and goes).
void clear_run_files(TreeWriter& tree, const Journal& j, bool staging);

// The journal of the working copy at `root`, read within its bound and checked.
Journal read_journal(const WorkingRoot& root);

// Syncs the folders `dirs` (root-relative; a missing one is passed over) and waits for them.
void sync_folders(TreeWriter& tree, SyncBatch& syncs, const std::set<std::string>& dirs);

// Puts the journal's text on the disk before its name points at it: written to a temporary, synced,
// renamed over the journal, and the state folder synced. A phase that follows a synced one therefore
// never replaces it by a text that a power cut could take back.
void write_journal(TreeWriter& tree, const Journal& j);

// The folders whose entries the change (or its undo) alters: those of its files and of the folders
// it makes or removes, and the folders it makes.
std::set<std::string> changed_folders(const Journal& j);

// What an undo or a completion kept: the originals kept beside their files ("{name}.orig"), each
// holding a text found nowhere else, and the files kept as the user left them.
struct KeptFiles {
    std::vector<std::string> asides;
    std::vector<std::string> edited;
    bool empty() const { return asides.empty() && edited.empty(); }
};

// Puts everything back as it was before the change; the run folder and then the journal go only
// once every step before succeeded and is on the disk. Returns the files kept as the user left them,
// and the originals kept beside a file whose name another text took ("{name}.orig"). An original
// whose text stands at its name goes without a word. Refused, the journal kept, when an original the
// run moved is found nowhere, or when its files were staged on a file system not mounted where it
// was: the error says which file and where.
KeptFiles undo(TreeWriter& tree, SyncBatch& syncs, const std::filesystem::path& root, const Journal& j,
               bool keep_state_folder, uid_t owner);

// Clears away what a committed change no longer needs: the run folder with the saved originals (but
// for those kept aside, which it returns), and the folders its removals emptied. The journal goes last.
// An original that does not hold the text the journal recorded, looked at once no name leads to it,
// is kept beside its file as "{name}.orig". Refused as `undo` is when its files were staged on a file
// system not mounted where it was.
KeptFiles complete(TreeWriter& tree, const std::filesystem::path& root, const Journal& j);

// Says on standard error what a later run did to the interrupted change of `command` (`what`:
// "completed" or "undid"), or, from the run itself (`what` empty), which files it kept as the user
// left them. The originals kept beside their files ("{name}.orig"), which hold a text found nowhere
// else, come first; with one of them among several names, each name is on a line of its own. More
// than a screenful is given as the count and the first few, the whole list written to
// ".corvalith/kept-files" where there is a state folder.
void note(const WorkingRoot& root, std::string_view what, std::string_view command,
          const KeptFiles& kept) noexcept;

// Removes the run folders of runs that were killed before their journal named them, or after it
// went: exactly the names a run gives them, never a look-alike of the user's. A folder holding an
// original the run took out of the way, which may be all that is left of a working file's text, is
// left: those are returned.
std::vector<std::string> remove_stale_staging(TreeWriter& tree);

// Says on standard error where each of the run folders `left` was left, and why.
void note_left(TreeWriter& tree, const std::vector<std::string>& left) noexcept;

// The error of a writer that finds the run folders `left`: it changes nothing until the user has
// looked at them.
Error left_folders_error(TreeWriter& tree, const std::vector<std::string>& left);

// A free name "{dir}/{prefix}{pid}-{n}{suffix}" for the run folder.
std::string free_run_folder(TreeWriter& tree, std::string_view dir, std::string_view prefix,
                            std::string_view suffix);

}  // namespace transaction
}  // namespace cv::commands
