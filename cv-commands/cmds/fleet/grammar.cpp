// The grammars of `agents`, `agent`, `hosts` and `host`, and the readers of their matches.
#include <cstdlib>
#include <utility>

#include "cv-commands/cmds/fleet/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-core/token.hpp"

namespace cv::commands {

namespace {

// The defaults set below, "errors" for `agents pipelines` and "received" for `agent pipeline`,
// must stay in this list, or leaving out --measure would yield a value the option itself does not
// accept.
constexpr std::string_view kMeasures[] = {"received",      "sent",         "discarded",  "errors",
                                          "buffer_events", "buffer_bytes", "utilization"};
constexpr std::string_view kWhich[] = {"applied", "served", "desired"};
constexpr std::string_view kPipelineKinds[] = {"vector", "telegraf", "logstash"};
constexpr std::string_view kAvailability[] = {"always_on", "intermittent"};

// Copies the views into owned strings, the form in which an ArgSpec holds its accepted values.
std::vector<std::string> texts(std::span<const std::string_view> names) {
    return {names.begin(), names.end()};
}

ArgSpec host_positional() {
    return make_positional("host", "HOST", "", true);
}

// HOST is pushed first, so it comes before any positional a subcommand adds later, as in `action
// HOST ACTION DATA`. agent_ref_from_matches looks both values up by the ids "host" and "kind" used
// here.
void agent_ref_augment(CommandSpec& cmd) {
    cmd.args.push_back(host_positional());
    cmd.args.push_back(
        with_values(make_option("kind", "kind", "KIND", "Agent kind (default: the host's only agent)"),
                    enum_values<AgentKind>()));
}

// Returns the spec by value so that the caller can still add arguments; it becomes part of the
// grammar only when pushed into `subs`.
CommandSpec agent_sub(std::string name, std::string about) {
    CommandSpec c = make_command(std::move(name), std::move(about));
    agent_ref_augment(c);
    return c;
}

// These three take HOST without --kind, since the bundles belong to the Elastic Agent on that
// host. The help rows are keyed by two words, such as "diagnostics request", while the command
// itself is named "request"; a renamed row must be renamed in the lookup too.
void diagnostics_command_augment(CommandSpec& cmd) {
    cmd.subcommand_required = true;
    CommandSpec request = make_command("request", about_of(kAgentCommands, "diagnostics request"));
    request.args.push_back(host_positional());
    request.args.push_back(make_flag("cpu", "cpu", "Add a CPU profile"));
    cmd.subs.push_back(std::move(request));

    CommandSpec list = make_command("list", about_of(kAgentCommands, "diagnostics list"));
    list.args.push_back(host_positional());
    cmd.subs.push_back(std::move(list));

    CommandSpec download = make_command("download", about_of(kAgentCommands, "diagnostics download"));
    download.args.push_back(host_positional());
    download.args.push_back(make_positional("action", "ACTION", "The request's action id", true));
    ArgSpec out = make_option("out", "out", "OUT", "Output file (default: the bundle's name)");
    out.kind = ValueKind::path;
    download.args.push_back(std::move(out));
    cmd.subs.push_back(std::move(download));
}

// Without --kind the field stays empty, and the choice of agent is left to the lookup of the host.
// The accepted values come from the same enum that enum_value reads, so grammar and reader change
// together.
AgentRef agent_ref_from_matches(const Matches& m) {
    AgentRef ref;
    ref.host = required_value(m, "host");
    if (auto kind = m.get("kind")) ref.kind = enum_value<AgentKind>(*kind, "kind");
    return ref;
}

// Depth 2 is the word after `diagnostics`: in `agent diagnostics list web1`, depth 1 is
// "diagnostics" and depth 2 is "list". The same Matches object serves both levels.
DiagnosticsCommand diagnostics_command_from_matches(const Matches& m) {
    const std::string_view name = subcommand_at(m, 2);
    if (name == "request") return diagnostics_cmd::Request{required_value(m, "host"), m.flag("cpu")};
    if (name == "list") return diagnostics_cmd::List{required_value(m, "host")};
    if (name == "download") {
        return diagnostics_cmd::Download{required_value(m, "host"), required_value(m, "action"),
                                         m.get("out")};
    }
    throw unknown_subcommand_error(name);
}

}  // namespace

// ---- agents ----

void agents_args_augment(CommandSpec& cmd) {
    // The filters below belong to the plain listing. `summary` and `pipelines` declare their own
    // --selector and --kind under the same ids, so a filter typed before a subcommand is refused
    // rather than mixed up with theirs.
    cmd.args_conflict_with_subcommands = true;
    cmd.args.push_back(make_option("selector", "selector", "SELECTOR", ""));
    ArgSpec kind = repeated(
        with_values(make_option("kind", "kind", "KIND",
                                "One or more kinds, comma-separated (as --health, --sync and --version)"),
                    enum_values<AgentKind>()));
    // Splitting applies to --kind alone here; --health, --sync and --version have no delimiter,
    // and their text reaches the filter whole, commas included.
    kind.delimiter = ',';
    cmd.args.push_back(std::move(kind));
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
    // A descending order such as `--sort -kind` starts with a hyphen and would otherwise be taken
    // for an option.
    sort.allow_hyphen_values = true;
    cmd.args.push_back(std::move(sort));

    CommandSpec summary = make_command("summary", about_of(kAgentsCommands, "summary"));
    // Both forms add up: `--by health,sync --by version` gives health, sync, version, in that
    // order.
    ArgSpec by = repeated(make_option("by", "by", "BY", ""));
    by.delimiter = ',';
    by.required = true;
    summary.args.push_back(std::move(by));
    summary.args.push_back(make_option("selector", "selector", "SELECTOR", ""));
    summary.args.push_back(with_values(make_option("kind", "kind", "KIND", ""), enum_values<AgentKind>()));
    cmd.subs.push_back(std::move(summary));

    CommandSpec pipelines = make_command("pipelines", about_of(kAgentsCommands, "pipelines"));
    ArgSpec measure = with_values(make_option("measure", "measure", "MEASURE", ""), texts(kMeasures));
    // The reader asks for this with required_value, so the default is what lets the user leave
    // --measure out. The same holds for --minutes and --limit below.
    measure.default_value = "errors";
    pipelines.args.push_back(std::move(measure));
    // The upper bound of 1440 minutes is one day; `agent pipeline` has its own, shorter bound of
    // 60.
    pipelines.args.push_back(with_default(
        int_option("minutes", "minutes", "MINUTES", "", ValueKind::u32, IntRange{5, 1440}), "60"));
    // Only three kinds have pipelines to rank, so this takes a short list of names and stays text
    // in the record, unlike the AgentKind of `summary`.
    pipelines.args.push_back(with_values(make_option("kind", "kind", "KIND", ""), texts(kPipelineKinds)));
    pipelines.args.push_back(make_option("selector", "selector", "SELECTOR", ""));
    pipelines.args.push_back(
        with_default(int_option("limit", "limit", "LIMIT", "", ValueKind::u32, IntRange{1, 100}), "20"));
    cmd.subs.push_back(std::move(pipelines));
}

// `command` tells the handler which form was chosen: empty means the plain listing, and only then
// are `filter` and `sort` filled. The two subcommands return early and leave those at their
// defaults.
AgentsArgs agents_args_from_matches(const Matches& m) {
    AgentsArgs args;
    const std::string_view sub = subcommand_at(m, 1);
    if (sub == "summary") {
        AgentsSummary s;
        s.by = m.get_all("by");
        // Repeats the grammar's rule, so a summary record has at least one key whatever the
        // matches hold.
        if (s.by.empty()) throw missing_argument_error("by");
        s.selector = m.get("selector");
        if (auto kind = m.get("kind")) s.kind = enum_value<AgentKind>(*kind, "kind");
        args.command = std::move(s);
        return args;
    }
    if (sub == "pipelines") {
        AgentsPipelines p;
        p.measure = required_value(m, "measure");
        p.minutes = required_u32(m, "minutes");
        p.kind = m.get("kind");
        p.selector = m.get("selector");
        p.limit = required_u32(m, "limit");
        args.command = std::move(p);
        return args;
    }
    // An empty name is valid here, as `agents` alone lists; only a name that neither branch knows
    // is an error.
    if (!sub.empty()) throw unknown_subcommand_error(sub);
    args.filter.selector = m.get("selector");
    // Values are appended as they come, with no sorting and no merging of repeats.
    for (const auto& kind : m.get_all("kind"))
        args.filter.kind.push_back(enum_value<AgentKind>(kind, "kind"));
    args.filter.health = m.get("health");
    args.filter.sync = m.get("sync");
    args.filter.sync_reason = m.get("sync_reason");
    args.filter.version = m.get("version");
    args.sort = m.get("sort");
    return args;
}

// ---- agent ----

void agent_command_augment(CommandSpec& cmd) {
    // Each name pushed here needs an arm in agent_command_from_matches, or the command parses and
    // then fails as unknown. The about texts come from kAgentCommands, so the row and the help
    // cannot differ.
    cmd.subs.push_back(agent_sub("show", about_of(kAgentCommands, "show")));

    CommandSpec config = agent_sub("config", about_of(kAgentCommands, "config"));
    for (const char* which : {"desired", "served", "applied"})
        config.args.push_back(make_flag(which, which, ""));
    // Ties the three flags together under one id. The reader does not use that id: it reads each
    // flag by its own name into its own bool.
    config.groups.push_back({"which", {"desired", "served", "applied"}, false, false});
    cmd.subs.push_back(std::move(config));

    CommandSpec pipeline = agent_sub("pipeline", about_of(kAgentCommands, "pipeline"));
    // Here the choice of config is one option with a value, not the three flags of `config`, so
    // the record holds a string that is present even when the user gives none.
    ArgSpec which = with_values(make_option("which", "which", "WHICH", ""), texts(kWhich));
    which.default_value = "applied";
    pipeline.args.push_back(std::move(which));
    ArgSpec measure = with_values(make_option("measure", "measure", "MEASURE", ""), texts(kMeasures));
    measure.default_value = "received";
    pipeline.args.push_back(std::move(measure));
    pipeline.args.push_back(
        with_default(int_option("minutes", "minutes", "MINUTES", "", ValueKind::u32, IntRange{5, 60}), "15"));
    cmd.subs.push_back(std::move(pipeline));

    cmd.subs.push_back(agent_sub("live", about_of(kAgentCommands, "live")));

    CommandSpec tap = agent_sub("tap", about_of(kAgentCommands, "tap"));
    // The id and the typed name differ: the user writes --of and --into, while the reader asks for
    // "outputs" and "inputs". Changing an id here without the reader would break the lookup.
    tap.args.push_back(
        repeated(make_option("outputs", "of", "OUTPUTS",
                             "Sample the output of this component (a Vector named output, "
                             "route.keep; a Logstash input or filter; a Telegraf input); globs "
                             "allowed (repeatable)")));
    tap.args.push_back(repeated(
        make_option("inputs", "into", "INPUTS",
                    "Sample what flows into this component instead (Logstash: an output; repeatable)")));
    tap.args.push_back(with_default(int_option("limit", "limit", "LIMIT", "Events per interval (and pod)",
                                               ValueKind::u32, IntRange{1, 100}),
                                    "5"));
    // With the defaults, 10 seconds at 500 ms make 20 intervals, and 5 events in each give at most
    // 100 events per pod.
    tap.args.push_back(with_default(
        int_option("interval_ms", "interval-ms", "INTERVAL_MS", "", ValueKind::u32, IntRange{100, 10000}),
        "500"));
    // No range is set because the ceiling depends on the Settings of the agent's kind, which this
    // grammar does not have. The parser checks only that the value fits in 32 unsigned bits.
    tap.args.push_back(
        with_default(int_option("seconds", "seconds", "SECONDS",
                                "Duration; at most tap.maxSeconds of the kind's Settings", ValueKind::u32),
                     "10"));
    // There is no default, so the reader can tell "not given" from a number and leaves the field
    // empty.
    tap.args.push_back(int_option("max_events", "max-events", "MAX_EVENTS",
                                  "Events kept; at most tap.maxEvents", ValueKind::u32));
    cmd.subs.push_back(std::move(tap));

    cmd.subs.push_back(agent_sub("restart", about_of(kAgentCommands, "restart")));

    CommandSpec logs = agent_sub("logs", about_of(kAgentCommands, "logs"));
    logs.args.push_back(make_option("level", "level", "LEVEL", ""));
    cmd.subs.push_back(std::move(logs));

    cmd.subs.push_back(agent_sub("events", about_of(kAgentCommands, "events")));

    CommandSpec approve = agent_sub("approve", about_of(kAgentCommands, "approve"));
    // Labels are optional, so `approve web1` alone is complete. A repeated positional takes the
    // words that remain, so nothing positional may follow it.
    approve.args.push_back(repeated(make_positional("labels", "LABELS", "KEY=VALUE manual labels", false)));
    cmd.subs.push_back(std::move(approve));

    CommandSpec quarantine = agent_sub("quarantine", about_of(kAgentCommands, "quarantine"));
    ArgSpec reason = make_option("reason", "reason", "REASON", "");
    reason.required = true;
    quarantine.args.push_back(std::move(reason));
    cmd.subs.push_back(std::move(quarantine));

    cmd.subs.push_back(agent_sub("release", about_of(kAgentCommands, "release")));

    CommandSpec action = agent_sub("action", about_of(kAgentCommands, "action"));
    // Position decides the meaning: `action web1 settings log_level=debug` reads as host web1,
    // action settings and one data item, log_level=debug. ACTION must therefore be pushed after
    // HOST and before DATA.
    action.args.push_back(
        make_positional("action", "ACTION", "settings, or upgrade (a retry, without data)", true));
    action.args.push_back(repeated(make_positional("data", "DATA", "KEY=VALUE data", false)));
    cmd.subs.push_back(std::move(action));

    // Built with make_command because HOST belongs to the nested commands, not to this level. Its
    // text is written out here since kAgentCommands has rows only for the two-word commands.
    CommandSpec diagnostics = make_command("diagnostics", "Elastic Agent diagnostics bundles");
    diagnostics_command_augment(diagnostics);
    cmd.subs.push_back(std::move(diagnostics));

    cmd.subs.push_back(agent_sub("revoke-credential", about_of(kAgentCommands, "revoke-credential")));
    cmd.subs.push_back(agent_sub("forget", about_of(kAgentCommands, "forget")));

    // Enrolling concerns the machine it runs on, so there is no HOST or --kind; the arguments come
    // from enroll_args_augment at the end of this file.
    CommandSpec enroll = make_command("enroll", about_of(kAgentCommands, "enroll"));
    enroll_args_augment(enroll);
    cmd.subs.push_back(std::move(enroll));
}

// Turns the chosen name into the matching alternative of the variant. Missing values throw, so a
// returned record has its required fields set. The names compared here are those pushed by
// agent_command_augment.
AgentCommand agent_command_from_matches(const Matches& m) {
    using namespace agent_cmd;
    const std::string_view name = subcommand_at(m, 1);
    if (name.empty()) throw missing_subcommand_error();
    // The diagnostics commands form a variant of their own, which becomes one alternative of
    // AgentCommand; a handler has to visit twice to reach the request, list or download.
    if (name == "diagnostics") return diagnostics_command_from_matches(m);
    if (name == "enroll") return enroll_args_from_matches(m);
    if (name == "show") return Show{agent_ref_from_matches(m)};
    if (name == "config") {
        // HOST is read before the subcommand's own values, so when several are missing the error
        // names HOST. The other arms keep this order.
        AgentRef ref = agent_ref_from_matches(m);
        return Config{std::move(ref), m.flag("desired"), m.flag("served"), m.flag("applied")};
    }
    if (name == "pipeline") {
        AgentRef ref = agent_ref_from_matches(m);
        return Pipeline{std::move(ref), required_value(m, "which"), required_value(m, "measure"),
                        required_u32(m, "minutes")};
    }
    if (name == "live") return Live{agent_ref_from_matches(m)};
    if (name == "tap") {
        // The remaining members start from the defaults in the struct and are then overwritten
        // from the matches, whose own defaults are set in the grammar. The two sets of numbers (5,
        // 500, 10) agree and should be changed together.
        Tap tap{agent_ref_from_matches(m)};
        tap.outputs = m.get_all("outputs");
        tap.inputs = m.get_all("inputs");
        tap.limit = required_u32(m, "limit");
        tap.interval_ms = required_u32(m, "interval_ms");
        tap.seconds = required_u32(m, "seconds");
        // required_u32 fails on an absent value, so the presence test has to come first.
        if (m.has("max_events")) tap.max_events = required_u32(m, "max_events");
        return tap;
    }
    if (name == "restart") return Restart{agent_ref_from_matches(m)};
    if (name == "logs") {
        AgentRef ref = agent_ref_from_matches(m);
        return Logs{std::move(ref), m.get("level")};
    }
    if (name == "events") return Events{agent_ref_from_matches(m)};
    if (name == "approve") {
        AgentRef ref = agent_ref_from_matches(m);
        // An empty list is accepted and means an approval without manual labels, whereas `host
        // label` refuses one.
        return Approve{std::move(ref), m.get_all("labels")};
    }
    if (name == "quarantine") {
        AgentRef ref = agent_ref_from_matches(m);
        return Quarantine{std::move(ref), required_value(m, "reason")};
    }
    if (name == "release") return Release{agent_ref_from_matches(m)};
    if (name == "action") {
        AgentRef ref = agent_ref_from_matches(m);
        std::string action = required_value(m, "action");
        return Action{std::move(ref), std::move(action), m.get_all("data")};
    }
    if (name == "revoke-credential") return RevokeCredential{agent_ref_from_matches(m)};
    if (name == "forget") return Forget{agent_ref_from_matches(m)};
    throw unknown_subcommand_error(name);
}

// ---- hosts and host ----

void hosts_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(make_option("selector", "selector", "SELECTOR",
                                   "Selector in the short form, e.g. 'stage in (prod),!decommissioned'"));
    // No accepted values are set, so the kinds in the help are only a hint and the text goes into
    // the record as typed.
    cmd.args.push_back(make_option("kind", "kind", "KIND", "Host kind (server, client, pod)"));
    ArgSpec sort = make_option("sort", "sort", "SORT",
                               "Order: name, kind, owner or last_seen_at; a leading '-' descends");
    sort.allow_hyphen_values = true;
    cmd.args.push_back(std::move(sort));
}

HostsArgs hosts_args_from_matches(const Matches& m) {
    // The values are matched to HostsArgs by position. All three have the same type, so reordering
    // the fields would still compile and silently swap them.
    return {m.get("selector"), m.get("kind"), m.get("sort")};
}

void host_command_augment(CommandSpec& cmd) {
    CommandSpec show = make_command("show", about_of(kHostCommands, "show"));
    show.args.push_back(host_positional());
    cmd.subs.push_back(std::move(show));

    CommandSpec label = make_command("label", about_of(kHostCommands, "label"));
    label.args.push_back(host_positional());
    // At least one label is required. Setting and removing can be mixed, as in `label web1
    // stage=prod old-`, which sets stage and removes old; the words are passed on unparsed.
    label.args.push_back(repeated(make_positional("labels", "LABELS", "", true)));
    cmd.subs.push_back(std::move(label));

    CommandSpec forget = make_command("forget", about_of(kHostCommands, "forget"));
    forget.args.push_back(host_positional());
    cmd.subs.push_back(std::move(forget));

    // The one host command without HOST: it works on whatever the selector matches, so --selector
    // is required and there is no default that could widen it.
    CommandSpec owner = make_command("owner", about_of(kHostCommands, "owner"));
    ArgSpec selector = make_option("selector", "selector", "SELECTOR", "");
    selector.required = true;
    owner.args.push_back(std::move(selector));
    ArgSpec team = make_option("team", "team", "TEAM", "Team slug");
    // Together the two rules demand exactly one of --team and --none: giving neither breaks the
    // first, giving both breaks the second.
    team.required_unless = {"none"};
    team.conflicts = {"none"};
    owner.args.push_back(std::move(team));
    owner.args.push_back(make_flag("none", "none", "Clear the owner"));
    cmd.subs.push_back(std::move(owner));

    CommandSpec availability = make_command("set-availability", about_of(kHostCommands, "set-availability"));
    availability.args.push_back(host_positional());
    ArgSpec value = make_positional("availability", "AVAILABILITY", "", true);
    // The values are set on the spec directly; make_positional has no parameter for them.
    value.values = texts(kAvailability);
    availability.args.push_back(std::move(value));
    cmd.subs.push_back(std::move(availability));
}

HostCommand host_command_from_matches(const Matches& m) {
    using namespace host_cmd;
    const std::string_view name = subcommand_at(m, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "show") return Show{required_value(m, "host")};
    if (name == "label") {
        std::string host = required_value(m, "host");
        std::vector<std::string> labels = m.get_all("labels");
        // Guards the record as the grammar does: a label command with nothing to set or remove is
        // a usage error.
        if (labels.empty()) throw missing_argument_error("labels");
        return Label{std::move(host), std::move(labels)};
    }
    if (name == "forget") return Forget{required_value(m, "host")};
    // The exclusion of --team and --none is not checked again here; it rests on the grammar's
    // rules.
    if (name == "owner") return Owner{required_value(m, "selector"), m.get("team"), m.flag("none")};
    if (name == "set-availability") {
        std::string host = required_value(m, "host");
        return SetAvailability{std::move(host), required_value(m, "availability")};
    }
    throw unknown_subcommand_error(name);
}

// ---- enroll ----

void enroll_args_augment(CommandSpec& cmd) {
    // AGENT is the kind of agent to enroll, checked against EnrollAgentKind, a separate enum from
    // the AgentKind that --kind uses elsewhere.
    ArgSpec agent = make_positional("agent", "AGENT", "", true);
    agent.values = enum_values<EnrollAgentKind>();
    cmd.args.push_back(std::move(agent));

    ArgSpec token = make_option("token", "token", "TOKEN",
                                "Enrollment token (" + std::string(core::kTokenPrefix) + "\u2026)");
    token.required = true;
    // The token may come from this variable instead of the option; one of them has to supply it,
    // since it is required.
    token.env = std::string(kEnrollmentTokenEnv);
    cmd.args.push_back(std::move(token));

    // Marks the value as a path, which make_option alone does not do.
    auto path_option = [](std::string id, std::string long_name, std::string value_name, std::string help) {
        ArgSpec a = make_option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
        a.kind = ValueKind::path;
        return a;
    };
    ArgSpec cert = path_option("cert", "cert", "CERT", "Client certificate (PEM) for mTLS");
    // Each of --cert and --key needs the other, so mTLS is set up with both or not at all; one
    // without the other is a usage error.
    cert.needs = {"key"};
    cmd.args.push_back(std::move(cert));
    ArgSpec key = path_option("key", "key", "KEY", "Client key (PEM) for mTLS");
    key.needs = {"cert"};
    cmd.args.push_back(std::move(key));
    cmd.args.push_back(
        path_option("out", "out", "OUT",
                    "Env file (or launchd plist with --format plist) to write (default: stdout); "
                    "vector, alloy: the bootstrap only; logstash: the environment block only"));
    // There is no default value here because the choice depends on --out. An omitted --format
    // leaves the field empty, and the rule in the help is applied after parsing.
    cmd.args.push_back(
        with_values(make_option("format", "format", "FORMAT",
                                "telegraf: output format (default: plist when --out ends with .plist, "
                                "otherwise env)"),
                    enum_values<EnvFormat>()));
    cmd.args.push_back(
        make_option("telegraf_bin", "telegraf-bin", "TELEGRAF_BIN",
                    "telegraf (plist): path to the telegraf binary (default: "
                    "/opt/homebrew/bin/telegraf on Apple Silicon macOS, /usr/local/bin/telegraf "
                    "otherwise)"));
    ArgSpec reuse =
        make_flag("reuse", "reuse",
                  "Keep the --out file while the server accepts its token, enrolling only when it is "
                  "missing or refused (telegraf, vector, logstash, alloy), so a pod or a configuration "
                  "run can repeat the command");
    // Reuse is about an existing file, so without --out there would be nothing to keep or compare.
    reuse.needs = {"out"};
    cmd.args.push_back(std::move(reuse));
    ArgSpec root =
        path_option("root", "root", "ROOT",
                    "vector, alloy: the root the bootstrap, /etc/default/vector (alloy), the systemd "
                    "drop-in and the identity files are written under; logstash: the root of "
                    "logstash.yml, the unit's environment file and the identity and CA files");
    // With "/" the files go to their usual places; another root puts the same paths beneath it, so
    // /srv/image leads to /srv/image/etc/default/vector. The reader relies on this default, as it
    // asks for root with required_value.
    root.default_value = "/";
    cmd.args.push_back(std::move(root));
    cmd.args.push_back(
        make_option("ca_cert", "ca-cert", "CA_CERT",
                    "vector, logstash, alloy: CA certificates on this host for the agent "
                    "listener's certificate (logstash: copied to /etc/logstash/corvalith/ca.pem)"));
    cmd.args.push_back(make_flag(
        "beyla", "beyla",
        "alloy: grant the capabilities beyla.ebpf needs (Linux), and label the instance alloy.beyla=true"));
    cmd.args.push_back(
        make_option("hostname", "hostname", "HOSTNAME", "Host name to enroll as (default: this machine's)"));

    std::string url_help = "Agent listener URL (default: the server's, port 8444 for 8443)";
    // The help shows what the variable holds now (it is no secret), so a surprising default is seen.
    const std::string env_name(kAgentUrlEnv);
    // getenv needs a terminated string, which a string_view does not promise, hence the
    // std::string copy above. A variable that is set but empty adds nothing to the help; the value
    // shown is the one at the time the grammar is built.
    if (const char* current = std::getenv(env_name.c_str()); current != nullptr && *current != '\0') {
        url_help += " [" + env_name + "=" + current + "]";
    }
    ArgSpec agent_url = make_option("agent_url", "agent-url", "AGENT_URL", std::move(url_help));
    agent_url.env = env_name;
    cmd.args.push_back(std::move(agent_url));
}

// agent, token and root must be present or this throws; the optional texts stay empty when not
// given. Rules between options, such as cert with key or reuse with out, are left to the grammar
// and not tested again.
EnrollArgs enroll_args_from_matches(const Matches& m) {
    EnrollArgs a;
    a.agent = enum_value<EnrollAgentKind>(required_value(m, "agent"), "agent");
    a.token = required_value(m, "token");
    a.cert = m.get("cert");
    a.key = m.get("key");
    a.out = m.get("out");
    if (auto format = m.get("format")) a.format = enum_value<EnvFormat>(*format, "format");
    a.telegraf_bin = m.get("telegraf_bin");
    a.reuse = m.flag("reuse");
    a.root = required_value(m, "root");
    a.ca_cert = m.get("ca_cert");
    a.beyla = m.flag("beyla");
    a.hostname = m.get("hostname");
    a.agent_url = m.get("agent_url");
    return a;
}

}  // namespace cv::commands
