// `runner list`, `runner show`, `runner drain` and `runner resume`.
#include "cv-commands/cmds/suite/runner.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/pages.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-commands/views/suite/runner.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/selector.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// Serves both as the kind filter of the list query and as the kind the host lookup asks for, so
// `list` and the commands that take a host work on the same kind of agent.
constexpr std::string_view kRunnerKind = "corvalith-agent";

// The common shape of `show`, `drain` and `resume`. The positional's id "host" has to stay equal
// to the name that runner_command_from_matches hands to required_value.
CommandSpec host_command(std::string name, std::string about) {
    CommandSpec c = make_command(std::move(name), std::move(about));
    c.args.push_back(make_positional("host", "HOST", "", true));
    return c;
}

}  // namespace

void runner_command_augment(CommandSpec& cmd) {
    CommandSpec list = make_command("list", about_of(kRunnerCommands, "list"));
    list.args.push_back(make_option("selector", "selector", "SELECTOR", "Label selector, short form"));
    list.args.push_back(
        make_option("group", "group", "KEY",
                    "Group by this label key (a pool): a first column with its value, sorted by it"));
    cmd.subs.push_back(std::move(list));
    cmd.subs.push_back(host_command("show", about_of(kRunnerCommands, "show")));
    CommandSpec drain = host_command("drain", about_of(kRunnerCommands, "drain"));
    // Optional, and the reason `drain` is built in a variable of its own: the option has to be
    // added before the command is moved into the list.
    drain.args.push_back(
        make_option("reason", "reason", "REASON",
                    "Shown on the runner and in the wait reason of the cases that wait for it"));
    cmd.subs.push_back(std::move(drain));
    cmd.subs.push_back(host_command("resume", about_of(kRunnerCommands, "resume")));
}

RunnerCommand runner_command_from_matches(const Matches& matches) {
    // Level 1 is the name below `runner`; an empty name means that none was given.
    const std::string_view name = subcommand_at(matches, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "list") return runner_cmd::List{matches.get("selector"), matches.get("group")};
    if (name == "show") return runner_cmd::Show{required_value(matches, "host")};
    if (name == "drain") return runner_cmd::Drain{required_value(matches, "host"), matches.get("reason")};
    if (name == "resume") return runner_cmd::Resume{required_value(matches, "host")};
    // A subcommand added to the grammar above but not to this chain ends here.
    throw unknown_subcommand_error(name);
}

std::string runner_agent_path(const Record& agent, std::string_view host) {
    // The id comes from the server: it goes into the path as one encoded segment, never as it is.
    const std::string message = fmt::format("host {} has a {} agent without an id", host, kRunnerKind);
    return "/api/v1/agents/" + id_segment(agent["id"].to_json(), ReadId{message});
}

RecordDoc find_runner(const CommandContext& ctx, std::string_view host) {
    // The lookup finds the agent by host and kind, and its id then addresses the GET of the full
    // record. Drain and resume come through here too, so a host that cannot be resolved fails
    // before they change anything.
    const HostAgent found = resolve_host_agent_record(ctx, host, kRunnerKind);
    return api_get_record(*ctx.api, runner_agent_path(found.agent, host));
}

// The runner table of every page of the listing, its rows sorted once all pages are read; in json
// mode the listing as one reply.
void print_runner_listing(const CommandContext& ctx, std::string_view path,
                          const std::optional<std::string>& group) {
    // Grouping plays no part in json mode. The kind and selector filters still hold, because they
    // are in the path.
    if (ctx.output == OutputFormat::json) {
        print_listing(ctx, path, ListingTable{});
        return;
    }
    // Rows are kept across pages because sorting page by page would leave each page in order but
    // not the whole table.
    std::vector<std::pair<std::string, TableRow>> pairs;
    for_each_page(*ctx.api, path, {}, [&](const Record& page) {
        for (const Record agent : page["items"].elements()) pairs.push_back(runner_row(agent, group));
    });
    write_output(ctx, runner_rows_table(std::move(pairs), group, cell_form(ctx)));
}

int run_runner(CommandContext& ctx, RunnerCommand command) {
    if (const auto* list = std::get_if<runner_cmd::List>(&command)) {
        // The parsed selector is not kept: the call is a check before the request, and the query
        // gets the text as it was typed.
        if (list->selector) parse_selector_arg(*list->selector);
        // The group key is not part of the query, so this is where it gets checked; only the rows
        // and the table use it.
        if (list->group && !core::is_label_key(*list->group)) throw group_key_error(*list->group);
        const std::string path = path_with_query(
            "/api/v1/agents", {{"kind", std::string(kRunnerKind)}, {"selector", list->selector}});
        print_runner_listing(ctx, path, list->group);
        return 0;
    }
    if (const auto* show = std::get_if<runner_cmd::Show>(&command)) {
        const RecordDoc agent = find_runner(ctx, show->host);
        print_view(ctx, agent.root(), [&] { return render_runner(agent.root(), cell_form(ctx)); });
        return 0;
    }
    if (const auto* drain = std::get_if<runner_cmd::Drain>(&command)) {
        // The temporary record lives until the end of this full expression, long enough for the
        // path to be built from its id.
        const std::string path =
            runner_agent_path(find_runner(ctx, drain->host).root(), drain->host) + "/drain";
        json body = json::object();
        body["reason"] = core::text_or_null(drain->reason);
        const RecordDoc reply =
            send_record(*ctx.api, request_json_body(request_new(HttpMethod::POST, path), body));
        print_runner_drained(ctx, reply.root(), drain->host);
        return 0;
    }
    // The other three alternatives have returned by now. A new alternative of RunnerCommand
    // without a branch above would make this std::get throw std::bad_variant_access.
    const auto& resume = std::get<runner_cmd::Resume>(command);
    // Resuming deletes the same "/drain" path that draining posts to.
    api_delete(*ctx.api, runner_agent_path(find_runner(ctx, resume.host).root(), resume.host) + "/drain");
    const std::string message = "resumed runner " + resume.host;
    print_outcome(ctx, json{{"message", message}, {"ok", true}}, message);
    return 0;
}

int run_runner(CommandContext& ctx, const Matches& matches) {
    return run_runner(ctx, runner_command_from_matches(matches));
}

}  // namespace cv::commands
