// `rebase`: move the working copy to the latest revision, carrying the local changes over by a
// three-way merge of every file.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/workcopy/archive.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/map_merge.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

int run_rebase(CommandContext& ctx) {
    auto [wc, lock] = require_working_copy_locked(ctx.cwd);
    const std::int64_t latest = latest_revision(ctx);
    // A change set the server no longer knows stays recorded; a merged or closed one is dropped.
    if (wc.base.change_set && change_set_fate(ctx, *wc.base.change_set) == ChangeSetFate::finished) {
        wc.base.change_set.reset();
    }
    if (latest == wc.base.revision) {
        write_base_info(wc);
        if (ctx.output == OutputFormat::json) {
            print_json_response(ctx, nlohmann::json{{"revision", core::json_int(latest)},
                                                    {"changed", nlohmann::json::array()},
                                                    {"conflicts", nlohmann::json::array()}});
        } else {
            write_output_line(ctx, fmt::format("already at the latest revision r{}", latest));
        }
        return 0;
    }

    const SpecFileMap base = scan_base_files(wc);
    const SpecFileMap working = scan_root_files(wc);
    const SpecFileMap server = download_revision_archive(ctx, latest);
    const MergeOutcome merged = merge_file_maps(base, working, server, latest);
    const std::int64_t from = wc.base.revision;
    wc.base.revision = latest;
    WorkingCopyChange change{.command = "rebase", .state = wc.base, .base_copy = &server};
    for (const auto& [path, text] : merged.files) {
        const auto local = working.find(path);
        const auto old = base.find(path);
        // A merged text that carries a local edit exists nowhere else: synced before it is used.
        const bool edited = local != working.end() && (old == base.end() || old->second != local->second);
        change.files.push_back({path, text, text && edited});
    }
    // Run as root in another user's working copy, the change is written as that user.
    const OwnerIds owner = act_as_owner_of(wc.root);
    change_working_copy(wc.root, change);

    if (ctx.output == OutputFormat::json) {
        nlohmann::json changed = nlohmann::json::array();
        for (const auto& [path, text] : merged.files) changed.push_back(path);
        print_json_response(ctx, nlohmann::json{{"from", core::json_int(from)},
                                                {"revision", core::json_int(latest)},
                                                {"changed", std::move(changed)},
                                                {"conflicts", merged.conflicts}});
    } else {
        const DetailLine lines[] = {{"rebased", fmt::format("r{} \u2192 r{}", from, latest)},
                                    {"files updated", std::to_string(merged.files.size())}};
        std::string out = render_fields(lines, cell_form(ctx));
        for (const std::string& path : merged.conflicts) out += fmt::format("conflict: {}\n", path);
        write_output(ctx, out);
    }
    return merged.conflicts.empty() ? 0 : 3;
}

int run_rebase_command(CommandContext& ctx, const Matches&) {
    return run_rebase(ctx);
}

}  // namespace cv::commands
