// `impact`: the agents the working copy's changes would reach and the approvals they would need.
#include <nlohmann/json.hpp>

#include "cv-commands/cmds/spec/preview.hpp"
#include "cv-commands/views/spec/preview.hpp"

namespace cv::commands {

// Sends the working copy's changes to the server's impact preview, optionally grouped, and prints
// the agents and approvals in the reply. The overlay is always taken with the changes, and outside
// a working copy the body starts as an empty object.
void impact_args_augment(CommandSpec& cmd) {
    ArgSpec by = make_option("by", "by", "BY", "Group by these keys, e.g. owner,stage,version");
    by.action = ArgAction::append;
    by.delimiter = ',';
    cmd.args.push_back(std::move(by));
}

ImpactArgs impact_args_from_matches(const Matches& matches) {
    return {matches.get_all("by")};
}

int run_impact(CommandContext& ctx, const ImpactArgs& args) {
    nlohmann::json body = preview_overlay(ctx, false);
    if (!args.by.empty()) {
        std::string group_by;
        // The separator goes in only once there is text before it: `owner` and `stage` become
        // "owner,stage". With no keys, `group_by` is left out of the body altogether.
        for (const std::string& key : args.by) group_by += (group_by.empty() ? "" : ",") + key;
        body["group_by"] = group_by;
    }
    const RecordDoc reply = post_preview(ctx, "/api/v1/preview/impact", body);
    print_impact(ctx, reply.root(), args.by);
    return 0;
}

int run_impact_command(CommandContext& ctx, const Matches& matches) {
    return run_impact(ctx, impact_args_from_matches(matches));
}

}  // namespace cv::commands
