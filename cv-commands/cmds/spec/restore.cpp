// `restore`: the content named spec files had at a revision, written into the working copy; a
// file that did not exist at that revision is removed.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"

namespace cv::commands {

void restore_args_augment(CommandSpec& cmd) {
    ArgSpec revision = make_option("revision", "revision", "REVISION", "Revision to take the content from");
    revision.kind = ValueKind::i64;
    revision.required = true;
    cmd.args.push_back(std::move(revision));
    ArgSpec paths = make_positional("paths", "PATHS", "Files to restore", true);
    paths.action = ArgAction::append;
    cmd.args.push_back(std::move(paths));
}

RestoreArgs restore_args_from_matches(const Matches& matches) {
    const auto revision = i64_value(matches, "revision");
    if (!revision) throw UsageError("the following required argument was not provided: revision");
    return {*revision, matches.get_all("paths")};
}

int run_restore(CommandContext& ctx, const RestoreArgs& args) {
    const auto [wc, lock] = require_working_copy_locked(ctx.cwd);
    nlohmann::json items = nlohmann::json::array();
    for (const std::string& typed : args.paths) {
        const std::string rel = working_copy_relative_path(wc, ctx.cwd, typed);
        // Only spec files are fetched and written: anything else (notes, the working-copy state) stays.
        if (!spec::check_spec_path(rel)) throw UsageError(fmt::format("{} is not a spec file path", typed));
        const std::string path =
            path_with_query(fmt::format("/api/v1/spec/revisions/{}/files", args.revision), {{"path", rel}});
        const ApiResponse reply = send_with_retries(
            *ctx.api, request_header(request_new(HttpMethod::GET, path), "accept", "application/toml"));
        bool deleted = false;
        if (reply.status == 200) {
            if (!is_valid_utf8(reply.body)) throw Error(std::string(kInvalidUtf8Text));
            apply_file_change(wc, rel, reply.body);
        } else if (reply.status == 404) {
            if (!api_get_record_optional(*ctx.api, fmt::format("/api/v1/spec/revisions/{}", args.revision))) {
                throw Error(fmt::format("revision {} does not exist", args.revision));
            }
            apply_file_change(wc, rel, std::nullopt);
            deleted = true;
        } else {
            send_checked(*ctx.api, request_new(HttpMethod::GET, path));
            throw http_status_error(reply.status);
        }
        items.push_back({{"deleted", deleted}, {"path", rel}, {"revision", core::json_int(args.revision)}});
        if (ctx.output != OutputFormat::json) {
            write_output_line(ctx, fmt::format("{} {} from r{}", deleted ? "removed (absent at)" : "restored",
                                               rel, args.revision));
        }
    }
    if (ctx.output == OutputFormat::json)
        print_json_response(ctx, nlohmann::json{{"items", std::move(items)}});
    return 0;
}

int run_restore_command(CommandContext& ctx, const Matches& matches) {
    return run_restore(ctx, restore_args_from_matches(matches));
}

}  // namespace cv::commands
