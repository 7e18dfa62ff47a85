// `agents`, `agents summary` and `agents pipelines`: their grammar, the reading of their record from
// the parse result, and their run; what they print is in views/fleet/listings.
#include "cv-commands/cmds/fleet/agents.hpp"

#include <fmt/format.h>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/views/fleet/listings.hpp"

namespace cv::commands {

namespace {

// Answers questions about many agents at once: a filtered listing, counts grouped by chosen keys,
// or a table of pipelines. agents_args_from_matches sets the optional `command` only for a
// subcommand, and run_agents goes by it to choose between run_summary, run_pipelines and the plain
// listing. Each of the three checks the selector first, then turns its options into one query
// path. No agent is resolved beforehand; the filters go to the server as text. The option ids in
// the grammar and in the reader have to stay the same.
constexpr std::string_view kPipelineKinds[] = {"vector", "telegraf", "logstash"};

// Returns nothing for an empty list, so that "no filter" stays distinct from an empty text. A
// comma goes in only before the second and later names, so there is none at either end.
std::optional<std::string> joined_kinds(const std::vector<AgentKind>& kinds) {
    if (kinds.empty()) return std::nullopt;
    std::string out;
    for (const AgentKind kind : kinds) {
        if (!out.empty()) out += ',';
        out += enum_name(kind);
    }
    return out;
}

int run_summary(CommandContext& ctx, const AgentsSummary& summary) {
    // Comes before the request, so a selector that the check refuses costs no round trip.
    check_selector(summary.selector);
    // Joins the keys in the order given: `--by kind,health` and `--by kind --by health` both send
    // "kind,health". The list itself is also handed to the printer.
    std::string group_by;
    for (const auto& key : summary.by) {
        if (!group_by.empty()) group_by += ',';
        group_by += key;
    }
    std::optional<std::string> kind;
    if (summary.kind) kind = std::string(enum_name(*summary.kind));
    const std::string path = path_with_query(
        "/api/v1/agents/summary", {{"group_by", group_by}, {"selector", summary.selector}, {"kind", kind}});
    const RecordDoc reply = api_get_record(*ctx.api, path);
    print_agents_summary(ctx, reply.root(), summary.by);
    return 0;
}

int run_pipelines(CommandContext& ctx, const AgentsPipelines& p) {
    check_selector(p.selector);
    // The numbers are turned into text here; their ranges were already set in the grammar.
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

}  // namespace

void agents_args_augment(CommandSpec& cmd) {
    // Keeps options of the plain listing from being combined with a subcommand. That is why
    // summary and pipelines declare a --selector and --kind of their own.
    cmd.args_conflict_with_subcommands = true;
    cmd.args.push_back(make_option("selector", "selector", "SELECTOR", ""));
    ArgSpec kind = repeated(
        with_values(make_option("kind", "kind", "KIND",
                                "One or more kinds, comma-separated (as --health, --sync and --version)"),
                    enum_values<AgentKind>()));
    // Lets one option carry several kinds: `--kind vector,telegraf` arrives as two values, the
    // same as giving the option twice.
    kind.delimiter = ',';
    cmd.args.push_back(std::move(kind));
    // Unlike --kind, this and the other text filters have no delimiter here; a list such as `a,b`
    // stays one string and is sent whole.
    cmd.args.push_back(make_option("health", "health", "HEALTH", ""));
    cmd.args.push_back(make_option("sync", "sync", "SYNC", ""));
    cmd.args.push_back(
        make_option("sync_reason", "sync-reason", "SYNC_REASON",
                    "Reasons of out_of_sync (reload_failed, watcher_stalled, ambiguous_address, "
                    "restart_required, upgrade_failed)"));
    cmd.args.push_back(make_option("version", "version", "VERSION", ""));
    ArgSpec sort =
        make_option("sort", "sort", "SORT",
                    "Order: external_id, host_name, kind, health, sync, version, applied_revision or "
                    "last_seen_at; a leading '-' descends");
    // A descending order such as `-last_seen_at` begins with a hyphen and would otherwise be taken
    // for an option.
    sort.allow_hyphen_values = true;
    cmd.args.push_back(std::move(sort));

    CommandSpec summary = make_command("summary", about_of(kAgentsCommands, "summary"));
    // Required and split at commas, since a summary needs at least one key to group by.
    ArgSpec by = repeated(make_option("by", "by", "BY", ""));
    by.delimiter = ',';
    by.required = true;
    summary.args.push_back(std::move(by));
    summary.args.push_back(make_option("selector", "selector", "SELECTOR", ""));
    summary.args.push_back(with_values(make_option("kind", "kind", "KIND", ""), enum_values<AgentKind>()));
    cmd.subs.push_back(std::move(summary));

    CommandSpec pipelines = make_command("pipelines", about_of(kAgentsCommands, "pipelines"));
    ArgSpec measure =
        with_values(make_option("measure", "measure", "MEASURE", ""), accepted_values(kPipelineMeasures));
    // Starts from errors, where the pipeline view of a single agent starts from "received".
    measure.default_value = "errors";
    pipelines.args.push_back(std::move(measure));
    // From 5 minutes to 1440, which is a full day, with one hour as the default.
    pipelines.args.push_back(with_default(
        int_option("minutes", "minutes", "MINUTES", "", ValueKind::u32, IntRange{5, 1440}), "60"));
    // Accepts only the three names of kPipelineKinds, not every AgentKind, so the value stays text
    // and is passed on without conversion.
    pipelines.args.push_back(
        with_values(make_option("kind", "kind", "KIND", ""), accepted_values(kPipelineKinds)));
    pipelines.args.push_back(make_option("selector", "selector", "SELECTOR", ""));
    pipelines.args.push_back(
        with_default(int_option("limit", "limit", "LIMIT", "", ValueKind::u32, IntRange{1, 100}), "20"));
    cmd.subs.push_back(std::move(pipelines));
}

AgentsArgs agents_args_from_matches(const Matches& m) {
    AgentsArgs args;
    const std::string_view sub = subcommand_at(m, 1);
    if (sub == "summary") {
        AgentsSummary s;
        s.by = m.get_all("by");
        // Repeats the grammar's demand in the reader, so run_summary can count on a non-empty
        // list.
        if (s.by.empty()) throw missing_argument_error("by");
        s.selector = m.get("selector");
        if (auto kind = m.get("kind")) s.kind = enum_value<AgentKind>(*kind, "kind");
        // Returning from here leaves filter and sort at their defaults; run_agents does not look
        // at them once `command` is set.
        args.command = std::move(s);
        return args;
    }
    if (sub == "pipelines") {
        AgentsPipelines p;
        p.measure = required_value(m, "measure");
        p.minutes = required_integer<std::uint32_t>(m, "minutes");
        p.kind = m.get("kind");
        p.selector = m.get("selector");
        p.limit = required_integer<std::uint32_t>(m, "limit");
        args.command = std::move(p);
        return args;
    }
    // An empty name means the plain listing, so only a name that is present but not handled above
    // is an error.
    if (!sub.empty()) throw unknown_subcommand_error(sub);
    args.filter.selector = m.get("selector");
    for (const auto& kind : m.get_all("kind"))
        args.filter.kind.push_back(enum_value<AgentKind>(kind, "kind"));
    args.filter.health = m.get("health");
    args.filter.sync = m.get("sync");
    args.filter.sync_reason = m.get("sync_reason");
    args.filter.version = m.get("version");
    args.sort = m.get("sort");
    return args;
}

int run_agents(CommandContext& ctx, AgentsArgs args) {
    if (args.command) {
        // std::get_if wants a pointer to the variant, hence the address of the optional's content.
        if (const auto* summary = std::get_if<AgentsSummary>(&*args.command))
            return run_summary(ctx, *summary);
        // Pipelines is what remains; a third subcommand would need its own test before this
        // std::get, which would otherwise throw.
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
    // Receives the path and the table description instead of a reply, so the fetching is left to
    // print_listing.
    print_listing(ctx, path, agent_list_table());
    return 0;
}

// Reads all options before anything is sent, so a bad kind or an unknown subcommand fails without
// a request.
int run_agents(CommandContext& ctx, const Matches& matches) {
    return run_agents(ctx, agents_args_from_matches(matches));
}

}  // namespace cv::commands
