// Putting a committed change in place (step 4 of the design in change_states.hpp): each name by the
// rows of `kStates` that what its run folder holds and what stands at it select, and what the redo
// kept or left for the notes (notes.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/change_states.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/run_folders.hpp"

namespace cv::commands::transaction {

// A working file a change or a recovery did not make as it planned: a text found at its name that
// the change was not computed from. With `orig`, what stood at the name was moved beside it under that
// name and the file took its new text; without, the file stays as it was found (a removal).
struct KeptFile {
    std::string path;
    std::string orig;
    // What it held could not be read (an I/O error) to be known: kept as one edited since is.
    bool unread = false;
};
// A working file the redo could not change: what stands at its name is another user's (in a shared
// folder with the sticky bit) or in a folder the user may not write, and stays as it is.
struct LeftFile {
    std::string path;
    std::string what;  // "a file", "a folder", ...; empty where nothing stands there
    uid_t owner = 0;
    bool write = true;  // the change gave it a text; else it removed it
};
// A file whose new text is lost and cannot be made again: it stays as it stands. `folder` is the run
// folder it was staged in, as shown; `revision` the one the change moves the base to, if any.
struct UnplacedFile {
    std::string path;
    std::string folder;
    std::optional<std::int64_t> revision;
};
struct KeptFiles {
    std::vector<KeptFile> files;
    std::vector<LeftFile> left;
    std::vector<UnplacedFile> unplaced;
    bool empty() const { return files.empty() && left.empty() && unplaced.empty(); }
    // Where the redo names each file before it keeps it beside its name (none: nowhere); the journal is
    // written again where the change keeps one.
    Journal* journal = nullptr;
    TreeWriter* tree = nullptr;
    void before_keeping(const std::string& path, const std::string& orig);
};

// Puts the committed change `j` in place, name by name in the order of step 4 (change_states.hpp), and
// syncs every folder it changed. Returns the working files it found other than the change was computed
// from, and those it left. `how` is the change's action (`redo_staged`, `redo`, `redo_reading`): which
// staged texts are taken as staged and which are read. `j` and `folders` are as the redo leaves them
// (the files it kept, a run folder it made again to stage a lost text in). `beside_syncs`, when given,
// runs while the folders are synced (everything is in place by then; it must not throw).
KeptFiles redo(TreeWriter& tree, SyncBatch& syncs, Journal& j, RunFolders& folders, Action how,
               const std::function<void()>& beside_syncs = {});

// A change that places nothing more (its base cannot be completed): what its run folders still there
// hold of the user's (a file the redo displaced or moved there) is dropped where it is what the change
// was computed from, else kept beside its name as "{name}.orig"; the folders it made go while empty;
// nothing else is touched.
KeptFiles keep_as_it_stands(TreeWriter& tree, SyncBatch& syncs, Journal& j, RunFolders& folders);

// The way the file system of `device` takes names, as this run found it (renames with flags until one
// is refused), and its record, kept in memory for the run (the journal does not name it).
Way placing_way(dev_t device);
void record_placing_way(dev_t device, Way way);

// What comes after the redo: the journal says the change is placed, then the own folders go, then the
// journal, then the run folder.
void finish(TreeWriter& tree, const Journal& j, RunFolders& folders);

}  // namespace cv::commands::transaction
