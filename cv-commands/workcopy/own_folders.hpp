// Where a run stages the text of a working file on another file system than its run folder (a bind
// mount, a volume, a shared folder): a folder the run makes for itself on that file system, so that
// the text is put in place by a rename. How such a folder is made, found again and removed is in
// run_folders.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/run_folders.hpp"

namespace cv::commands::transaction {

// The own folders of one run's staging, chosen as its working files are met.
class OwnFolderChoice {
  public:
    // For the run of `j`, whose folders are open in `folders`; each own folder made is added to
    // `j.own` and `folders.own`.
    OwnFolderChoice(TreeWriter& tree, Journal& j, RunFolders& folders);

    // Where the staged text of `path` goes: none for the run folder, from where it is renamed to the
    // files of the state and of any folder on its file system; for a working file whose folder is on
    // another, an own folder on that file system (an index of `j.own`), made the first time one is
    // needed there: in its outermost folder on the way to the file that the run may write, which no
    // change of its files removes; where the run may not write there (a volume whose top is another
    // user's), one nearer the file, at worst the file's own folder (which a change that empties it
    // removes only after its journal has gone). A folder the change makes is on the file system of
    // the nearest one above it. Where the run may make none, an error naming the file.
    std::optional<std::size_t> for_file(const std::string& path);

  private:
    std::optional<std::uint64_t> mount_of(const std::string& dir);
    std::optional<std::size_t> make_in(const std::string& dir, int& refused);

    TreeWriter& tree_;
    Journal& j_;
    RunFolders& folders_;
    std::optional<std::uint64_t> run_mount_;  // the file system of the run folder
    // The own folder of each working folder met (none: the run folder), the file system of each
    // folder looked at, and the folders the run may not make one in.
    std::map<std::string, std::optional<std::size_t>, std::less<>> place_of_;
    std::map<std::string, std::optional<std::uint64_t>, std::less<>> mounts_;
    std::set<std::string, std::less<>> unwritable_;
};

}  // namespace cv::commands::transaction
