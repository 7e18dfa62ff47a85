// A change a killed run left, settled by the next run: cleared away, completed (its lost texts
// fetched again by a writer), or ended; and what killed runs left beside it removed.
#include "cv-commands/workcopy/recovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cv-commands/workcopy/change_states.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/lost_texts.hpp"
#include "cv-commands/workcopy/notes.hpp"
#include "cv-commands/workcopy/redo.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace transaction {

namespace {

// The fetcher a writer that talks to the server has set up, while it lives.
const FetchRevisionTexts* lost_texts_fetcher = nullptr;

// Says `line`, once a run when the run keeps `said` (a reader may look more than once).
void say_once(const std::string& line, std::set<std::string>* said) {
    if (said == nullptr || said->insert(line).second) say(line);
}

// The phase of `j` (read_journal knows no other).
Phase phase_of(const Journal& j) {
    return j.phase == kPlaced ? Phase::placed : j.phase == kCommitted ? Phase::committed : Phase::staging;
}

// The first run folder of `j` that is not there: the run folder, or an own folder.
std::string gone_folder(const Journal& j, const RunFolders& folders) {
    if (!folders.run.valid()) return j.run_folder;
    for (std::size_t i = 0; i < j.own.size() && i < folders.own.size(); ++i) {
        if (!folders.own[i].valid() && j.own[i].made()) return j.own[i].path();
    }
    return j.run_folder;
}

// ---- Texts fetched again ---------------------------------------------------------------------------

// A fetch of lost texts the server did not answer with them: the revision asked for and its error
// (none where it gave texts other than those staged).
struct RefetchFailed {
    std::int64_t revision = 0;
    std::string why;
};

// Fetches the texts `lost` of the committed change `j` again, into `fetched` (the base copy's, of the
// revision the base moves to), `fetched_texts` (the working files', of the revision they take their
// texts from: one fetch serves both where that is the same revision, or the journal names no other) and
// `fetched_before` (of the revision a rebase merged from, asked only for what the base copy and the
// revision's texts cannot make again), and points the run folders found at them. A fetch that fails
// (a revision the server no longer has, the server down) leaves its texts out: what they would make
// stays as it stands. The first failure is returned.
std::optional<RefetchFailed> fetch_lost(TreeWriter& tree, const Journal& j, FoundRunFolders& found,
                                        const LostTexts& lost, const FetchRevisionTexts& fetch,
                                        std::map<std::string, std::string>& fetched,
                                        std::map<std::string, std::string>& fetched_texts,
                                        std::map<std::string, std::string>& fetched_before) {
    std::optional<RefetchFailed> failed;
    const auto fetch_into = [&](std::int64_t revision, const std::vector<std::string>& paths,
                                std::map<std::string, std::string>& into) {
        if (paths.empty()) return;
        try {
            std::map<std::string, std::string> texts = fetch(revision, paths);
            into.merge(texts);
        } catch (const Error& e) {
            if (!failed) failed = RefetchFailed{revision, e.what()};
        }
    };
    std::vector<std::string> of_base = lost.base;
    const bool one_revision = !j.texts_revision || j.texts_revision == j.revision;
    if (one_revision) of_base.insert(of_base.end(), lost.working.begin(), lost.working.end());
    if (j.revision) fetch_into(*j.revision, of_base, fetched);
    found.folders.fetched = &fetched;
    if (lost.working.empty()) return failed;
    found.folders.fetched_texts = &fetched_texts;
    if (!one_revision) fetch_into(*j.texts_revision, lost.working, fetched_texts);
    if (!j.base_revision) return failed;
    // The base a rebase merged from: the base copy holds it while its new text is not placed.
    const LostTexts still = lost_texts(tree, j, found.folders);
    found.folders.fetched_before = &fetched_before;
    fetch_into(*j.base_revision, still.working, fetched_before);
    return failed;
}

// What a writer says where texts fetched again could not complete a change: the files it names stay
// as they stand.
std::string refetch_text(const fs::path& root, const Journal& j, const RefetchFailed& r) {
    const std::string why =
        r.why.empty()
            ? fmt::format("the texts of r{} the server gives now are not those it staged", r.revision)
            : fmt::format("r{}'s texts could not be fetched again: {}", r.revision, r.why);
    return fmt::format(
        "the interrupted `{}` in {} is completed without the texts it cannot make again ({}): the files "
        "named below stay as they stand; {}",
        j.command, shown_folder(root), why, fresh_copy_advice(std::nullopt));
}

// The files the change left with conflict markers: those it placed its merge in, not those it left as
// they stand.
std::vector<std::string> conflicts_left(const Journal& j, const KeptFiles& kept) {
    std::vector<std::string> out;
    for (const std::string& path : j.conflicts) {
        const bool left = std::any_of(kept.unplaced.begin(), kept.unplaced.end(),
                                      [&](const UnplacedFile& u) { return u.path == path; }) ||
                          std::any_of(kept.left.begin(), kept.left.end(),
                                      [&](const LeftFile& l) { return l.path == path; });
        if (!left) out.push_back(path);
    }
    return out;
}

// ---- Own folders on a file system not there ------------------------------------------------------

// The run folders on other file systems that a clearing could not reach, one a line: "{dev} {ino}
// {in dev}:{in ino} {dir}/{name}" (the folder's ids, none where the run was cut short before it knew
// them, those of the folder it is in, and its path with each backslash doubled and each line feed
// written as a backslash and "n"). A list of the version before gives the device of the folder it is
// in alone, "{in dev}", and the path as it is. A later run removes each once its file system is back.
constexpr std::string_view kAwayList = "run-folders-away";

// One line of the list, as it names a folder.
struct AwayFolder {
    FolderId id;
    FolderId in;  // inode 0: not known (a list of the version before)
    std::string path;
};

// `path` as the list writes it, on its one line.
std::string escaped_path(std::string_view path) {
    std::string out;
    for (const char c : path) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The path `text` of a line of the list; none where an escape is not one the list writes.
std::optional<std::string> unescaped_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == 'n')) {
            out += text[++i] == 'n' ? '\n' : '\\';
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The whole number at the start of `text` up to `end`, which must follow it; the rest after `end`.
std::optional<std::uint64_t> number_then(std::string_view& text, char end) {
    std::uint64_t n = 0;
    const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || at == text.data() || at == text.data() + text.size() || *at != end)
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(at - text.data()) + 1);
    return n;
}

// The folder a line of the list names, in this version's form or in that of the version before;
// none for a line of neither.
std::optional<AwayFolder> away_folder(std::string_view line) {
    AwayFolder out;
    const std::optional<std::uint64_t> dev = number_then(line, ' ');
    const std::optional<std::uint64_t> ino = dev ? number_then(line, ' ') : std::nullopt;
    if (!ino) return std::nullopt;
    out.id = {*dev, *ino};
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view in = line.substr(0, space + 1);
    const std::string_view path = line.substr(space + 1);
    const bool with_ino = in.find(':') != std::string_view::npos;
    const std::optional<std::uint64_t> in_dev = number_then(in, with_ino ? ':' : ' ');
    const std::optional<std::uint64_t> in_ino = with_ino && in_dev ? number_then(in, ' ') : in_dev;
    if (!in_dev || !in_ino || !in.empty()) return std::nullopt;
    out.in = {*in_dev, with_ino ? *in_ino : 0};
    if (with_ino) {
        std::optional<std::string> unescaped = unescaped_path(path);
        if (!unescaped) return std::nullopt;
        out.path = std::move(*unescaped);
    } else {
        out.path = path;
    }
    return out;
}

// Adds the own folders `away` of `j` to the list.
void remember_away(TreeWriter& tree, const Journal& j, const std::vector<std::size_t>& away) {
    std::string text = tree.read_text(in_state(kAwayList)).value_or("");
    for (const std::size_t i : away) {
        const OwnFolder& o = j.own[i];
        const FolderId in = o.made_in();
        text += fmt::format("{} {} {}:{} {}\n", o.id.dev, o.id.ino, in.dev, in.ino, escaped_path(o.path()));
    }
    tree.replace_file(in_state(kAwayList), text);
}

// Removes each folder of the list whose file system is back, saying so, and forgets those whose file
// system is back without them; the rest stay listed. One whose ids its run never recorded goes only
// as `remove_left_folder` removes a folder; one holding more is named, and forgotten.
void clear_away_left(TreeWriter& tree) {
    const std::optional<std::string> text = tree.read_text(in_state(kAwayList));
    if (!text) return;
    std::string still;
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(at, end - at);
        at = end + 1;
        const std::optional<AwayFolder> away = away_folder(line);
        if (!away) continue;
        const auto [dir, name] = split_rel(away->path);
        // Only a run's own folder below the root, as a journal may name one.
        if (!run_own_folder(dir, name)) continue;
        const int dir_fd = tree.folder_fd(dir);
        if (dir_fd < 0) continue;
        const bool back = folder_is(dir_fd, away->in);
        core::UniqueFd fd =
            away->id.ino != 0 ? open_run_folder(dir_fd, std::string(name), away->id) : core::UniqueFd();
        if (fd.valid() ? (remove_run_folder(dir_fd, std::string(name), fd, tree.shown(away->path)), true)
                       : back && away->id.ino == 0 && remove_left_folder(tree, away->path, say)) {
            say(
                fmt::format("note: removed {}, which an interrupted run left on a file system that was away "
                            "(it held copies only)",
                            shown_folder(tree.shown(away->path))));
            continue;
        }
        if (!back) still += line + "\n";
    }
    if (still.empty()) {
        tree.unlink_file(in_state(kAwayList));
    } else if (still != *text) {
        tree.replace_file(in_state(kAwayList), still);
    }
}

// Removes the state folder when it holds nothing but the lock file, and then the folders the change
// made for the root.
void remove_fresh_state(TreeWriter& tree, const fs::path& root, const std::vector<FolderId>& made,
                        uid_t owner) noexcept {
    try {
        bool only_lock = true;
        for (const DirEntry& e : tree.list(kStateDir)) only_lock = only_lock && e.name == kLockFile;
        if (only_lock) {
            tree.unlink_file(in_state(kLockFile));
            tree.remove_dir_if_empty(kStateDir);
        }
    } catch (...) {
        // What is left is empty or holds only the lock, nothing of the user's.
        return;
    }
    remove_made_folders(root, made, owner);
}

// The owner of the journal: the user whose folders a clearing away may remove.
uid_t journal_owner(const WorkingRoot& root) noexcept {
    const StateFile journal = state_file(root, kJournalFile);
    struct stat st {};
    return ::fstatat(journal.dir, journal.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_uid
                                                                                       : ::geteuid();
}

}  // namespace

void discard(TreeWriter& tree, const fs::path& root, const Journal& j, RunFolders& folders,
             bool keep_state_folder, uid_t owner, const SayLine& name_left) {
    remove_run_folders(tree, j, folders, true, name_left);
    for (auto d = j.dirs.rbegin(); d != j.dirs.rend(); ++d) tree.remove_dir_if_empty(*d);
    if (!j.journaled) return;
    tree.unlink_file(in_state(kJournalFile));
    if (j.fresh && !keep_state_folder) remove_fresh_state(tree, root, j.root_folders, owner);
}

void remove_stale_run_folders(TreeWriter& tree, const SayLine& name_left) noexcept {
    try {
        // In the order of their names, as the notes say them.
        std::vector<std::string> left;
        for (const DirEntry& e : tree.list("")) {
            if (e.type == DirEntry::Type::dir && staged_folder_name(e.name)) left.push_back(e.name);
        }
        std::sort(left.begin(), left.end());
        const std::size_t at_root = left.size();
        if (tree.kind_of(kStateDir) == Kind::dir) {
            for (const DirEntry& e : tree.list(kStateDir)) {
                if (e.type == DirEntry::Type::dir && run_folder_name(e.name))
                    left.push_back(in_state(e.name));
            }
        }
        std::sort(left.begin() + static_cast<std::ptrdiff_t>(at_root), left.end());
        for (const std::string& rel : left) clear_left_run_folder(tree, rel, name_left);
    } catch (...) {
        // What cannot be removed now is removed by a later run; it holds copies only.
    }
}

}  // namespace transaction

bool has_journal(const WorkingRoot& root) noexcept {
    const StateFile journal = state_file(root, kJournalFile);
    struct stat st {};
    return ::fstatat(journal.dir, journal.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool working_copy_unsettled(const WorkingRoot& root) noexcept {
    using namespace transaction;
    // A state folder, not a link to one (which is never written), and the user's: settled only by its
    // owner (root acts as the owner of the folder before it looks).
    if (!root.state || !root.state->fd.valid() || root.state->linked()) return false;
    struct stat st {};
    if (::fstat(root.state->fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    const StateFile base_info = state_file(root, kBaseInfoFile);
    if (has_journal(root) || ::fstatat(base_info.dir, base_info.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    // A temporary of a file of the state folder that a killed run was writing, or a run folder it
    // left: the state folder holds a handful of entries, so this look costs next to nothing.
    try {
        for (const DirEntry& e : TreeWriter(root).list(kStateDir)) {
            if (temporary_name_parts(e.name) || run_folder_name(e.name) || e.name == kAwayList) return true;
        }
    } catch (...) {
        // A state folder that cannot be listed may hold what a killed run left: the settle looks, and
        // says what stops it, rather than this answering "nothing to do".
        return true;
    }
    return false;
}

LostTextsFetcher::LostTextsFetcher(FetchRevisionTexts fetch)
    : fetch_(std::move(fetch)), before_(transaction::lost_texts_fetcher) {
    transaction::lost_texts_fetcher = &fetch_;
}

LostTextsFetcher::~LostTextsFetcher() {
    transaction::lost_texts_fetcher = before_;
}

void discard_fresh_state(const WorkingRoot& root, const std::vector<FolderId>& created_root) noexcept {
    using namespace transaction;
    TreeWriter tree(root);
    remove_fresh_state(tree, root.root, created_root, ::geteuid());
}

bool settle_working_copy(const WorkingRoot& root, bool keep_state_folder, bool writer,
                         std::set<std::string>* said_once) {
    using namespace transaction;
    TreeWriter tree(root);
    // A folder of the user's at a run folder's name is named once a run, however often a reader looks;
    // a writer looks before it takes the lock and again under it, and names it under the lock.
    SayLine name_left;
    if (!writer || keep_state_folder)
        name_left = [said_once](const std::string& line) { say_once(line, said_once); };
    // A state folder reached through a link is never written (every write refuses it).
    if (tree.kind_of(kStateDir) != Kind::dir) return false;
    // The state folder's temporaries go, and a fresh one left empty, unless the change's action keeps them.
    bool tidies = true;
    if (tree.kind_of(in_state(kJournalFile)) == Kind::file) {
        Journal j = read_journal(root);
        FoundRunFolders found = find_run_folders(tree, j);
        const std::string journal_shown = shown_folder(root.root / kStateDir / kJournalFile);
        // A folder of the user's the clearing leaves at an own folder's name is named after the note.
        std::vector<std::string> left;
        const SayLine name_after = [&](const std::string& line) { left.push_back(line); };
        // What stops the completion (a folder the user may no longer write, a file system mounted
        // read-only, a state no row names) does not stop readers: they read the working copy as it is.
        const auto cannot_complete = [&](const std::string& why) {
            const std::string text = fmt::format(
                "the `corvalctl {}` recorded in {} cannot be completed ({}); once that is mended, any "
                "corvalctl command there completes it",
                j.command, shown_folder(root.root), why);
            if (writer) throw Error(text);
            say_once("note: " + text, said_once);
        };
        Folders folders = Folders::found;
        Action action = Action::redo;
        // A writer that talks to the server fetches the texts lost with the run folder again.
        LostTexts lost;
        std::map<std::string, std::string> fetched;
        std::map<std::string, std::string> fetched_texts;
        std::map<std::string, std::string> fetched_before;
        GoneBase gone_base = GoneBase::torn;
        try {
            folders = folders_found(tree, j, found, &lost);
        } catch (const Error& e) {
            cannot_complete(e.what());
            return true;
        }
        // Why a text fetched again is not at hand: the server's error, where a fetch failed.
        std::optional<RefetchFailed> refetch;
        if ((folders == Folders::base_torn || folders == Folders::texts_lost) && writer &&
            lost_texts_fetcher != nullptr) {
            try {
                refetch = fetch_lost(tree, j, found, lost, *lost_texts_fetcher, fetched, fetched_texts,
                                     fetched_before);
            } catch (const Error& e) {
                cannot_complete(e.what());
                return true;
            }
        }
        try {
            if (found.folders.fetched != nullptr) {
                // What the server's texts cannot make again (a revision it no longer has, texts other than
                // those staged) is left as it stands, and named: the change ends, no writer locked out.
                folders = folders_found(tree, j, found, &lost, true);
                if (!refetch && (!lost.base.empty() || lost.base_info))
                    refetch = RefetchFailed{j.revision ? *j.revision : j.texts_revision.value_or(0), {}};
            }
            if (folders == Folders::texts_lost) gone_base = GoneBase::texts_lost;
            action = action_for(phase_of(j), folders, Subject::change, Held::any, At::any, journal_shown);
        } catch (const Error& e) {
            cannot_complete(e.what());
            return true;
        }
        const ChangeDoes* does = change_does(action);
        if (does == nullptr) {
            cannot_complete(no_step_error(journal_shown, {}).what());
            return true;
        }
        tidies = does->tidies;
        // Its own folder on a file system not there now is removed once that is back.
        if (does->lists_away) remember_away(tree, j, found.unmounted);
        switch (action) {
            case Action::clear_away:
            case Action::clear_away_and_list:
                discard(tree, root.root, j, found.folders, keep_state_folder || does->keeps_state,
                        journal_owner(root), name_after);
                if (action == Action::clear_away) {
                    note(root, "cleared", j.command, {});
                } else {
                    say(fmt::format(
                        "note: cleared the interrupted `{}` in {}; nothing of yours had changed, and {} "
                        "holds copies only and is removed once its file system is back",
                        j.command, shown_folder(root.root),
                        shown_folder(tree.shown(j.own[found.unmounted.front()].path()))));
                }
                for (const std::string& line : left) say(line);
                break;
            case Action::wait_for_volume: {
                const std::string text = unmounted_text(tree, root.root, j, j.own[found.unmounted.front()]);
                // Readers go on with the working copy as it is; writers wait for the file system.
                if (writer) throw Error(text);
                say_once("note: " + text, said_once);
                return true;
            }
            case Action::refuse_torn: {
                const std::string text =
                    gone_text(tree, root.root, j, gone_folder(j, found.folders), gone_base);
                if (writer) throw Error(text);
                say_once("note: " + text, said_once);
                return true;
            }
            case Action::end_and_list:
            case Action::end:
                // Placed whole: the run that placed it said what it did; ending it says nothing more.
                finish(tree, j, found.folders);
                break;
            case Action::keep_as_it_stands:
            case Action::redo:
            case Action::redo_reading: {
                SyncBatch syncs;
                KeptFiles kept;
                try {
                    kept = action == Action::keep_as_it_stands
                               ? keep_as_it_stands(tree, syncs, j, found.folders)
                               : redo(tree, syncs, j, found.folders, action);
                } catch (const Error& e) {
                    cannot_complete(e.what());
                    return true;
                }
                // Said before the journal goes: a run cut short after it has named nothing.
                if (action != Action::keep_as_it_stands) {
                    if (refetch && !kept.unplaced.empty())
                        say("note: " + refetch_text(root.root, j, *refetch));
                    note(root, "completed", j.command, kept, conflicts_left(j, kept), j.failed);
                } else {
                    say("note: " +
                        gone_text(tree, root.root, j, gone_folder(j, found.folders), GoneBase::untouched));
                    note(root, "", j.command, kept);
                }
                finish(tree, j, found.folders);
                break;
            }
            default:
                cannot_complete(no_step_error(journal_shown, {}).what());
                return true;
        }
    }
    clear_away_left(tree);
    remove_stale_run_folders(tree, name_left);
    if (!tidies) return false;
    for (const DirEntry& e : tree.list(kStateDir)) {
        if (e.type == DirEntry::Type::file && temporary_name_parts(e.name))
            tree.unlink_file(in_state(e.name));
    }
    if (!keep_state_folder && tree.kind_of(in_state(kBaseInfoFile)) == Kind::none) {
        remove_fresh_state(tree, root.root, {}, ::geteuid());
    }
    return false;
}

}  // namespace cv::commands
