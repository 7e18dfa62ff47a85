// The texts of a committed change made again where a staged one is lost (its run folder gone, a copy
// of the working copy taken without it), and what a later run finds lost: each text from what the
// journal names, used only where it has the journal's digest. The design of the whole change is in
// change_states.hpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/change_states.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/run_folders.hpp"

namespace cv::commands::transaction {

// Makes the text of a file of the change `j` again: "base.json" from the one there (the change's
// revision, its change set kept or dropped); a text of the revision fetched again (`RunFolders`; a
// working file's from the revision fetched for the base copy too, where a journal of the version
// before names no other); the
// same text placed or staged for another file of the change (a pull gives a working file and its base
// copy one text); a rebase's merge made again from the base copy's text it was computed from (fetched
// again, or the base file while it still holds it), the working file while it holds what the change
// was computed from, and the revision's text. None where it cannot be made.
class TextMaker {
  public:
    TextMaker(TreeWriter& tree, const Journal& j, const RunFolders& folders);
    std::optional<std::string> text_for(const JournalFile& f);

  private:
    std::optional<std::string> base_info_again(const JournalFile& f);
    std::optional<std::string> same_text_elsewhere(const JournalFile& f);
    std::optional<std::string> merged_again(const JournalFile& f);

    TreeWriter& tree_;
    const Journal& j_;
    const RunFolders& folders_;
    std::map<std::string_view, const JournalFile*> by_path_;
    std::multimap<std::string_view, const JournalFile*> by_digest_;
};

// Stages `text`, made again for the file `f` of the committed change `j`, at its staged name, as every
// text of a change is staged: its run folder made again where it is gone (named by the journal), the
// text written beside the staged name as "w{n}" with what the file at its name has (a file it
// replaces) or what its folder gives a file made there, synced, then renamed to the staged name. The
// redo then places it as any staged text: nothing is written beside a working file. False where its
// run folder is gone and cannot be made again (something else stands at its name).
bool stage_again(TreeWriter& tree, Journal& j, RunFolders& folders, const JournalFile& f,
                 const std::string& text);

// The texts of a committed change that the redo would make again (each file classed as the redo
// classes it, file_looks.hpp) and that cannot be made from what is at hand: the base copy's (by their
// paths in the revision; `base_info`: "base.json") and the working files'. `placed`: something of the
// change is placed already (its name holds it, or its run folder shows it placed).
struct LostTexts {
    std::vector<std::string> base;
    bool base_info = false;
    std::vector<std::string> working;
    bool placed = false;
};
LostTexts lost_texts(TreeWriter& tree, const Journal& j, const RunFolders& folders);

// The run folders of the committed or placed change `j` as a later run finds them (`found`), by the
// values of the change's rows: where a text it staged is lost, by whether the base copy's texts or the
// working files' are, and whether any of the change is placed; lost texts count only until the
// revision's texts were `fetched` again (what those cannot make then stays as it stands, named by the
// redo). What is lost is given in `lost`, when given.
Folders folders_found(TreeWriter& tree, const Journal& j, const FoundRunFolders& found,
                      LostTexts* lost = nullptr, bool fetched = false);

}  // namespace cv::commands::transaction
