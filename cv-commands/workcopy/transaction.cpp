#include "cv-commands/workcopy/transaction.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <set>

#include "cv-commands/workcopy/change_states.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/lock_look.hpp"
#include "cv-commands/workcopy/notes.hpp"
#include "cv-commands/workcopy/recovery.hpp"
#include "cv-commands/workcopy/redo.hpp"
#include "cv-commands/workcopy/stager.hpp"
#include "cv-commands/workcopy/stat_cache.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/helper_threads.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace transaction {
namespace {

// The journal of a new change of the working copy at `tree`, in its first phase.
Journal begin_journal(TreeWriter& tree, const WorkingCopyChange& change) {
    Journal j;
    j.command = change.command;
    j.pid = ::getpid();
    j.fresh = tree.kind_of(in_state(kBaseInfoFile)) == Kind::none;
    if (change.state) j.revision = change.state->revision;
    j.texts_revision = change.texts_revision;
    j.base_revision = change.base_revision;
    j.root_folders = change.created_root;
    j.conflicts = change.conflicts;
    return j;
}

// The present base copy's files that the new one of `change` no longer has; none when the change
// keeps the base copy.
std::vector<std::string> base_files_gone(const WorkingRoot& root, const WorkingCopyChange& change) {
    std::vector<std::string> base_gone;
    const SpecFileMap* map = change.base_map();
    const BaseCopyFeed* fed = change.base_feed();
    if (map != nullptr || fed != nullptr) {
        const std::vector<std::string>* now = fed != nullptr ? &fed->texts->paths() : nullptr;
        // Listed only: the files the new base copy keeps are read where their texts are compared.
        std::vector<std::string> listed;
        if (!change.base_paths) listed = scan_base_paths(root, false);
        const std::vector<std::string>& present = change.base_paths ? *change.base_paths : listed;
        if (now != nullptr) {
            // Both lists are in path order: one pass over the two.
            std::set_difference(present.begin(), present.end(), now->begin(), now->end(),
                                std::back_inserter(base_gone));
        } else {
            for (const std::string& path : present) {
                if (!map->contains(path)) base_gone.push_back(path);
            }
        }
    }
    return base_gone;
}

// Whether the journal of a change is still there (also when that cannot be told).
bool journal_stands(TreeWriter& tree) noexcept {
    try {
        return tree.kind_of(in_state(kJournalFile)) != Kind::none;
    } catch (...) {
        return true;
    }
}

// The base files the change wrote or removed, in path order: the cache's entries of them no longer
// hold.
std::vector<std::string> changed_base_files(const Journal& j) {
    std::vector<std::string> changed;
    for (const JournalFile& f : j.files) {
        if (std::optional<std::string> path = out_of_base(f.path)) changed.push_back(std::move(*path));
    }
    std::sort(changed.begin(), changed.end());
    return changed;
}

}  // namespace
}  // namespace transaction

void change_working_copy(const WorkingRoot& root, const WorkingCopyChange& change) {
    using namespace transaction;
    TreeWriter tree(root);
    SyncBatch syncs;
    Journal j = begin_journal(tree, change);
    // Files alone written into a folder that is no working copy (an import into a plain folder):
    // without a state folder there is no journal, so a kill leaves the run folder, and the run's own
    // folders, for the next run that passes them.
    j.journaled = change.state.has_value() || !j.fresh;
    // A working copy's were named as its lock was taken.
    remove_stale_run_folders(tree, j.journaled ? SayLine() : SayLine(say));
    // The cache stays while the change is staged (a check beside the staging reads by it), and goes
    // before the change is committed.
    StatCacheCarry stat_cache(root, false, change.base_seen != nullptr ? change.base_seen->cache() : nullptr);
    std::string info_text;
    if (change.state) {
        info_text = base_info_json_text(*change.state) + "\n";
    } else if (change.base_map() != nullptr) {
        throw Error("no working copy state to keep");
    }
    const std::vector<std::string> base_gone = base_files_gone(root, change);

    j.run_folder = j.journaled ? free_run_folder(tree, kStateDir, kRunPrefix, "")
                               : free_run_folder(tree, "", kStagedPrefix, kStagedSuffix);
    RunFolders folders;
    // Until the journal says the change is committed, a failure clears the staging away: nothing the
    // user sees has changed but empty new folders.
    const auto or_discard = [&](const auto& step) {
        try {
            step();
        } catch (...) {
            try {
                discard(tree, root.root, j, folders, false, ::geteuid());
            } catch (...) {
                // The journal stays: the next run that finds it clears away the rest.
            }
            throw;
        }
    };
    Staged staged;
    or_discard([&] {
        // The run folder is named by the journal, with its own ids, before anything is staged in it.
        folders.run = make_run_folder(tree, j);
        if (j.journaled) write_journal(tree, j);
        std::optional<core::Beside> check;
        if (change.check_beside) check.emplace(*change.check_beside);
        try {
            staged = stage_change(tree, syncs, j, folders, change, stat_cache.before(), base_gone, info_text);
            plan_folders(tree, j, staged.names);
        } catch (...) {
            // The check's failure is the first reason the change does not happen.
            if (check) check->finish();
            throw;
        }
        if (check) check->finish();
        // The folders the change makes are named before they are made.
        if (j.journaled && !j.dirs.empty()) write_journal(tree, j);
        std::set<std::string> made = make_free_folders(tree, j, staged.names);
        // The staged texts and the folders they are in are on the disk before the commit.
        syncs.wait();
        made.insert(j.run_folder);
        for (const OwnFolder& o : j.own) {
            made.insert(o.dir);
            made.insert(o.path());
        }
        sync_folders(tree, syncs, made);
        look_again(tree, j, staged);
        stat_cache.remove();
        j.phase = kCommitted;
        if (j.journaled) write_journal(tree, j);
    });
    // Committed: a failure from here on is completed by the next run, never cleared away.
    const std::vector<std::string> changed = changed_base_files(j);
    // The cache is written while the changed folders are synced: every file is in place by then, and
    // the cache touches none of them. A cache written before the journal goes holds all the same, as
    // the change is made: it vouches for files by their stamps, and a file placed again by the next
    // run after a crash has other times. A feed gives the base copy its every path: the cache keeps
    // the listing of it for the next reader.
    KeptFiles kept;
    try {
        // The run that staged the texts a moment ago knows what each run folder holds.
        const Action how = action_for(Phase::committed, Folders::just_staged, Subject::change, Held::any,
                                      At::any, shown_folder(tree.shown(in_state(kJournalFile))));
        kept = redo(tree, syncs, j, folders, how, [&] {
            stat_cache.finish(changed, std::move(staged.found),
                              change.base_feed() != nullptr ? &change.base_feed()->texts->paths() : nullptr);
        });
    } catch (const Error& e) {
        // The change happens all the same: the user must not take it that nothing did.
        if (!j.journaled) throw;
        // The next run says it completes a run that failed, not one that was killed.
        try {
            // As the redo left it: what it kept is named there.
            Journal now = read_journal(root);
            now.failed = true;
            write_journal(tree, now);
        } catch (const Error&) {
            // The journal as it was is as good for the completion; only its note says "interrupted".
        }
        throw Error(
            fmt::format("the change of `corvalctl {}` is recorded, and the next corvalctl command in {} "
                        "completes it",
                        change.command, shown_folder(root.root)),
            e);
    }
    if (!kept.empty()) note(root, "", change.command, kept);
    try {
        finish(tree, j, folders);
    } catch (...) {
        // A failure of the clearing is no failure of the change: the next run that finds the journal
        // ends it. While the journal stands the change has not ended, and the run says so (where it
        // has the memory to).
        try {
            if (j.journaled && journal_stands(tree))
                say(
                    fmt::format("note: the change of `corvalctl {}` is made, but its end could not be "
                                "recorded ({}); the next corvalctl command in {} ends it",
                                change.command, current_error()->full_text(), shown_folder(root.root)));
        } catch (...) {
        }
    }
}

}  // namespace cv::commands
