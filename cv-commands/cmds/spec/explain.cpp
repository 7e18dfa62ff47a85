// `explain`: where the value of an instance or option of a host's agent configuration comes from.
#include <nlohmann/json.hpp>

#include "cv-commands/base/enums.hpp"
#include "cv-commands/cmds/spec/preview.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/views/spec/preview.hpp"

namespace cv::commands {

// Asks the server where one key of a host's agent configuration gets its value and prints the
// reply. The parsed arguments become a request body in steps: the working copy's overlay first,
// then the target agent and the key. Finding the target takes a request of its own, so a host
// whose agent kind can't be settled fails before the explain request is sent.
void explain_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(make_positional("host", "HOST", "", true));
    cmd.args.push_back(make_positional(
        "key", "KEY", "Instance key, optionally with an option path: inputs.cpu.options.percpu", true));
    cmd.args.push_back(agent_kind_option(""));
    cmd.args.push_back(make_flag("base", "base", "Explain the base alone, without the overlay"));
}

ExplainArgs explain_args_from_matches(const Matches& matches) {
    ExplainArgs args;
    args.host = required_value(matches, "host");
    args.key = required_value(matches, "key");
    // Left empty without --kind, which makes `resolve_preview_target` take the kind from the
    // host's own agents.
    if (auto kind = matches.get("kind")) args.kind = parse_enum<AgentKind>(*kind);
    args.base = matches.flag("base");
    return args;
}

int run_explain(CommandContext& ctx, const ExplainArgs& args) {
    nlohmann::json body = preview_overlay(ctx, args.base);
    // No version is passed, so a single agent of the kind is named by its id.
    body["target"] = resolve_preview_target(ctx, args.host, args.kind, std::nullopt);
    body["path"] = args.key;
    const RecordDoc reply = post_preview(ctx, "/api/v1/preview/explain", body);
    print_explain(ctx, reply.root());
    return 0;
}

int run_explain_command(CommandContext& ctx, const Matches& matches) {
    return run_explain(ctx, explain_args_from_matches(matches));
}

}  // namespace cv::commands
