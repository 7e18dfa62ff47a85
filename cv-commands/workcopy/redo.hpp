// Putting a committed change in place, and the run folders its texts are staged in: the cases of one
// working file and the step each calls for, in one table (redo.cpp).
//
// A change is staged (its new texts in run folders, nothing the user sees changed but empty new
// folders), looked at, committed (the journal says so), then redone file by file from the journal. The
// redo is idempotent: a recovery of a committed change runs it again from the start (recovery.hpp); a
// change found before its commit is cleared away. What the runs say is in notes.hpp.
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

// Makes the run folder `j.run_folder` (owner only), opens it without following links and checks that it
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

// The folder `name` in `dir_fd`, opened without following a link, when it is a folder of the user's
// with the ids `id` (its own device, or on a file system mounted again that of the folder it is in);
// an invalid descriptor for anything else, which is never read, moved or removed.
core::UniqueFd open_run_folder(int dir_fd, const std::string& name, const FolderId& id);

// Removes the run folder `name` in `dir_fd`, opened as `fd`: what is in it through the descriptor,
// then the folder by its name while the name still leads to it.
void remove_run_folder(int dir_fd, const std::string& name, core::UniqueFd& fd, const std::string& shown);

// The folders of `j` as this run finds them, and the own folders on a file system not mounted where
// it was (the folder it was made in now shows another device, or is gone).
struct FoundRunFolders {
    RunFolders folders;
    std::vector<std::size_t> unmounted;
    bool copied = false;  // the run folder is a copy of the run's (see `check_copied`)
};

// The run folders of `j` as this run finds them: the run folder (or its copy, in the user's own state
// folder, where the working copy was copied with it) and each own folder that is the run's.
FoundRunFolders find_run_folders(TreeWriter& tree, const Journal& j);

// Removes the own folders of `j` that are the run's (one never made, named while it was being made,
// only when it is an empty folder of the user's), then, with `run`, the run folder.
void remove_run_folders(TreeWriter& tree, const Journal& j, RunFolders& folders, bool run = true);

}  // namespace cv::commands::transaction
