// `rebase`: move the working copy to the latest revision, carrying the local changes over by a
// three-way merge of every file.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/archive.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/map_merge.hpp"
#include "cv-commands/workcopy/recovery.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

namespace {

// Whether the server says the change set is merged or closed.
bool finished_on_server(const CommandContext& ctx, const std::optional<ChangeSetRef>& ref) {
    return ref && change_set_fate(ctx, *ref) == ChangeSetFate::finished;
}

}  // namespace

int run_rebase(CommandContext& ctx) {
    const LostTextsFetcher lost_texts = lost_texts_from_server(ctx);
    for (int starts = 0;;) {
        // What the server has is asked and downloaded first: the working copy is locked only to be
        // changed.
        const WorkingCopy seen = require_working_copy(ctx.cwd, Settle::to_write);
        const std::int64_t latest = latest_revision(ctx);
        const bool finished = finished_on_server(ctx, seen.base.change_set);
        std::optional<SpecFileMap> server;
        if (latest != seen.base.revision) server = download_revision_archive(ctx, latest);

        LockedWorkingCopy locked = require_working_copy_locked(ctx.cwd, "rebase");
        WorkingCopy& wc = locked.wc;
        // Another run that changed the working copy meanwhile (a pull of a newer revision) makes
        // what was asked and downloaded out of date: moving to it could take the working copy back.
        // The rebase starts over from the working copy as it is now.
        if (changed_meanwhile(seen, wc)) {
            start_over_once(starts, wc);
            continue;
        }
        // A change set the server no longer knows stays recorded; a merged or closed one is dropped.
        if (finished) wc.base.change_set.reset();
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
        const MergeOutcome merged = merge_file_maps(base, working, *server, latest);
        const std::int64_t from = wc.base.revision;
        wc.base.revision = latest;
        WorkingCopyChange change{.command = "rebase", .state = wc.base, .base_copy = &*server};
        // Only the working files as they were merged are replaced: one edited since stops the rebase.
        change.seen = &working;
        change.conflicts = merged.conflicts;
        change.texts_revision = latest;
        change.base_revision = from;
        for (const auto& [path, text] : merged.files) change.files.push_back({path, text});
        change_working_copy(wc, change);

        if (ctx.output == OutputFormat::json) {
            nlohmann::json changed = nlohmann::json::array();
            for (const auto& [path, text] : merged.files) changed.push_back(path);
            print_json_response(ctx, nlohmann::json{{"from", core::json_int(from)},
                                                    {"revision", core::json_int(latest)},
                                                    {"changed", std::move(changed)},
                                                    {"conflicts", merged.conflicts}});
        } else {
            const CellForm form = cell_form(ctx);
            const DetailLine lines[] = {
                {"rebased", fmt::format("r{} {} r{}", from, arrow_text(form), latest)},
                {"files updated", std::to_string(merged.files.size())}};
            std::string out = render_fields(lines, form);
            for (const std::string& path : merged.conflicts) out += fmt::format("conflict: {}\n", path);
            write_output(ctx, out);
        }
        return merged.conflicts.empty() ? 0 : 3;
    }
}

int run_rebase_command(CommandContext& ctx, const Matches&) {
    grow_heap_for_working_copy();
    return run_rebase(ctx);
}

}  // namespace cv::commands
