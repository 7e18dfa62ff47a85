// What a run finds of one file of a committed change: what its run folder holds for it and what
// stands at its name, each as a value of the change's rows (change_states.hpp). The redo takes its
// steps by them and the look for lost texts counts by them, so both class a file alike.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "cv-commands/workcopy/change_states.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/run_folders.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands::transaction {

// Well above any text a change stages.
inline constexpr std::size_t kStagedTextLimit = std::size_t{1} << 30;

// An entry of a run folder: the folder (-1 where it is not the run's) and the entry's name there.
struct RunEntry {
    int dir = -1;
    std::string name;
};

// The entry `rel` ("{folder}/{name}", root-relative) of the run folders of `j`; none for an empty one.
RunEntry run_entry(const RunFolders& folders, const Journal& j, const std::string& rel);

// How an entry of a run folder is looked at: as the staged text, read; as the staged text the run
// knows without reading it (`Held::own`); or as what a parking name or an exchange left there.
enum class HeldAs : std::uint8_t { staged, staged_unread, displaced };

// What the run folder holds at an entry, as found.
struct HeldLook {
    Held held = Held::any;
    // What it holds could not be read (an I/O error): it is kept as an edit is, and named as unread.
    bool unread = false;
    // The entry as read, open: what it held goes through the syncs once it is dropped.
    core::UniqueFd fd;
    // The staged text as it stands, to know it again at the name (a hard link).
    std::optional<struct stat> staged;
    // In a copy, the new text as read from a staged entry that is not the user's alone (another user's
    // file, or one with other links): it is staged afresh, never placed as it is.
    std::optional<std::string> text;
};

// What the run folders of `j` hold for the file `f` at `e`, looked at as `as`. A staged text that is
// gone counts as placed only where the run folder shows it placed (`shown_placed`); a staged entry
// that is no regular file, or a text that is neither the new one nor what the change was computed
// from while nothing shows it exchanged (its mark there, or the new text at its name: else it is a
// copy's text caught while it was written), is lost, never the user's. What an exchange displaced that holds
// the new text is no edit: as the text the change was computed from, it goes. In a copy's run folders, a
// staged entry counts as the staged text only when it is a regular file of the user's with no other link: any
// other is lost, its text (where it has the journal's digest) given in `text` to be staged afresh.
HeldLook look_held(TreeWriter& tree, const Journal& j, const RunFolders& folders, const JournalFile& f,
                   const RunEntry& e, HeldAs as);

// What stands at the name of `f`: nothing; the staged text itself (`staged`, a hard link); a folder the
// change makes; for a file of the state's own that the change removes, any file; the text the change
// was computed from; the new text, whoever put it there; anything else.
At look_at(TreeWriter& tree, const Journal& j, const JournalFile& f,
           const std::optional<struct stat>& staged);

// Whether the run folders of `j` show the staged text of the working file `f` placed where its staged
// name is gone: the mark its placing left ("m{n}", in the run's own folders: a copy's may have been
// taken before the name was), what placing it displaced ("d{n}"), or the journal names what stood at
// its name as kept beside it.
bool shown_placed(const Journal& j, const RunFolders& folders, const JournalFile& f);

}  // namespace cv::commands::transaction
