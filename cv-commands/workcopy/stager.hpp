// The stager of a working copy's change (step 1 of the design in change_states.hpp): it writes each
// new text into the run's folders and plans the folders the change makes and takes. Which folder a
// text is staged in is chosen in own_folders.hpp; the look again under the lock before the commit
// (step 2) is in lock_look.hpp.
//
// A file that already holds its new text is left out of the change. Nothing outside the run's folders
// (each named by the journal before anything is staged in it) is written while staging; every staged
// file is handed to the sync batch. A working file the change replaces or removes must hold what the
// caller's look found (else `WorkingFileEdited`).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/system/made_access.hpp"
#include "cv-commands/workcopy/folded_names.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/redo.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

// A working file found other than the look of a change saw it: thrown before the change is committed,
// its staging cleared away.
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

class StatCache;
struct BaseCopyEntry;
struct WorkingCopyChange;

namespace transaction {

// What the staging found: the base files holding their texts already (for the stat cache), the
// stamp of each working file the change replaces or removes (an index of `Journal::files`) as it was
// read, and the names of the change as the file system compares them.
struct Staged {
    std::vector<BaseCopyEntry> found;
    std::vector<std::pair<std::size_t, struct stat>> stamps;
    ChangeNames names;
};

// Stages the texts of `change` in the run folder of `j` (made already, open in `folders`), adding to
// `j` each file whose text changes, appears or goes: the working files of the change, the files of its
// new base copy (from a map or a feed), the removal of `base_gone` (the base files the new copy no
// longer has) and, when the change installs a state, base.json's text `info_text`. A working file on
// another file system than the run folder has its text staged in a folder the run makes for itself
// there (added to `j.own` and `folders`). A base file whose stamp and digest the stat cache `cache`
// knows is not read. Before anything is staged, a change that would place two names its file system
// takes as one, or a name beside one the working copy keeps that it takes as the same, is refused
// naming both (`ChangeNames`).
Staged stage_change(TreeWriter& tree, SyncBatch& syncs, Journal& j, RunFolders& folders,
                    const WorkingCopyChange& change, const StatCache& cache,
                    const std::vector<std::string>& base_gone, const std::string& info_text);

// The staged file `name` in the run's folder `to` for the file `path` (shown as `shown`), open for
// writing, with what the file it puts in place must have: a file of the state the permissions of the
// one it replaces (`replaced`); a working file that replaces another what that one has (`replaced`:
// its permissions, group and ACL); a new working file what its folder gives a file made there. A
// working file is made with no name in `made_in` (its folder, or the nearest one above it that is
// there; -1: none) and linked into `to`, where the file system allows; else it is made in `to` by its
// name and, new, given what `gives()` says its folder gives. A failed call is given to `fail`, which
// throws.
core::UniqueFd make_staged_file(std::string_view path, const std::string& shown,
                                const std::optional<FileAccess>& replaced, int made_in,
                                const std::function<FolderGives()>& gives, int to, const std::string& name,
                                const std::function<void(int)>& fail);

// Plans the folders of the change as a whole: the folders its new files need that are missing, or
// whose name a removed file frees, are made; a folder whose name a new file takes goes, once the
// removals have emptied it. A file or folder in the way that the change does not remove is refused
// before anything is changed. A folder renamed by case (`names`) goes once emptied and is made again
// under its new name.
void plan_folders(TreeWriter& tree, Journal& j, const ChangeNames& names);

// Makes the folders of `j.dirs` whose names are free (those a removed file or folder frees are made by
// the redo); the folders whose entries that changed.
std::set<std::string> make_free_folders(TreeWriter& tree, const Journal& j, const ChangeNames& names);

}  // namespace transaction
}  // namespace cv::commands
