// `diff`: the working copy's changes as unified diffs, a per-file summary, or JSON. Local files
// only; valid spec files are compared in their canonical form.
#include <nlohmann/json.hpp>

#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/collectors.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/unified_diff.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

void diff_args_augment(CommandSpec& cmd) {
    ArgSpec paths = make_positional("paths", "PATHS", "Limit the diff to these files or directories", false);
    paths.action = ArgAction::append;
    cmd.args.push_back(std::move(paths));
    cmd.args.push_back(make_flag("stat", "stat", "Summary per file; repeated replacements are grouped"));
}

DiffArgs diff_args_from_matches(const Matches& matches) {
    return {matches.get_all("paths"), matches.flag("stat")};
}

int run_diff(CommandContext& ctx, const DiffArgs& args) {
    LockedWorkingCopy held = require_working_copy_shared(ctx.cwd, &ctx.said_once);
    const WorkingCopy& wc = held.wc;
    const std::set<std::string> filter = path_filter_set(args.paths, wc, ctx.cwd);
    WorkingCopyComparison compared = compare_working_copy(wc, true, held.lock.valid());
    held.lock.release();
    const SpecFileMap& base = compared.base;
    std::vector<OversizedSpecFile>& oversized = compared.oversized;
    // All is read: a writer need not wait while this prints. A modified file was put in its canonical
    // form already when it was compared with its base.
    const Overlay selected =
        collect_canonical_overlay(std::move(compared.changes), filter, std::move(compared.canonical));
    std::erase_if(oversized,
                  [&](const OversizedSpecFile& file) { return !path_selected(file.path, filter); });

    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, nlohmann::json{{"files", diff_json_entries(selected, base)},
                                                {"from", core::json_int(wc.base.revision)}});
    } else if (args.stat) {
        write_output(ctx, render_diff_summary(base, selected));
    } else {
        std::string out;
        for (const auto& [path, text] : selected) {
            const auto [old_text, new_text] = change_texts(base, path, text);
            out += unified_file_diff(path, old_text, new_text);
        }
        write_output(ctx, out);
    }
    report_oversized_files(ctx, oversized);
    return oversized.empty() ? 0 : 1;
}

int run_diff_command(CommandContext& ctx, const Matches& matches) {
    grow_heap_for_working_copy();
    return run_diff(ctx, diff_args_from_matches(matches));
}

}  // namespace cv::commands
