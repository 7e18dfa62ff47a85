// What a run that finds a working copy's change unfinished does, as the change's rows of `kStates`
// (change_states.hpp) say: a journal committed is redone, one still staging is cleared away, and what
// killed runs left (run folders, temporaries, folders on a file system that was away) is removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/redo.hpp"

namespace cv::commands {

namespace transaction {

// Clears away a change that was not committed: its run folders, the new folders still empty, the
// journal, and, for a change that made the working copy (`fresh`) unless `keep_state_folder`, the
// state folder with only its lock and the folders made for the root. A folder of the user's left at
// the name of an own folder is named by `name_left` (see `remove_run_folders`).
void discard(TreeWriter& tree, const std::filesystem::path& root, const Journal& j, RunFolders& folders,
             bool keep_state_folder, uid_t owner, const SayLine& name_left = {});

// Removes the run folders of the user's that no journal names (a run killed before its journal
// named them, or after it went), saying so, while they hold copies only (see `remove_left_folder`);
// one of the user's that holds more is left, and named by `name_left` when given. Another user's are
// not looked into.
void remove_stale_run_folders(TreeWriter& tree, const SayLine& name_left) noexcept;

}  // namespace transaction

// Fetches the texts of `paths` (paths in the revision) in revision `revision` again from the server; a
// path the revision does not hold is left out.
using FetchRevisionTexts = std::function<std::map<std::string, std::string>(
    std::int64_t revision, const std::vector<std::string>& paths)>;

// While one lives, a writer that finds a committed change whose run folder is gone, with texts of the
// base copy it staged there nowhere else and others placed already, fetches those texts with `fetch`
// and completes the change where each has the digest the journal records; without one, or where one
// differs, the change is refused (and a reader notes it and reads the working copy as it stands).
class LostTextsFetcher {
  public:
    explicit LostTextsFetcher(FetchRevisionTexts fetch);
    ~LostTextsFetcher();
    LostTextsFetcher(const LostTextsFetcher&) = delete;
    LostTextsFetcher& operator=(const LostTextsFetcher&) = delete;

  private:
    FetchRevisionTexts fetch_;
    const FetchRevisionTexts* before_;
};

// Under the exclusive lock of the state folder: completes, or clears away, the change a killed run's
// journal describes (saying so in one line on standard error) and removes what killed runs left
// behind: run folders of the user's (".corvalith/run.{pid}-{n}", and ".corvalith.{pid}-{n}.new" beside
// the state, exactly these names) holding copies only, naming those that hold more, and temporaries in
// the state folder. With `keep_state_folder`
// false, a state folder that holds nothing but the lock file (a first pull that did not finish) is
// removed as well. A committed change whose texts were staged on a file system not mounted where it
// was is noted and left for later, or, for a `writer`, refused until the file system is back; so is
// one whose completion fails. True when a recorded change is left so (a reader goes on with the
// working copy as it is, and has said why: once for each text in `said_once` when given).
bool settle_working_copy(const WorkingRoot& root, bool keep_state_folder, bool writer = false,
                         std::set<std::string>* said_once = nullptr);

// Whether the state folder of `root`, when it is the effective user's, shows a change that did not
// finish: a journal, or a state folder without "base.json".
bool working_copy_unsettled(const WorkingRoot& root) noexcept;

// Whether a journal is in the state folder of `root`.
bool has_journal(const WorkingRoot& root) noexcept;

// Removes a state folder that holds nothing but the lock file, then the folders `created_root` (see
// `WorkingCopyChange`): what a first pull that stopped before its change made.
void discard_fresh_state(const WorkingRoot& root, const std::vector<FolderId>& created_root) noexcept;

}  // namespace cv::commands
