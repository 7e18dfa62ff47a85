// The working-copy commands: `spec pull`, `status`, `diff`, `log`, `restore` and `rebase`. Each
// command's file in this folder holds its grammar (an augment function the root table names), the
// reading of its record from the parse result, and its handler (the dispatch arm).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/overlay.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/text_feed.hpp"
#include "cv-core/large_memory.hpp"

namespace cv::commands {

class LostTextsFetcher;

struct PullArgs {
    std::optional<std::string> dir;
    std::optional<std::int64_t> revision;
};
struct DiffArgs {
    std::vector<std::string> paths;
    bool stat = false;
};
struct LogArgs {
    std::optional<std::string> path;
    std::int64_t limit = 20;
};
struct RestoreArgs {
    std::int64_t revision = 0;
    std::vector<std::string> paths;
};

// The commands of `spec`.
inline constexpr CommandRow kSpecCommands[] = {
    {"pull", Effect::remote_read,
     "Write the spec tree of a revision into a directory (default: latest revision)"},
};

// `spec` and its one subcommand `pull`.
void spec_command_augment(CommandSpec& cmd);
void pull_args_augment(CommandSpec& cmd);
// The arguments of `spec pull`, from the matches of "spec pull"; another subcommand fails with
// "the subcommand '{}' wasn't recognized", none with "a subcommand is required but one was not
// provided".
PullArgs spec_command_from_matches(const Matches& matches);
void diff_args_augment(CommandSpec& cmd);
DiffArgs diff_args_from_matches(const Matches& matches);
void log_args_augment(CommandSpec& cmd);
LogArgs log_args_from_matches(const Matches& matches);
void restore_args_augment(CommandSpec& cmd);
RestoreArgs restore_args_from_matches(const Matches& matches);

// The handlers. Each returns the exit status or throws its failure.
int run_spec_pull(CommandContext& ctx, const PullArgs& args);
int run_status(CommandContext& ctx);
int run_diff(CommandContext& ctx, const DiffArgs& args);
int run_log(CommandContext& ctx, const LogArgs& args);
int run_restore(CommandContext& ctx, const RestoreArgs& args);
int run_rebase(CommandContext& ctx);

// Reports each working file too large to be a spec text on standard error, one line each: "error:
// {path}: file is {size} bytes, the limit is {limit}". `status`, `diff` and `validate` show every
// other change beside them and end with status 1.
void report_oversized_files(const CommandContext& ctx, const std::vector<OversizedSpecFile>& files);

// A command whose work grows with the working copy (hundreds of thousands of small allocations
// over a large one) has the heap grow in huge pages; its dispatch arm asks for it before it runs.
// The other commands keep the allocator's own layout.
inline void grow_heap_for_working_copy() noexcept {
    grow_heap_in_huge_pages(std::size_t{64} << 20);
}

// The dispatch arms: read the record, run the handler.
int run_spec_command(CommandContext& ctx, const Matches& matches);
int run_status_command(CommandContext& ctx, const Matches& matches);
int run_diff_command(CommandContext& ctx, const Matches& matches);
int run_log_command(CommandContext& ctx, const Matches& matches);
int run_restore_command(CommandContext& ctx, const Matches& matches);
int run_rebase_command(CommandContext& ctx, const Matches& matches);

// What a pull carries into the working copy besides the revision.
struct PullOrigin {
    std::optional<ChangeSetRef> change_set;  // recorded in "base.json" with the revision
    std::vector<FolderId> created_root;      // the root and the folders above it the pull created
    // The working files were found to hold the base copy's texts under the lock: only the files
    // whose base-copy text changes are looked at and written.
    bool unchanged = false;
    // With `unchanged`: the look at the working files that found so, run again beside the staging.
    std::function<void()> check;
    // What the first look noted of the base copy: its paths are taken from there while it holds.
    BaseCopySeen* base_seen = nullptr;
    // The folder was found without spec files under the lock (a first pull): a working file that
    // appears meanwhile where the revision has one stops the pull.
    bool empty = false;
};

// Writes a revision into `root` as one change of the working copy (see transaction.hpp): working
// files of the old base copy that the revision lacks are removed, the revision's files written,
// the base copy and "base.json" replaced; on any failure the working copy is left as it was.
// The revision's texts are staged as the feed gives them, so that no more than one is held at once.
WorkingCopy write_working_copy(const WorkingRoot& root, std::int64_t revision, const TextFeed& files,
                               const PullOrigin& origin = {});
WorkingCopy write_working_copy(const WorkingRoot& root, std::int64_t revision, const SpecFileMap& files,
                               const PullOrigin& origin = {});

// Whether the working copy `seen` (read before a download) is another one by `now` (read again
// under its lock): gone, or "base.json" changed by another run meanwhile.
bool changed_meanwhile(const WorkingCopy& seen, const std::optional<WorkingCopy>& now);

// A writer that found the working copy changed meanwhile starts over once from it as it is now
// (`starts` counts the starts over); found changed again, it gives up with the "in use" error.
void start_over_once(int& starts, const WorkingRoot& root);

// What the server says of a recorded change set: gone (404), merged or closed, or anything else.
enum class ChangeSetFate { absent, finished, open };
ChangeSetFate change_set_fate(const CommandContext& ctx, const ChangeSetRef& ref);

// Set up by a writer that talks to the server, for as long as it runs: a change a killed run left, whose
// base texts are gone with its run folder, is completed from the revision's texts fetched again
// (recovery.hpp).
LostTextsFetcher lost_texts_from_server(const CommandContext& ctx);

}  // namespace cv::commands
