// The journal of a working copy's change: its format, how it is written and read back, and the
// checks that keep a damaged one, or one naming what its run could not have written, from being
// acted on. What a run and a later run do with it is in change_states.hpp.
//
// The journal is JSON in ".corvalith/journal", put on the disk before its name points at it. Its
// run folder ".corvalith/run.{pid}-{n}" and the run's own folders on other file systems are named
// with their own device and inode (an own folder with those of the folder it is made in too); the
// files of the change with the staged text of each ("{folder}/t{n}") and the digest of the text each file the
// change replaces or removes held when the change was computed. A journal of another format is refused as a
// damaged one is.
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

namespace cv::commands {

class SyncBatch;

namespace transaction {

using Kind = TreeWriter::Kind;

// The format of the journal; the only one read.
inline constexpr std::int64_t kFormat = 5;
// The run folder in the state folder: "run.{pid}-{n}"; the run folder of a change without a state
// folder at the root: ".corvalith.{pid}-{n}.new".
inline constexpr std::string_view kRunPrefix = "run.";
inline constexpr std::string_view kStagedPrefix = ".corvalith.";
inline constexpr std::string_view kStagedSuffix = ".new";
// The phases: the change is being staged (nothing the user sees has changed but empty new folders),
// it is committed and is put in place, or every name of it is in place and its folders go.
inline constexpr std::string_view kStaging = "staging";
inline constexpr std::string_view kCommitted = "committed";
inline constexpr std::string_view kPlaced = "placed";

// The root-relative path of `name` in the state folder.
std::string in_state(std::string_view name);

// Whether the root-relative `path` is a working file, not one of the state folder's.
bool working_file(std::string_view path);

// The root-relative path of `path` in the base copy.
std::string in_base(std::string_view path);

// The path in the revision of the base copy's file `path` (root-relative): `in_base` undone. None for
// any other path.
std::optional<std::string> out_of_base(std::string_view path);

// One file of the change: a working file, a file of the base copy (".corvalith/base/{path}") or
// "base.json". Its names in a run folder are root-relative: `staged` holds the new text ("t{n}"; none
// for a removal); `parking` is where a working file at its name is moved to be looked at ("r{n}": the
// file a removal takes away, or, where renames take no flags, the file a new text replaces; none for
// the state's own files). The journal's text records one of them, as "temp": `staged` for a text
// written, `parking` for a removal; a text's `parking` is its "t{n}" with the letter 'r'.
struct JournalFile {
    std::string path;
    bool write = false;  // it gets the text `staged`; else it is removed
    bool old = false;    // a file was at its name when the change was computed
    std::string staged;
    std::string parking;
    std::string digest;  // of the new text
    // Of the text a working file held where the change replaces or removes it; empty for the
    // state's own files.
    std::string was;
};

// A folder the run made for itself on another file system than the run folder, in the folder `dir`
// ("" the root), named `name`: owner only, a name no one can foresee. `id` is its own device and
// inode (none while it is being made).
struct OwnFolder {
    std::string dir;
    std::string name;
    FolderId id;
    // The device and inode of `dir` when the folder was named: the folder it is made in, told from
    // another at that path (the folder beneath a volume bound from the same disk, not mounted now).
    // A journal of the version before names its device alone (inode 0).
    FolderId in;
    // The folder the staged files are in.
    std::string path() const;
    // The folder it is made in as far as the journal knows: `in`, or for a journal of the version
    // before, which names its device alone, its own device once it was made.
    FolderId made_in() const;
    bool made() const { return id.dev != 0 || id.ino != 0; }
    bool operator==(const OwnFolder&) const = default;
};

// A change as its journal records it, and the phase it is in.
struct Journal {
    std::string command;
    std::string phase{kStaging};
    std::int64_t pid = 0;
    std::string run_folder;  // its root-relative path (the journal's "staging")
    FolderId run;            // its device and inode
    bool fresh = false;      // the state folder had no base.json: the change makes the working copy
    std::optional<std::int64_t> revision;
    // The revision whose texts the working files take (a pull's, a restore's, a rebase's), and the one
    // the base copy held before (a rebase's, whose merges are made from it): a text staged for a working
    // file and lost with its run folder is made again from them, where it has the journal's digest.
    std::optional<std::int64_t> texts_revision;
    std::optional<std::int64_t> base_revision;
    std::vector<FolderId> root_folders;  // the root and the folders above it this change made
    std::vector<std::string> dirs;       // folders this change creates, outermost first
    std::vector<std::string>
        gone_dirs;  // folders this change removes (a file takes their name), innermost first
    std::vector<JournalFile> files;
    std::vector<OwnFolder> own;  // the run's own folders on other file systems
    // The working files the redo kept, each named before it is kept: its path and "{name}.orig".
    std::vector<std::pair<std::string, std::string>> kept;
    // The working files the change leaves with conflict markers.
    std::vector<std::string> conflicts;
    // Its run failed after the commit (rather than being killed), and said so.
    bool failed = false;
    // The change keeps a journal: every change but one of files alone in a folder that is no working
    // copy (its run folder is then beside the files, and nothing of this is written). A journal read
    // back is one kept.
    bool journaled = true;
};

// "{folder}/{letter}{n}" in the run folder or the own folder `own`: the staged text of the `n`-th file
// ('t'), or the name a working file the change removes is moved to, to be looked at ('r').
std::string staged_name(const Journal& j, const OwnFolder* own, char letter, std::size_t n);

// The names a run gives beside the staged text "{folder}/t{n}" of a working file, each
// "{folder}/{letter}{n}": the parking name (`kParked`), what placing the text displaced (`kDisplaced`, kept
// there until the change ends), the mark a placing leaves before its call (`kMarked`: an empty file, kept
// there until the change ends), and a text made again while it is written (`kWritten`, renamed to the staged
// name once synced).
inline constexpr char kParked = 'r';
inline constexpr char kDisplaced = 'd';
inline constexpr char kMarked = 'm';
inline constexpr char kWritten = 'w';
std::string beside_staged(std::string_view staged, char letter);

// The parking name beside the staged text `staged` ("{folder}/t{n}"): "{folder}/r{n}".
std::string parking_beside(std::string_view staged);

// The name beside the staged text `staged` ("{folder}/t{n}") that holds what placing it displaced:
// "{folder}/d{n}".
std::string displaced_beside(std::string_view staged);

// The start of the name of the run's own folder on another file system: ".corvalith.run.{pid}-{k}."
// followed by twelve random hexadecimal digits.
std::string own_folder_prefix(const Journal& j);

// Whether `name` is the run folder "run.{pid}-{n}" of any run, or the staged folder
// ".corvalith.{pid}-{n}.new" of one at a root.
bool run_folder_name(std::string_view name);
bool staged_folder_name(std::string_view name);

// Whether `name` is one a run gives what it stages in a run folder: "t{n}", "r{n}", "d{n}" (what an
// exchange displaced from a working file, kept there until the change ends: the text is placed), "m{n}"
// (the mark of a placing), "w{n}" (a text made again, being written), or a probe "p{n}.{name}" of whether
// the file system takes two names as one.
bool run_file_name(std::string_view name);

// Whether `name` in the working folder `dir` ("" the root, else plain names below it) is a run's own
// folder, of any run: ".corvalith.run.{pid}-{k}." and twelve hexadecimal digits.
bool run_own_folder(std::string_view dir, std::string_view name);

// The journal of the working copy at `root`, read within its bound and checked; an error naming the
// journal and saying what to do when it is damaged or names what its run could not have written.
Journal read_journal(const WorkingRoot& root);

// Puts the journal's text on the disk before its name points at it: written to a temporary, synced,
// renamed over the journal, and the state folder synced.
void write_journal(TreeWriter& tree, const Journal& j);

// Syncs the folders `dirs` (root-relative; a missing one is passed over) and waits for them.
void sync_folders(TreeWriter& tree, SyncBatch& syncs, const std::set<std::string>& dirs);

// The folders whose entries the change alters: those of its files and of the folders it makes or
// removes, and the folders it makes.
std::set<std::string> changed_folders(const Journal& j);

// A free name "{dir}/{prefix}{pid}-{n}{suffix}" for a run folder.
std::string free_run_folder(TreeWriter& tree, std::string_view dir, std::string_view prefix,
                            std::string_view suffix);

}  // namespace transaction
}  // namespace cv::commands
