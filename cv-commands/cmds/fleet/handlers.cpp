// `agents`, `hosts`, `host` and `placements`: their handlers and requests; what they print is in
// views/fleet/listings.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/fleet/commands.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/fleet/listings.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// Builds the value of the `kind` query parameter: kinds named a and b come out as "a,b". An empty
// list gives nullopt rather than an empty string, which keeps "no kind filter" distinct from a
// filter with an empty value.
std::optional<std::string> joined_kinds(const std::vector<AgentKind>& kinds) {
    if (kinds.empty()) return std::nullopt;
    std::string out;
    for (const AgentKind kind : kinds) {
        if (!out.empty()) out += ',';
        out += enum_name(kind);
    }
    return out;
}

// Parses the selector so that a malformed one is rejected before a request goes out. The parsed
// result is dropped, and the handlers send the text as it was typed. An absent selector passes.
void check_selector(const std::optional<std::string>& selector) {
    if (selector) parse_selector_arg(*selector);
}

int run_summary(CommandContext& ctx, const AgentsSummary& summary) {
    check_selector(summary.selector);
    // Keys are joined in the order given, so a `by` of a and b gives "a,b". The same list goes to
    // the printer below, which keeps the requested grouping and the printed one in step.
    std::string group_by;
    for (const auto& key : summary.by) {
        if (!group_by.empty()) group_by += ',';
        group_by += key;
    }
    std::optional<std::string> kind;
    // Stays nullopt when no kind was chosen; otherwise the name is copied into a string, the type
    // the query entry takes.
    if (summary.kind) kind = std::string(enum_name(*summary.kind));
    const std::string path = path_with_query(
        "/api/v1/agents/summary", {{"group_by", group_by}, {"selector", summary.selector}, {"kind", kind}});
    const RecordDoc reply = api_get_record(*ctx.api, path);
    print_agents_summary(ctx, reply.root(), summary.by);
    return 0;
}

int run_pipelines(CommandContext& ctx, const AgentsPipelines& p) {
    // Of the parameters below, `minutes` and `limit` are plain numbers that have a value on each
    // call, so they are turned into text and sent each time.
    check_selector(p.selector);
    const std::string path =
        path_with_query("/api/v1/agents/pipelines", {{"measure", p.measure},
                                                     {"minutes", std::to_string(p.minutes)},
                                                     {"kind", p.kind},
                                                     {"selector", p.selector},
                                                     {"limit", std::to_string(p.limit)}});
    const RecordDoc reply = api_get_record(*ctx.api, path);
    print_agents_pipelines(ctx, reply.root());
    return 0;
}

// The `manual_labels` object of `host label`: KEY=VALUE sets (split at the first "="), KEY- removes;
// a later item for a key replaces an earlier one.
json manual_labels(const std::vector<std::string>& items) {
    json labels = json::object();
    for (const auto& item : items) {
        // The "=" test has to come first, so that a value may end in a dash: `env=a-` sets env to
        // "a-", while `env-` has no "=" and removes env. `a=b=c` sets a to "b=c", and `env=` sets
        // an empty string, which is not a removal.
        if (const auto eq = item.find('='); eq != std::string::npos) {
            labels[item.substr(0, eq)] = item.substr(eq + 1);
        } else if (!item.empty() && item.back() == '-') {
            // A removal travels as a JSON null under the key without its dash. The key must be
            // present in the object, since an absent key would not mention the label at all.
            labels[item.substr(0, item.size() - 1)] = nullptr;
        } else {
            throw UsageError("expected KEY=VALUE or KEY-, got " + cv::quoted(item));
        }
    }
    return labels;
}

}  // namespace

// ---- agents ----

int run_agents(CommandContext& ctx, AgentsArgs args) {
    // A subcommand takes over completely, and the filter and sort of the plain listing are then
    // not read. The std::get below throws std::bad_variant_access for any alternative but
    // AgentsPipelines, so a further subcommand needs its own branch before it.
    if (args.command) {
        if (const auto* summary = std::get_if<AgentsSummary>(&*args.command))
            return run_summary(ctx, *summary);
        return run_pipelines(ctx, std::get<AgentsPipelines>(*args.command));
    }
    const AgentFilter& f = args.filter;
    check_selector(f.selector);
    const std::string path = path_with_query("/api/v1/agents", {{"selector", f.selector},
                                                                {"kind", joined_kinds(f.kind)},
                                                                {"health", f.health},
                                                                {"sync", f.sync},
                                                                {"sync_reason", f.sync_reason},
                                                                {"version", f.version},
                                                                {"sort", args.sort}});
    // print_listing receives the path, not a reply, so this handler makes no request of its own,
    // unlike the two subcommands above.
    print_listing(ctx, path, agent_list_table());
    return 0;
}

int run_agents(CommandContext& ctx, const Matches& matches) {
    return run_agents(ctx, agents_args_from_matches(matches));
}

// ---- hosts ----

int run_hosts(CommandContext& ctx, HostsArgs args) {
    check_selector(args.selector);
    const std::string path = path_with_query(
        "/api/v1/hosts", {{"selector", args.selector}, {"kind", args.kind}, {"sort", args.sort}});
    print_listing(ctx, path, host_list_table());
    return 0;
}

int run_hosts(CommandContext& ctx, const Matches& matches) {
    return run_hosts(ctx, hosts_args_from_matches(matches));
}

// ---- host ----

int run_host(CommandContext& ctx, HostCommand command) {
    using namespace host_cmd;
    if (auto* show = std::get_if<Show>(&command)) {
        // Both documents are fetched before anything is printed, because each output form below
        // needs the host and its files together.
        const RecordDoc host = api_get_record(*ctx.api, host_api_path(show->host));
        const RecordDoc files = api_get_record(
            *ctx.api, path_with_query("/api/v1/spec/revisions/latest/files", {{"matches_host", show->host}}));
        if (ctx.output == OutputFormat::json) {
            // JSON output has to be one document, so the two replies become members of a single
            // object instead of being printed one after the other.
            json both = json::object();
            both["files"] = files.root().to_json();
            both["host"] = host.root().to_json();
            print_json_response(ctx, both);
        } else {
            print_host_detail(ctx, host.root(), files.root());
        }
        return 0;
    }
    if (auto* label = std::get_if<Label>(&command)) {
        const std::string path = host_api_path(label->host);
        json body = json::object();
        // An item in neither form throws here, before the PATCH is sent, so one bad label keeps
        // the whole batch from being applied.
        body["manual_labels"] = manual_labels(label->labels);
        const RecordDoc reply = send_body_record(ctx, HttpMethod::PATCH, path, body);
        print_host_labels(ctx, reply.root());
        return 0;
    }
    if (auto* forget = std::get_if<Forget>(&command)) {
        api_delete(*ctx.api, host_api_path(forget->host));
        return print_ok_message(ctx, "forgot host " + forget->host);
    }
    if (auto* owner = std::get_if<Owner>(&command)) {
        json body = json::object();
        // `none` wins over a team, and a missing team gives null as well. Both arms are wrapped in
        // json because the conditional operator needs a common type for them.
        body["owner"] = owner->none || !owner->team ? json(nullptr) : json(*owner->team);
        body["selector"] = owner->selector;
        const RecordDoc reply = send_body_record(ctx, HttpMethod::POST, "/api/v1/hosts/owner", body);
        print_owner_changed(ctx, reply.root());
        return 0;
    }
    // Show, Label, Forget and Owner have all returned by now. A new alternative of HostCommand
    // without a branch above would make this std::get throw std::bad_variant_access.
    const auto& availability = std::get<SetAvailability>(command);
    const std::string path = host_api_path(availability.host);
    json body = json::object();
    body["availability"] = availability.availability;
    const RecordDoc reply = send_body_record(ctx, HttpMethod::PATCH, path, body);
    print_host_availability(ctx, reply.root());
    return 0;
}

int run_host(CommandContext& ctx, const Matches& matches) {
    return run_host(ctx, host_command_from_matches(matches));
}

// ---- placements ----

int run_placements(CommandContext& ctx, const Matches&) {
    const RecordDoc reply = api_get_record(*ctx.api, "/api/v1/placements");
    print_placements(ctx, reply.root());
    return 0;
}

// ---- shared texts ----

int print_ok_message(const CommandContext& ctx, std::string_view message) {
    // Gives the confirmation in the selected output form: an object with `message` and `ok`, or
    // one line of text. The constant 0 lets a handler return this call directly as its exit code,
    // as the forget branch does.
    if (ctx.output == OutputFormat::json) {
        json object = json::object();
        object["message"] = message;
        object["ok"] = true;
        print_json_response(ctx, object);
    } else {
        write_output_line(ctx, cell_text(message, cell_form(ctx)));  // may carry the agent's kind
    }
    return 0;
}

}  // namespace cv::commands
