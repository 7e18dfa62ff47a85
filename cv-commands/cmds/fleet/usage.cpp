// `usage list` and `usage show`: grammar, reader and handler.
#include "cv-commands/cmds/fleet/usage.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/fleet/usage.hpp"

namespace cv::commands {

// `list` takes no arguments and `show` one required host. The names and the "host" id must match
// what usage_command_from_matches compares and reads.
void usage_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kUsageCommands, "list")));
    CommandSpec show = make_command("show", about_of(kUsageCommands, "show"));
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

// Reads the member through `runner`, so an agent with a null usage counts as not reporting.
bool reports_usage(const Record& agent) {
    return !agent["runner"]["usage"].is_null();
}

// The agents of a listing's `items` whose runner reports a usage (present, not null), as an array:
// the items themselves when every one does, else a document of copies (parsed into `kept`).
Record usage_agents(const Record& items, RecordDoc& kept) {
    // Starts false for anything but an array, so that such `items` are replaced by a parsed array
    // instead of being returned as they are.
    bool all = items.is_array();
    std::string copies = "[";
    for (const Record agent : items.elements()) {
        // Copies are gathered from the first agent on, because a later one may turn out to lack a
        // usage. With agents A, B and C where B has none, the text grows from "[A" to "[A,C" and
        // is closed after the loop.
        if (!reports_usage(agent)) {
            all = false;
            continue;
        }
        // A size above 1 means that an agent already follows the opening bracket, so a comma is
        // due.
        if (copies.size() > 1) copies += ',';
        copies += agent.compact_text();
    }
    if (all) return items;
    copies += ']';
    return kept.parse(std::move(copies));
}

int run_list(CommandContext& ctx) {
    const std::string path = path_with_query("/api/v1/agents", {{"kind", "corvalith-agent"}});
    const RecordDoc reply = api_get_record(*ctx.api, path);
    // Only one page is fetched, so the user is told when the listing has more agents than are
    // shown.
    warn_if_more_pages(ctx, path, reply.root());
    // Declared here rather than in usage_agents so that the parsed copies last through both the
    // printing and the exit code check.
    RecordDoc kept;
    const Record collecting = usage_agents(reply.root()["items"], kept);
    print_usage_list(ctx, collecting);
    // Exit code 3 marks a list that was fetched and printed but contains a usage error.
    return usage_list_has_error(collecting) ? 3 : 0;
}

int run_show(CommandContext& ctx, const usage_cmd::Show& show) {
    check_host_argument(show.host);
    const RecordDoc agent_doc = api_get_record(*ctx.api, "/api/v1/agents/" + encode_path_segment(show.host));
    const Record agent = agent_doc.root();
    const auto id = agent["id"].string();
    // The argument may be a host name or an agent id, while the config request below is made with
    // the id from the record. An absent or empty id would give a path without an agent, so it
    // stops here.
    if (!id || id->empty()) throw Error(fmt::format("the agent record for {} has no id", show.host));
    const RecordDoc config =
        api_get_record(*ctx.api, fmt::format("/api/v1/agents/{}/config", encode_path_segment(*id)));
    // The configuration is a document of its own, read as one.
    nlohmann::json collects = nullptr;
    // `content` is a string that itself holds JSON, hence the second parse. If it is absent or
    // does not parse, `collects` stays null and the detail is still printed.
    if (const auto content = config.root()["content"].string()) {
        if (auto document = try_json_from_slice(*content)) collects = json_member(*document, "usage");
    }
    // Doubled braces are literal ones in fmt. The inserted values are already JSON text, so the
    // template puts no quotes around them; a host web1 with no configured usage starts as
    // {"collects":null,"health":...
    const std::string detail =
        fmt::format(R"({{"collects":{},"health":{},"host":{}}})", json_compact_text(collects),
                    agent["runner"]["usage"].compact_text(), agent["host_name"].compact_text());
    RecordDoc detail_doc;
    print_usage_detail(ctx, detail_doc.parse(detail));
    return 0;
}

}  // namespace

int run_usage(CommandContext& ctx, UsageCommand command) {
    // Show is the only alternative with data to pass on; whatever else the variant holds runs the
    // list.
    if (const auto* show = std::get_if<usage_cmd::Show>(&command)) return run_show(ctx, *show);
    return run_list(ctx);
}

int run_usage(CommandContext& ctx, const Matches& matches) {
    return run_usage(ctx, usage_command_from_matches(matches));
}

}  // namespace cv::commands
