// `validate`: the server's diagnostics of the base revision with the working copy's changes.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cv-commands/cmds/spec/preview.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/views/spec/preview.hpp"
#include "cv-commands/workcopy/collectors.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

void validate_args_augment(CommandSpec& cmd) {
    ArgSpec paths = make_positional("paths", "PATHS", "Only report diagnostics of these files", false);
    paths.action = ArgAction::append;
    cmd.args.push_back(std::move(paths));
}

ValidateArgs validate_args_from_matches(const Matches& matches) {
    return {matches.get_all("paths")};
}

namespace {

// The files whose diagnostics are shown: absent outside a working copy.
std::optional<std::set<std::string>> validate_filter(const CommandContext& ctx, const ValidateArgs& args) {
    std::optional<WorkingCopy> wc;
    if (auto held = find_working_copy_shared(ctx.cwd, &ctx.said_once)) wc = std::move(held->wc);
    if (!wc) {
        if (!args.paths.empty()) throw UsageError("paths need a working copy");
        return std::nullopt;
    }
    std::set<std::string> filter = path_filter_set(args.paths, *wc, ctx.cwd);
    for (const std::string& rel : filter) {
        const auto on_disk = rel.empty() ? wc->root : wc->root / rel;
        if (!is_regular_file_at(on_disk) && !is_directory_at(on_disk)) {
            throw UsageError(fmt::format("{} does not exist in the working copy", rel));
        }
    }
    return filter;
}

}  // namespace

int run_validate(CommandContext& ctx, const ValidateArgs& args) {
    // A file too large to send is left out of the request and reported beside the server's findings.
    std::vector<OversizedSpecFile> oversized;
    nlohmann::json body = preview_overlay(ctx, false, &oversized);
    const auto filter = validate_filter(ctx, args);
    body["levels"] = {"syntax", "spec", "schema"};
    const RecordDoc doc = post_preview(ctx, "/api/v1/preview/validate", body);
    const Record reply = doc.root();
    const bool ok = reply["ok"].is_true();
    print_validate_summary(ctx, reply, filter, ok && oversized.empty());
    report_oversized_files(ctx, oversized);
    if (!oversized.empty()) return 1;
    return ok ? 0 : 3;
}

int run_validate_command(CommandContext& ctx, const Matches& matches) {
    return run_validate(ctx, validate_args_from_matches(matches));
}

}  // namespace cv::commands
