// `spec pull`: make a directory a working copy of one revision, or move an unchanged working copy
// to another revision.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/system/platform.hpp"
#include "cv-commands/views/spec/pull_summary.hpp"
#include "cv-commands/workcopy/archive.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/folder_listing.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/recovery.hpp"
#include "cv-commands/workcopy/stager.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

void pull_args_augment(CommandSpec& cmd) {
    ArgSpec dir = make_positional("dir", "DIR", "Directory (default: the current directory)", false);
    dir.kind = ValueKind::path;
    cmd.args.push_back(std::move(dir));
    cmd.args.push_back(
        int_option("revision", "revision", "REVISION", "Revision (default: the latest)", ValueKind::i64));
}

void spec_command_augment(CommandSpec& cmd) {
    CommandSpec pull = make_command("pull", about_of(kSpecCommands, "pull"));
    pull_args_augment(pull);
    cmd.subs.push_back(std::move(pull));
}

PullArgs spec_command_from_matches(const Matches& matches) {
    if (matches.path.size() < 2) throw UsageError("a subcommand is required but one was not provided");
    if (matches.path[1] != "pull") {
        throw UsageError(fmt::format("the subcommand '{}' wasn't recognized", matches.path[1]));
    }
    return {matches.get("dir"), integer_value<std::int64_t>(matches, "revision")};
}

ChangeSetFate change_set_fate(const CommandContext& ctx, const ChangeSetRef& ref) {
    const auto reply =
        api_get_record_optional(*ctx.api, "/api/v1/change-sets/" + encode_path_segment(ref.id));
    if (!reply) return ChangeSetFate::absent;
    const auto state = reply->root()["state"].string();
    const bool finished = state == "merged" || state == "closed";
    return finished ? ChangeSetFate::finished : ChangeSetFate::open;
}

LostTextsFetcher lost_texts_from_server(const CommandContext& ctx) {
    return LostTextsFetcher([&ctx](std::int64_t revision, const std::vector<std::string>& paths) {
        return fetch_revision_texts(ctx, revision, paths);
    });
}

WorkingCopy write_working_copy(const WorkingRoot& root, std::int64_t revision, const TextFeed& files,
                               const PullOrigin& origin) {
    create_directories_at(root.root);
    WorkingCopy wc{root, {revision, origin.change_set}};
    WorkingCopyChange change{.command = "spec pull",
                             .state = wc.base,
                             .base_copy = BaseCopyFeed{.texts = &files, .working = true}};
    change.created_root = origin.created_root;
    change.texts_revision = revision;
    change.working_as_base = origin.unchanged;
    if (origin.check) change.check_beside = &origin.check;
    const SpecFileMap none;
    if (origin.empty) change.seen = &none;
    const std::vector<std::string>& paths = files.paths();
    // Listed once (or taken from the look before, which found the listing the stat cache keeps): the
    // base copy's files are read where their texts are compared.
    std::optional<std::vector<std::string>> seen_paths;
    std::optional<BaseStampsSeen> seen_stamps;
    if (origin.base_seen != nullptr) {
        seen_paths = base_paths_seen(*origin.base_seen, root);
        // Taken before the look beside the staging begins, which may note what it finds anew.
        seen_stamps.emplace(*origin.base_seen, root);
        change.base_seen = &*seen_stamps;
    }
    const std::vector<std::string> base_paths =
        seen_paths ? std::move(*seen_paths) : scan_base_paths(root, false);
    change.base_paths = &base_paths;
    // Both in path order: one pass over the two finds the base files the revision no longer has.
    std::vector<std::string> gone;
    std::set_difference(base_paths.begin(), base_paths.end(), paths.begin(), paths.end(),
                        std::back_inserter(gone));
    for (std::string& path : gone) change.files.push_back({.path = std::move(path), .text = std::nullopt});
    change_working_copy(root, change);
    return wc;
}

WorkingCopy write_working_copy(const WorkingRoot& root, std::int64_t revision, const SpecFileMap& files,
                               const PullOrigin& origin) {
    return write_working_copy(root, revision, SpecFileMapFeed(files), origin);
}

namespace {

std::string shown(const fs::path& p) {
    return lossy_utf8(p.native());
}

// `path` without "." components or doubled separators.
fs::path without_dots(const fs::path& path) {
    fs::path out;
    for (const fs::path& name : path) {
        if (!name.empty() && name != ".") out /= name;
    }
    return out;
}

// How many trailing components of `dir` do not exist yet.
int missing_levels(fs::path dir) {
    int levels = 0;
    while (!dir.empty() && !fs::exists(fs::symlink_status(dir))) {
        ++levels;
        const fs::path parent = dir.parent_path();
        if (parent == dir) break;
        dir = parent;
    }
    return levels;
}

UsageError changed_working_copy_error(std::size_t changes) {
    return UsageError(fmt::format(
        "the working copy has {} changed file(s); submit them, or use `corvalctl rebase`", changes));
}

// Refuses to pull over local changes. With `seen`, a look again takes what the first look noted there
// of the base copy.
void refuse_changed_working_copy(const WorkingCopy& wc, BaseCopySeen* seen = nullptr) {
    const std::size_t changes = as_owner_of(wc, [&] { return count_working_copy_changes(wc, seen); });
    if (changes != 0) throw changed_working_copy_error(changes);
}

std::string already_has_spec_files(const fs::path& target) {
    return fmt::format("{} already contains spec files", shown(target));
}

// The change set a pull of `revision` keeps recorded: the working copy's, when it is at that revision
// already and the change set is still open.
std::optional<ChangeSetRef> carried_change_set(const CommandContext& ctx,
                                               const std::optional<WorkingCopy>& old, std::int64_t revision) {
    if (old && old->base.revision == revision && old->base.change_set &&
        change_set_fate(ctx, *old->base.change_set) == ChangeSetFate::open) {
        return old->base.change_set;
    }
    return std::nullopt;
}

// Clears away what a first pull that stopped before its change made: the state folder and the folders
// made for the root. The lock file goes under the lock; a file system that keeps a removed file that is
// still open under another name until it is closed (FUSE, NFS) keeps the state folder from going with
// it, so once the lock is let go an empty state folder goes, and the folders made for the root after it.
void discard_first_pull(const WorkingRoot& at, WorkingCopyLock& lock,
                        const std::vector<FolderId>& created_root) noexcept {
    discard_fresh_state(at, created_root);
    lock.release();
    // Only an empty folder is removed: a lock another run has taken there since stays.
    if (::rmdir((at.root / kStateDir).c_str()) == 0) remove_made_folders(at.root, created_root, ::geteuid());
}

}  // namespace

bool changed_meanwhile(const WorkingCopy& seen, const std::optional<WorkingCopy>& now) {
    return !now || !same_path(now->root, seen.root) || now->base != seen.base;
}

void start_over_once(int& starts, const WorkingRoot& root) {
    if (++starts > 1) throw working_copy_in_use_error(root);
}

int run_spec_pull(CommandContext& ctx, const PullArgs& args) {
    // The folder as given, as the command's own lines show it ("." when none was); the working copy is
    // made and named at the same folder without "." components or doubled separators, so that no path
    // below it that a message names shows one.
    const fs::path target = ctx.cwd / fs::path(args.dir.value_or("."));
    const fs::path root = without_dots(target);
    check_links_on_path(root);  // a planted link on the way is refused before anything is locked or made
    // The HTTP code loads while the working copy is looked at: the look makes no request.
    if (ctx.api) ctx.api->ready_ahead();
    const LostTextsFetcher lost_texts = lost_texts_from_server(ctx);
    std::optional<std::int64_t> fetched;  // the revision `files` holds
    std::optional<RevisionArchive> files;
    for (int starts = 0;;) {
        // The search completes or undoes what a killed run left unfinished at the target first.
        const std::optional<WorkingCopy> old = find_working_copy(root, Settle::to_write);
        // What the first look finds of the base copy, which the look beside the staging takes while
        // no writer has changed it.
        BaseCopySeen base_seen;
        if (old) {
            if (!same_path(old->root, target)) {
                throw UsageError(
                    fmt::format("{} is inside the working copy {}", shown(target), shown(old->root)));
            }
            refuse_changed_working_copy(*old, &base_seen);
        } else {
            // Made here, it would be a working copy that no later command uses.
            refuse_foreign_root_folder(root);
            if (is_directory_at(root) && !list_directory(root).empty() &&
                !as_owner_of(root, [&] { return scan_working_copy(root); }).empty())
                throw UsageError(already_has_spec_files(target));
        }

        // The revision is downloaded and checked before the working copy is locked: a long download
        // holds back no other run.
        const std::int64_t revision = args.revision ? *args.revision : latest_revision(ctx);
        if (fetched != revision) {
            files.reset();
            files.emplace(fetch_revision_archive(ctx, revision));
            fetched = revision;
        }
        PullOrigin origin;
        origin.change_set = carried_change_set(ctx, old, revision);

        // Run as root in another user's folder, everything from here on is done as that user.
        const OwnerIds owner = old ? act_as_owner_of(*old) : act_as_owner_of(root);
        if (old) {
            // Locked and written through the state folder the look opened.
            WorkingRoot at = *old;
            WorkingCopyLock lock = lock_working_copy(at, "spec pull");
            // Another run that changed the working copy while the revision was downloaded may have put
            // a newer one in place: what this run downloaded is not put over it. The pull starts over
            // from the working copy as it is now.
            const std::optional<WorkingCopy> now = read_working_copy(at);
            if (changed_meanwhile(*old, now)) {
                start_over_once(starts, at);
                continue;
            }
            origin.unchanged = true;
            // Edited since it was looked at: looked at again beside the staging, before anything is
            // put in place (the process acts as the owner already, so the look changes no ids).
            origin.check = [&wc = *now, &base_seen] { refuse_changed_working_copy(wc, &base_seen); };
            origin.base_seen = &base_seen;
            try {
                write_working_copy(at, revision, *files, origin);
            } catch (const WorkingFileEdited& edited) {
                // Edited while the pull wrote: the pull's refusal, naming the file.
                throw Error::context(edited.shown(), changed_working_copy_error(1));
            }
        } else {
            // A first pull: the folder and its state folder are made here, and go again when the pull
            // does not finish.
            const int levels = missing_levels(root);
            create_directories_at(root);
            origin.created_root = folder_ids(root, static_cast<std::size_t>(levels));
            WorkingRoot at{root};
            WorkingCopyLock lock = lock_working_copy(at, "spec pull");
            try {
                // Another run may have made the directory a working copy since it was looked at.
                if (read_working_copy(at) || !scan_working_copy(root).empty()) {
                    throw Error(already_has_spec_files(target));
                }
                origin.empty = true;
                write_working_copy(at, revision, *files, origin);
            } catch (const WorkingFileEdited& edited) {
                discard_first_pull(at, lock, origin.created_root);
                throw Error::context(edited.shown(), Error(already_has_spec_files(target)));
            } catch (...) {
                discard_first_pull(at, lock, origin.created_root);
                throw;
            }
        }

        if (ctx.output == OutputFormat::json) {
            print_json_response(ctx, nlohmann::json{{"dir", shown(target)},
                                                    {"files", files->paths().size()},
                                                    {"revision", core::json_int(revision)}});
        } else {
            write_output_line(ctx, pull_summary_text(revision, files->paths().size(), target));
        }
        return 0;
    }
}

int run_spec_command(CommandContext& ctx, const Matches& matches) {
    grow_heap_for_working_copy();
    return run_spec_pull(ctx, spec_command_from_matches(matches));
}

}  // namespace cv::commands
