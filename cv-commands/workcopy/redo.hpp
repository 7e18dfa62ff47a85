// Putting a committed change in place, and what a later run does with a journal it finds: the states
// of a change and the action each calls for, in one place.
//
// A change is staged (its new texts in run folders, nothing the user sees changed but empty new
// folders), looked at, committed (the journal says so), then redone file by file from the journal. The
// redo is idempotent: a recovery of a committed change runs it again from the start. A change found
// before its commit is cleared away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/journal.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands::transaction {

// A working file a change or a recovery did not make as it planned: a text found at its name that
// the change was not computed from. With `orig`, what stood at the name was moved beside it under that
// name and the file took its new text; without, the file stays as it was found (a removal).
struct KeptFile {
    std::string path;
    std::string orig;
};
// A working file the redo could not change: what stands at its name is another user's (in a shared
// folder with the sticky bit) or in a folder the user may not write, and stays as it is.
struct LeftFile {
    std::string path;
    std::string what;  // "a file", "a folder", ...; empty where nothing stands there
    uid_t owner = 0;
    bool write = true;  // the change gave it a text; else it removed it
};
struct KeptFiles {
    std::vector<KeptFile> files;
    std::vector<LeftFile> left;
    bool empty() const { return files.empty() && left.empty(); }
    // Where the redo names each file before it keeps it beside its name (none: nowhere).
    Journal* journal = nullptr;
    TreeWriter* tree = nullptr;
    void before_keeping(const std::string& path, const std::string& orig);
};

// The folders a run stages its texts in, opened: the run folder, and each own folder of `Journal::own`
// in its order. A folder that is not the run's (gone, or anything else at its name) is an invalid
// descriptor: what it held counts as placed.
struct RunFolders {
    core::UniqueFd run;
    std::vector<core::UniqueFd> own;
    // The folder of the staged file `temp`, and its name there; -1 where the folder is not the run's.
    std::pair<int, std::string> of(const Journal& j, const std::string& temp) const;
};

// Makes the run folder `j.staging` (owner only), opens it without following links and checks that it
// is an empty folder of the user's; records its device and inode in `j`.
core::UniqueFd make_run_folder(TreeWriter& tree, Journal& j);

// Makes an own folder of the run in the folder `dir_fd` (`dir` below the root) under a name no one can
// foresee, opens it without following links and checks that it is an empty folder of the user's. The
// journal is written naming it before it is made and again with its ids once it is opened. Nothing,
// with the error in `refused`, where the run may not make a folder there.
std::optional<core::UniqueFd> make_own_folder(TreeWriter& tree, Journal& j, int dir_fd,
                                              const std::string& dir, int& refused);

// Puts the committed change `j` in place, file by file (see the table in redo.cpp), then removes the
// folders its removals emptied and syncs every folder it changed. Returns the working files it
// found other than the change was computed from. A `recovery` looks at what each staged file holds; the
// run that staged them a moment ago knows. `beside_syncs`, when given, runs while the folders are
// synced (everything is in place by then; it must not throw).
KeptFiles redo(TreeWriter& tree, SyncBatch& syncs, const Journal& j, const RunFolders& folders, bool recovery,
               const std::function<void()>& beside_syncs = {});

// What comes after the redo: the journal goes, then the run folders.
void finish(TreeWriter& tree, const Journal& j, RunFolders& folders);

// Clears away a change that was not committed: its run folders, the new folders still empty, the
// journal, and, for a change that made the working copy (`fresh`) unless `keep_state_folder`, the
// state folder with only its lock and the folders made for the root.
void discard(TreeWriter& tree, const std::filesystem::path& root, const Journal& j, RunFolders& folders,
             bool keep_state_folder, uid_t owner);

// Removes the run folders of the user's that no journal names (a run killed before its journal
// named them, or after it went), saying so: they hold copies only. Another user's are not looked into.
void remove_stale_run_folders(TreeWriter& tree) noexcept;

// A folder as notes show it: without the "." a pull's root may end in, nor "." components.
std::string shown_folder(const std::filesystem::path& p);

// Says on standard error what a later run did to the interrupted change of `command` (`what`:
// "completed" or "cleared"; `failed`: the run itself failed, rather than being killed), or, from the run
// itself
// (`what` empty), which files it kept. Each working file is named once, with its "{name}.orig"
// beside it; more than a screenful is given as the count and the first few, the whole list written
// to ".corvalith/kept-files" where there is a state folder.
// A completed change that left files with conflict markers (`conflicts`) names them as its own run
// would have: their count, then each on a line.
void note(const WorkingRoot& root, std::string_view what, std::string_view command, const KeptFiles& kept,
          const std::vector<std::string>& conflicts = {}, bool failed = false) noexcept;

}  // namespace cv::commands::transaction
