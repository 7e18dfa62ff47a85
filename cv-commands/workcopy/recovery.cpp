#include "cv-commands/workcopy/recovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cv-commands/workcopy/change_states.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/notes.hpp"
#include "cv-commands/workcopy/redo.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace transaction {

namespace {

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

// ---- Own folders on a file system not there ------------------------------------------------------

// The run folders on other file systems that a clearing could not reach, one a line: "{dev} {ino}
// {in} {dir}/{name}" (the folder's ids, none where the run was cut short before it knew them, and the
// device of the folder it is in). A later run removes each once its file system is back.
constexpr std::string_view kAwayList = "run-folders-away";

// Adds the own folders `away` of `j` to the list.
void remember_away(TreeWriter& tree, const Journal& j, const std::vector<std::size_t>& away) {
    std::string text = tree.read_text(in_state(kAwayList)).value_or("");
    for (const std::size_t i : away) {
        const OwnFolder& o = j.own[i];
        text += fmt::format("{} {} {} {}\n", o.id.dev, o.id.ino, o.made() ? o.id.dev : o.in, o.path());
    }
    tree.replace_file(in_state(kAwayList), text);
}

// Removes each folder of the list whose file system is back, saying so, and forgets those whose file
// system is back without them; the rest stay listed.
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
        char rel[4096] = {};
        unsigned long long dev = 0;
        unsigned long long ino = 0;
        unsigned long long in = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %llu %4095[^\n]", &dev, &ino, &in, rel) != 4) continue;
        const FolderId id{dev, ino};
        const auto [dir, name] = split_rel(rel);
        // Only a run's own folder below the root, as a journal may name one.
        if (!run_own_folder(dir, name)) continue;
        const int dir_fd = tree.folder_fd(dir);
        struct stat st {};
        if (dir_fd < 0 || ::fstat(dir_fd, &st) != 0) continue;
        const bool back = static_cast<std::uint64_t>(st.st_dev) == in;
        core::UniqueFd fd = id.ino != 0 ? open_run_folder(dir_fd, std::string(name), id) : core::UniqueFd();
        // One whose ids its run never recorded had nothing staged in it: it goes as a folder of the user's.
        if (fd.valid() ? (remove_run_folder(dir_fd, std::string(name), fd, tree.shown(rel)), true)
                       : back && id.ino == 0 && tree.remove_own_folder(rel)) {
            say(
                fmt::format("note: removed {}, which an interrupted run left on a file system that was away "
                            "(it held copies only)",
                            shown_folder(tree.shown(rel))));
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
             bool keep_state_folder, uid_t owner) {
    remove_run_folders(tree, j, folders);
    for (auto d = j.dirs.rbegin(); d != j.dirs.rend(); ++d) tree.remove_dir_if_empty(*d);
    if (!j.journaled) return;
    tree.unlink_file(in_state(kJournalFile));
    if (j.fresh && !keep_state_folder) remove_fresh_state(tree, root, j.root_folders, owner);
}

// Removes the run folders of the user's that no journal names (a run killed before its journal
// named them, or after it went), saying so: they hold copies only. Another user's are not looked into.
void remove_stale_run_folders(TreeWriter& tree) noexcept {
    try {
        const auto clear = [&](const std::string& rel) {
            if (!tree.remove_own_folder(rel)) return;
            say(fmt::format("note: removed {}, which an interrupted run left (it held copies only)",
                            lossy_utf8(tree.shown(rel))));
        };
        for (const DirEntry& e : tree.list("")) {
            if (e.type == DirEntry::Type::dir && staged_folder_name(e.name)) clear(e.name);
        }
        if (tree.kind_of(kStateDir) != Kind::dir) return;
        for (const DirEntry& e : tree.list(kStateDir)) {
            if (e.type == DirEntry::Type::dir && run_folder_name(e.name)) clear(in_state(e.name));
        }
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

void discard_fresh_state(const WorkingRoot& root, const std::vector<FolderId>& created_root) noexcept {
    using namespace transaction;
    TreeWriter tree(root);
    remove_fresh_state(tree, root.root, created_root, ::geteuid());
}

bool settle_working_copy(const WorkingRoot& root, bool keep_state_folder, bool writer,
                         std::set<std::string>* said_once) {
    using namespace transaction;
    TreeWriter tree(root);
    // A state folder reached through a link is never written (every write refuses it).
    if (tree.kind_of(kStateDir) != Kind::dir) return false;
    if (tree.kind_of(in_state(kJournalFile)) == Kind::file) {
        const Journal j = read_journal(root);
        FoundRunFolders found = find_run_folders(tree, j);
        const std::string journal_shown = shown_folder(root.root / kStateDir / kJournalFile);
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
        try {
            folders = folders_found(tree, j, found);
            action = action_for(phase_of(j), folders, Subject::change, Held::any, At::any, journal_shown);
        } catch (const Error& e) {
            cannot_complete(e.what());
            return true;
        }
        switch (action) {
            case Action::clear_away:
                discard(tree, root.root, j, found.folders, keep_state_folder, journal_owner(root));
                note(root, "cleared", j.command, {});
                break;
            case Action::clear_away_and_list:
                // Its own folder on a file system not there now is removed once that is back.
                remember_away(tree, j, found.unmounted);
                discard(tree, root.root, j, found.folders, true, journal_owner(root));
                say(fmt::format(
                    "note: cleared the interrupted `{}` in {}; nothing of yours had changed, and {} holds "
                    "copies only and is removed once its file system is back",
                    j.command, shown_folder(root.root),
                    shown_folder(tree.shown(j.own[found.unmounted.front()].path()))));
                clear_away_left(tree);
                remove_stale_run_folders(tree);
                return false;
            case Action::wait_for_volume: {
                const std::string text = unmounted_text(tree, root.root, j, j.own[found.unmounted.front()]);
                // Readers go on with the working copy as it is; writers wait for the file system.
                if (writer) throw Error(text);
                say_once("note: " + text, said_once);
                return true;
            }
            case Action::refuse_torn: {
                const std::string text = gone_text(tree, root.root, j, gone_folder(j, found.folders), true);
                if (writer) throw Error(text);
                say_once("note: " + text, said_once);
                return true;
            }
            case Action::end_and_list:
                // Placed: its own folder on a file system not there now is removed once that is back.
                remember_away(tree, j, found.unmounted);
                [[fallthrough]];
            case Action::end:
                note(root, "completed", j.command, {}, j.conflicts, j.failed);
                finish(tree, j, found.folders);
                break;
            case Action::keep_as_it_stands:
            case Action::redo: {
                SyncBatch syncs;
                KeptFiles kept;
                try {
                    kept = action == Action::redo ? redo(tree, syncs, j, found.folders, true)
                                                  : keep_as_it_stands(tree, syncs, j, found.folders);
                } catch (const Error& e) {
                    cannot_complete(e.what());
                    return true;
                }
                // Said before the journal goes: a run cut short after it has named nothing.
                if (action == Action::redo) {
                    note(root, "completed", j.command, kept, j.conflicts, j.failed);
                } else {
                    say("note: " + gone_text(tree, root.root, j, gone_folder(j, found.folders), false));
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
    remove_stale_run_folders(tree);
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
