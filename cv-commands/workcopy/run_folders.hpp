// The folders a change stages its texts in: the run folder in the state folder, and the run's own
// folders on other file systems. Each is made, opened without following links and checked to be an
// empty folder of the user's, named by the journal with its device and inode before anything is put
// in it, found again by those ids, and removed through its descriptor. The design of the whole change
// is in change_states.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cv-commands/workcopy/journal.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands::transaction {

// The folders a run stages its texts in, opened: the run folder, and each own folder of `Journal::own`
// in its order. A folder that is not the run's (gone, or anything else at its name) is an invalid
// descriptor: what it held counts as placed.
struct RunFolders {
    core::UniqueFd run;
    std::vector<core::UniqueFd> own;
    // One is a copy (see `FoundRunFolders`): what each holds is read to be known, the state's too.
    bool copied = false;
    // The folder of the run-folder entry `entry` (a staged text, a parking name), and its name there;
    // -1 where the folder is not the run's.
    std::pair<int, std::string> of(const Journal& j, const std::string& entry) const;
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
    bool copied = false;  // a run folder is a copy of the run's: a plain folder of the user's at its name
    bool gone = false;    // a run folder is not there, nor any folder of the user's at its name
};

// The run folders of `j` as this run finds them: the run folder and each own folder that is the run's,
// or its copy (a folder of the user's at its name with other ids, where the working copy was copied
// with it, an own folder as a plain folder of the copy).
FoundRunFolders find_run_folders(TreeWriter& tree, const Journal& j);

// Removes the own folders of `j` that are the run's (one never made, named while it was being made,
// only when it is an empty folder of the user's), then, with `run`, the run folder.
void remove_run_folders(TreeWriter& tree, const Journal& j, RunFolders& folders, bool run = true);

}  // namespace cv::commands::transaction
