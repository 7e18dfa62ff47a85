// `usage list` and `usage show`: grammar, reader and handler.
#include "cv-commands/cmds/fleet/usage.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cli/grammar_read.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/output/view_rows.hpp"
#include "cv-commands/views/catalog.hpp"

namespace cv::commands {

void usage_command_augment(CommandSpec& cmd) {
    CommandSpec list;
    list.name = "list";
    list.about = "Hosts that collect software usage, with their last collection";
    cmd.subs.push_back(std::move(list));
    CommandSpec show;
    show.name = "show";
    show.about = "What a host is configured to collect, and how collection is going";
    show.args.push_back(make_positional("host", "HOST", "Host name or agent id", true));
    cmd.subs.push_back(std::move(show));
}

UsageCommand usage_command_from_matches(const Matches& matches) {
    const std::string_view name = subcommand_at(matches, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "list") return usage_cmd::List{};
    if (name == "show") return usage_cmd::Show{required_value(matches, "host")};
    throw unknown_subcommand_error(name);
}

namespace {

using nlohmann::json;

// The usage report of an agent record: its runner.usage, null when absent.
const json& usage_report(const json& agent) {
    return json_member(json_member(agent, "runner"), "usage");
}

int run_list(CommandContext& ctx) {
    const std::string path = path_with_query("/api/v1/agents", {{"kind", "corvalith-agent"}});
    const json reply = api_get(*ctx.api, path);
    warn_if_more_pages(ctx, path, reply);
    const json collecting = agent_usage_rows(json_member(reply, "items"));
    print_usage_list(ctx, collecting);
    return usage_list_has_error(collecting) ? 3 : 0;
}

int run_show(CommandContext& ctx, const usage_cmd::Show& show) {
    check_host_argument(show.host);
    const json agent = api_get(*ctx.api, "/api/v1/agents/" + encode_path_segment(show.host));
    const std::string* id = json_string_member(agent, "id");
    if (id == nullptr || id->empty())
        throw Error(fmt::format("the agent record for {} has no id", show.host));
    const json config = api_get(*ctx.api, fmt::format("/api/v1/agents/{}/config", encode_path_segment(*id)));
    json collects = nullptr;
    if (const std::string* content = json_string_member(config, "content")) {
        if (auto document = try_json_from_slice(*content)) collects = json_member(*document, "usage");
    }
    json detail = json::object();
    detail["collects"] = std::move(collects);
    detail["health"] = usage_report(agent);
    detail["host"] = json_member(agent, "host_name");
    print_usage_detail(ctx, detail);
    return 0;
}

}  // namespace

int run_usage(CommandContext& ctx, UsageCommand command) {
    if (const auto* show = std::get_if<usage_cmd::Show>(&command)) return run_show(ctx, *show);
    return run_list(ctx);
}

int run_usage(CommandContext& ctx, const Matches& matches) {
    return run_usage(ctx, usage_command_from_matches(matches));
}

}  // namespace cv::commands
