// The stager of a working copy's change: it writes each new text into the run folder, gives each
// file the change replaces or removes a second name there, and then puts the texts in place.
//
// A file that already holds its new text is left out of the change. Nothing outside the run folder
// (and the run's own folders on other file systems, each named by the journal before it is made) is
// written while staging; every staged file is handed to the sync batch, so it is on the disk before
// the journal names it. A working file the change replaces or removes must hold what the caller's look
// found (else `WorkingFileEdited`), and when the texts are put in place such a file is first taken
// out of the way and looked at, and the new text takes the free name without replacing anything: an
// edit made at any moment stops the change rather than being lost.
#pragma once

#include <string>
#include <vector>

#include "cv-commands/workcopy/journal.hpp"

namespace cv::commands {

class StatCache;
struct BaseCopyEntry;
struct WorkingCopyChange;

namespace transaction {

// Stages the texts of `change` in the run folder of `j` (made already), adding to `j` each file whose
// text changes, appears or goes: the working files of the change, the files of its new base copy (from
// a map or a feed), the removal of `base_gone` (the base files the new copy no longer has) and, when
// the change installs a state, base.json's text `info_text`. A base file whose stamp and digest the
// stat cache `cache` knows is not read. Returns the base files found holding their texts, for the cache.
std::vector<BaseCopyEntry> stage_change(TreeWriter& tree, SyncBatch& syncs, Journal& j,
                                        const WorkingCopyChange& change, const StatCache& cache,
                                        const std::vector<std::string>& base_gone,
                                        const std::string& info_text);

// Plans the folders of the change as a whole: the folders its new files need that are missing, or
// whose name a removed file frees, are made; a folder whose name a new file takes goes, once the
// removals have emptied it. A file or folder in the way that the change does not remove is refused
// before anything is changed.
void plan_folders(TreeWriter& tree, Journal& j);

// Puts the staged texts in place: removals first, so that a folder whose name a file takes is empty
// and goes, then the folders the new files need, then each new text over its file. A working file is
// taken out of the way and looked at first, then the new text is given its name without replacing
// anything, so an edit made at any moment is seen; the state's own files are renamed over.
void apply(TreeWriter& tree, const Journal& j);

}  // namespace transaction
}  // namespace cv::commands
