// The look under the working copy's lock before a change is committed (step 2 of the design in
// change_states.hpp): every working file the change replaces or removes still holds what the staging
// found, every one it creates is still absent, and the user may change every name and folder it
// touches. What it refuses, it refuses before anything the user sees has changed.
#pragma once

#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/stager.hpp"

namespace cv::commands::transaction {

// Whether the change can be put in place: the user may make and remove entries in every folder it
// changes, and may replace or remove each working file it replaces or removes (in a shared folder with
// the sticky bit, one of another user's may not be; an immutable or append-only file, or one in an
// append-only folder, may be by no one); else an error naming the folder or the file. A folder that
// stands for one the change removes (`names`) is not looked at: it is made once that one goes.
void refuse_unwritable(TreeWriter& tree, const Journal& j, const ChangeNames* names = nullptr);

// The look before the commit: each working file the change replaces or removes holds what it was
// computed from (its stamp as the staging read it, else its digest), and each it creates is absent;
// else `WorkingFileEdited` names it. Then `refuse_unwritable`.
void look_again(TreeWriter& tree, const Journal& j, const Staged& staged);

}  // namespace cv::commands::transaction
