// The folders a change stages its texts in: the run folder in the state folder, and the run's own
// folders on other file systems. Each is made, opened without following links and checked to be an
// empty folder of the user's, named by the journal with its device and inode before anything is put
// in it, found again by those ids, and removed through its descriptor. A folder at such a name that
// no journal names with its ids (one a run left, or one renamed to that name) is removed only while it
// holds nothing but what a run stages there; anything else is left and named. The design of the whole
// change is in change_states.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
    // The texts of the change's revision fetched again from the server, by their paths in it: where a
    // base file's staged text is gone with its run folder, one of these that has the journal's digest
    // is that text.
    const std::map<std::string, std::string>* fetched = nullptr;
    // Of the revision the working files take their texts from, and of the one a rebase merged from.
    const std::map<std::string, std::string>* fetched_texts = nullptr;
    const std::map<std::string, std::string>* fetched_before = nullptr;
    // The run folder is a copy of the run's (the working copy was copied): the marks of placings in it
    // may have been copied before the names they mark.
    bool copied = false;
    // The folder of the run-folder entry `entry` (a staged text, a parking name), and its name there;
    // -1 where the folder is not the run's.
    std::pair<int, std::string> of(const Journal& j, const std::string& entry) const;
};

// Makes the run folder `j.run_folder` (owner only), opens it without following links and checks that it
// is an empty folder of the user's; records its device and inode in `j`.
core::UniqueFd make_run_folder(TreeWriter& tree, Journal& j);

// Makes again, at its name, the run folder or own folder `folder` of the committed change `j` that is
// gone (a text lost with it is to be staged there again), and opens it into `folders`; the journal,
// written again, names it with its new ids before anything is put in it. False, with nothing made,
// where something else stands at its name or the folder it is made in is gone.
bool make_folder_again(TreeWriter& tree, Journal& j, RunFolders& folders, const std::string& folder);

// Makes an own folder of the run in the folder `dir_fd` (`dir` below the root) under a name no one can
// foresee, opens it without following links and checks that it is an empty folder of the user's. The
// journal is written naming it, with the ids of `dir`, before it is made and again with its own ids
// once it is opened. Nothing, with the error in `refused`, where the run may not make a folder there.
// The own folders other runs left in `dir` (a change that kept no journal, killed) go then, as
// `clear_left_run_folder` removes them.
std::optional<core::UniqueFd> make_own_folder(TreeWriter& tree, Journal& j, int dir_fd,
                                              const std::string& dir, int& refused);

// The folder `name` in `dir_fd`, opened without following a link, when it is a folder of the user's
// with the ids `id` (its own device, or on a file system mounted again that of the folder it is in);
// an invalid descriptor for anything else, which is never read, moved or removed.
core::UniqueFd open_run_folder(int dir_fd, const std::string& name, const FolderId& id);

// Removes the run folder `name` in `dir_fd`, opened as `fd`: what is in it through the descriptor,
// then the folder by its name while the name still leads to it.
void remove_run_folder(int dir_fd, const std::string& name, core::UniqueFd& fd, const std::string& shown);

// Whether the folder open as `dir_fd` is the folder `in` an own folder was made in: the same device
// and inode (the device alone where the inode is not known).
bool folder_is(int dir_fd, const FolderId& in);

// The folders of `j` as this run finds them, and the own folders on a file system not mounted where
// it was (the folder it was made in is gone, or another folder is at its path now: the one beneath a
// volume not mounted, on another device or the same).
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

// Says a line of a note (on standard error, or once a run).
using SayLine = std::function<void(const std::string&)>;

// Removes the own folders of `j` that are the run's (one named while it was being made as
// `remove_left_folder` does, naming it by `name_left` when it holds more; by default on standard
// error), then, with `run`, the run folder.
void remove_run_folders(TreeWriter& tree, const Journal& j, RunFolders& folders, bool run = true,
                        const SayLine& name_left = {});

// Removes the folder `rel` that a run may have left with no journal naming its ids (a run folder no
// journal names, an own folder named before it was made or listed without its ids) while it is a
// folder of the user's holding nothing but what a run stages there (regular files "t{n}" and "r{n}" of
// the user's) or nothing: true then. A folder of the user's holding anything else is another's (a
// folder renamed to that name): nothing in it is touched, and `name_left`, when given, names it.
// Anything else at the name (nothing, a file, another user's folder) is left alone.
bool remove_left_folder(TreeWriter& tree, std::string_view rel, const SayLine& name_left);

// `remove_left_folder`, saying so when the folder went.
void clear_left_run_folder(TreeWriter& tree, std::string_view rel, const SayLine& name_left);

}  // namespace cv::commands::transaction
