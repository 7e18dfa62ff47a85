// `log`: the revisions of the whole spec, or the history of one file.
#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/views/spec/preview.hpp"

namespace cv::commands {

// Prints either the revisions of the whole spec or the history of one file, as the optional path
// decides. A working copy is not required: when there is one, it serves only to turn the typed
// path into one relative to its root, and the rest is a single request to the server.
void log_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(
        make_positional("path", "PATH", "A file; without it, the revisions of the whole spec", false));
    ArgSpec limit = with_default(int_option("limit", "limit", "LIMIT", "", ValueKind::i64),
                                 std::string(kDefaultLogLimit));
    // Lets a value such as -5 be read as the limit instead of as another option; its range is not
    // checked here.
    limit.allow_hyphen_values = true;
    cmd.args.push_back(std::move(limit));
}

LogArgs log_args_from_matches(const Matches& matches) {
    const auto limit = integer_value<std::int64_t>(matches, "limit");
    if (!limit) throw UsageError("the following required argument was not provided: limit");
    return {matches.get("path"), *limit};
}

int run_log(CommandContext& ctx, const LogArgs& args) {
    std::optional<WorkingCopy> wc;
    // Only the working copy is moved out: `held` and its lock end with this statement, so no lock
    // is kept during the request.
    if (auto held = find_working_copy_shared(ctx.cwd, &ctx.said_once)) wc = std::move(held->wc);
    std::optional<std::string> path;
    // Outside a working copy there is no root to relate the path to, so it is sent as typed.
    if (args.path) path = wc ? working_copy_relative_path(*wc, ctx.cwd, *args.path) : *args.path;
    const std::string request =
        path
            ? path_with_query("/api/v1/spec/history", {{"path", path}, {"limit", std::to_string(args.limit)}})
            : path_with_query("/api/v1/spec/revisions", {{"limit", std::to_string(args.limit)}});
    const RecordDoc reply = api_get_record(*ctx.api, request);
    print_spec_log(ctx, reply.root(), path);
    return 0;
}

int run_log_command(CommandContext& ctx, const Matches& matches) {
    return run_log(ctx, log_args_from_matches(matches));
}

}  // namespace cv::commands
