// What a run and a later run say of a working copy's change: the notes on standard error and the list
// of kept files in ".corvalith/kept-files".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/redo.hpp"

namespace cv::commands::transaction {

// A folder as notes show it: without the "." a pull's root may end in, nor "." components.
std::string shown_folder(const std::filesystem::path& p);

// Says on standard error what a later run did to the interrupted change of `command` (`what`:
// "completed" or "cleared"; `failed`: the run itself failed, rather than being killed), or, from the
// run itself (`what` empty), which files it kept. Each working file is named once, with its
// "{name}.orig" beside it; more than a screenful is given as the count and the first few, the whole
// list written to ".corvalith/kept-files" where there is a state folder. Each name the change left as
// it stood has a line of its own; a completed change that left files with conflict markers
// (`conflicts`) names them as its own run would have: their count, then each on a line.
void note(const WorkingRoot& root, std::string_view what, std::string_view command, const KeptFiles& kept,
          const std::vector<std::string>& conflicts = {}, bool failed = false) noexcept;

// One line on standard error, made safe for a terminal; a failure to write it is not the run's.
void say(const std::string& line) noexcept;

// What a change staged on a file system not mounted where it was (its own folder `o`): the words of
// the error a writer gets and of the note a reader gets.
std::string unmounted_text(TreeWriter& tree, const std::filesystem::path& root, const Journal& j,
                           const OwnFolder& o);

// The way on from a working copy whose change cannot be completed there: the revision `revision` (or
// the latest) pulled into an empty folder, and the files the user changed copied there.
std::string fresh_copy_advice(std::optional<std::int64_t> revision);

// What a committed change whose run folder is gone left of the base copy.
enum class GoneBase {
    untouched,  // none of the texts it staged there placed yet
    torn,       // some placed already, the others nowhere: a command that talks to the server fetches
                // the revision's texts again
    // The base copy's texts are at hand, texts of working files are not: a command that talks to the
    // server fetches the revision's texts again.
    texts_lost,
};

// What a committed change whose run folder `folder` (root-relative) is gone says: it places nothing
// more and the working copy stays on its base as it stands; or the base copy holds some of the
// change's texts already, and the change is completed only once the others are fetched again.
std::string gone_text(TreeWriter& tree, const std::filesystem::path& root, const Journal& j,
                      const std::string& folder, GoneBase base);

}  // namespace cv::commands::transaction
