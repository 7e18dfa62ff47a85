// `agent`: its grammar and the reading of its subcommand's record from the parse result, the frame of
// its handler, its reading subcommands, the live tap, the Elastic Agent actions and diagnostics, and
// the control actions. `agent enroll` is in cmds/enroll/; what the others print in views/fleet/agent.
#include "cv-commands/views/fleet/agent.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/enroll/enroll.hpp"
#include "cv-commands/cmds/fleet/bundle_file.hpp"
#include "cv-commands/cmds/fleet/commands.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// Turns a parsed `agent` command line into one alternative of the AgentCommand variant and carries
// it out against the API. The grammar functions declare options under ids, the `_from_matches`
// functions read them back by the same ids, and run_agent picks the branch for the alternative
// held, so a new subcommand needs a change in all three places. Apart from enrolment, a branch
// first resolves the host and optional kind to a record and an API path, then sends its request at
// or below that path. The reply goes to a print function, or confirm writes one line. Failures
// leave as exceptions.
constexpr std::chrono::seconds kTapWait{1};
constexpr std::string_view kElasticAgent = "elastic-agent";
constexpr std::string_view kWhich[] = {"applied", "served", "desired"};

// ---- grammar ----

void agent_ref_augment(CommandSpec& cmd) {
    // agent_ref_from_matches reads these two arguments back as "host" and "kind". The kind may be
    // left out; AgentRef.kind then stays empty and resolve_agent gets no kind to go by.
    cmd.args.push_back(host_argument());
    cmd.args.push_back(
        with_values(make_option("kind", "kind", "KIND", "Agent kind (default: the host's only agent)"),
                    enum_values<AgentKind>()));
}

// Puts the host and --kind in place first, so whatever a caller pushes afterwards, such as LABELS
// of approve or ACTION of action, follows the host in the argument list.
CommandSpec agent_sub(std::string name, std::string about) {
    CommandSpec c = make_command(std::move(name), std::move(about));
    agent_ref_augment(c);
    return c;
}

// The three subcommands take a host but no --kind, because run_diagnostics resolves their agent as
// an Elastic Agent in every case.
void diagnostics_command_augment(CommandSpec& cmd) {
    // diagnostics_command_from_matches has no case of its own for a missing name and would report
    // it as an unknown subcommand, so the parser is told to insist on one.
    cmd.subcommand_required = true;
    CommandSpec request = make_command("request", about_of(kAgentCommands, "diagnostics request"));
    request.args.push_back(host_argument());
    request.args.push_back(make_flag("cpu", "cpu", "Add a CPU profile"));
    cmd.subs.push_back(std::move(request));

    CommandSpec list = make_command("list", about_of(kAgentCommands, "diagnostics list"));
    list.args.push_back(host_argument());
    cmd.subs.push_back(std::move(list));

    CommandSpec download = make_command("download", about_of(kAgentCommands, "diagnostics download"));
    download.args.push_back(host_argument());
    download.args.push_back(make_positional("action", "ACTION", "The request's action id", true));
    // A relative value is taken from the context's working directory when the download runs, not
    // here.
    ArgSpec out = make_option("out", "out", "OUT", "Output file (default: the bundle's name)");
    out.kind = ValueKind::path;
    download.args.push_back(std::move(out));
    cmd.subs.push_back(std::move(download));
}

AgentRef agent_ref_from_matches(const Matches& m) {
    AgentRef ref;
    ref.host = required_value(m, "host");
    if (auto kind = m.get("kind")) ref.kind = enum_value<AgentKind>(*kind, "kind");
    return ref;
}

// Reads level 2 because level 1 is the word "diagnostics" itself: in `agent diagnostics list web1`
// the name found here is "list".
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

// ---- run ----

const json& member(const json& value, std::string_view key) {
    return json_member(value, key);
}

// The agent a reference names, and its API path.
struct ResolvedAgent {
    // Kept beside the path because callers still need the agent's kind when the user did not type
    // one.
    json record;
    // Callers append suffixes such as "/config" or "/taps" directly, so each suffix brings its own
    // slash.
    std::string path;
};

// The common first step of the commands that act on an existing agent. It runs anew for each
// command, and nothing is cached between calls.
ResolvedAgent resolve(const CommandContext& ctx, const AgentRef& ref) {
    json record = resolve_agent(ctx, ref.host, ref.kind);
    // Has to be worked out before the return statement, which moves the record away.
    std::string path = agent_api_path(record, ref.host);
    return {std::move(record), std::move(path)};
}

// Fixes the kind, so a host with several agents still yields its Elastic Agent for the diagnostics
// commands.
ResolvedAgent resolve_elastic_agent(const CommandContext& ctx, std::string_view host) {
    return resolve(ctx, AgentRef{std::string(host), AgentKind::ElasticAgent});
}

json key_value_object(std::span<const std::string> items) {
    // Starts as an object, not as a null value, so that an empty list of items is sent as {}.
    // Should the parsed pairs hold a key twice, the later value replaces the earlier one.
    json object = json::object();
    for (auto& [key, value] : parse_key_values(items)) object[key] = std::move(value);
    return object;
}

// The confirmation of a control action: the template filled with the agent's kind and HOST as typed.
int confirm(const CommandContext& ctx, fmt::format_string<std::string, const std::string&> text,
            const ResolvedAgent& agent, const AgentRef& ref) {
    // The kind comes from the resolved record, since ref.kind is empty when --kind was not given.
    // The record was fetched before the change, so the line can still name an agent that forget
    // has just deleted.
    return print_ok_message(ctx, fmt::format(text, json_field_text(agent.record, "kind"), ref.host));
}

// ---- the live tap ----

json tap_body(const agent_cmd::Tap& tap) {
    // All six keys are present in every request; lists without entries go out as empty arrays.
    json body = json::object();
    body["inputs"] = tap.inputs;
    body["interval_ms"] = tap.interval_ms;
    body["limit"] = tap.limit;
    // An absent --max-events is sent as an explicit null, which keeps it apart from a typed 0.
    body["max_events"] = tap.max_events ? json(*tap.max_events) : json(nullptr);
    body["outputs"] = tap.outputs;
    body["seconds"] = tap.seconds;
    return body;
}

// Prints the page's events, one compact line each, in one write, and flushes them so that each page
// is out before the next poll, whatever standard output is connected to.
void print_tap_events(const CommandContext& ctx, const Record& events) {
    // JSON output keeps the whole "event" object of an element, other formats only the inner
    // "event" within it. For {"event":{"event":{"a":1}}} the first prints {"event":{"a":1}} and
    // the second {"a":1}.
    const bool json_mode = ctx.output == OutputFormat::json;
    std::string text;
    for (const Record element : events.elements()) {
        const Record event = element["event"];
        text += json_compact_text(json_mode ? event : event["event"]);
        text += '\n';
    }
    write_output(ctx, text);
    ctx.out->flush();
}

// Follows a started tap. While the tap is queued or running the same cursor may be asked again
// after each wait; once it is done, pages are drained without waiting until one brings no events.
// A done page that leaves the cursor where it was is asked again (a server may hand out what is
// left without cursors), but when that page comes back unchanged the drain would print the same
// events for ever, so it ends with an error instead.
int follow_tap(CommandContext& ctx, const std::string& tap_id, const std::string& page_path) {
    // The first request therefore ends in "?after=0"; later ones carry the last "next" the server
    // gave.
    std::int64_t cursor = 0;
    // The events of the last done page that left the cursor where it was, as compact text.
    std::optional<std::string> stuck_events;
    // Each round asks for one page, prints its events, moves the cursor and only then looks at the
    // state, so events that come with a failed state are still printed before the error.
    for (;;) {
        const std::int64_t asked = cursor;
        const RecordDoc reply = api_get_record(*ctx.api, page_path + std::to_string(asked));
        const Record page = reply.root();
        const std::optional<std::string_view> state = page["state"].string();
        const bool done = state == "done";
        Record events = page["events"];
        // A missing or wrongly typed "events" counts as a page without events; in state "done"
        // that ends the tap normally.
        if (!events.is_array()) events = Record();
        const bool had_events = !events.empty();
        std::optional<std::string> events_text;
        // The text is needed only to compare pages of the drain, so pages of a running tap are not
        // serialised for it.
        if (done && had_events) events_text = events.compact_text();
        // The test for a value matters: two empty optionals compare equal, so without it the first
        // queued page would pass for a repeat. The comparison comes before printing, so repeated
        // events are not shown twice. If the page after 7 brings A and leaves the cursor at 7, A
        // is printed and remembered; a second A then fails, while a B would be printed and
        // remembered instead.
        if (events_text && events_text == stuck_events) {
            throw Error(fmt::format("tap {}: the server repeated the page after {}", tap_id, asked));
        }
        if (had_events) print_tap_events(ctx, events);
        // Without an integer "next" the cursor stays where it was, and the same position is asked
        // again.
        if (const auto next = page["next"].as_i64()) cursor = *next;
        if (state == "queued" || state == "running") {
            // Only done pages that follow each other directly are compared; a page in one of these
            // states starts the comparison afresh.
            stuck_events.reset();
            // Waits one second between polls. The done branch below has no such wait, since the
            // remaining pages are fetched back to back.
            sleep_for(kTapWait, nullptr);
            continue;
        }
        if (done) {
            // The only successful way out of the loop: the tap is done and a page came back
            // without events.
            if (!had_events) return 0;
            // Remembers the page only if the cursor did not move. Once it has moved, equal events
            // are a new page and not a repeat, so the memory is cleared.
            stuck_events = cursor == asked ? std::move(events_text) : std::nullopt;
            continue;
        }
        // Reached for any state other than queued, running and done, including a missing one,
        // which is shown as "?". Both server texts pass through one_line before they enter the
        // message.
        throw Error(fmt::format("tap {}: {}", one_line(state.value_or("?")),
                                one_line(page["error"].string_or("the tap did not run"))));
    }
}

int run_tap(CommandContext& ctx, const agent_cmd::Tap& tap) {
    const ResolvedAgent agent = resolve(ctx, tap.agent_ref);
    const std::string tap_path = agent.path + "/taps";
    const RecordDoc start = send_body_record(ctx, HttpMethod::POST, tap_path, tap_body(tap));
    // Copied into a string of its own; a missing id or one that is not a string becomes empty and
    // is refused next, before a polling path is built from it.
    const std::string id(start.root()["id"].string_or({}));
    if (id.empty()) throw Error("no tap id in " + json_compact_text(start.root()));
    // The path is left open at "?after=" so that follow_tap only has to append the cursor: the id
    // t1 gives ".../taps/t1?after=0" for the first poll.
    return follow_tap(ctx, id, tap_path + "/" + encode_path_segment(id) + "?after=");
}

// ---- Elastic Agent diagnostics ----

int run_diagnostics(CommandContext& ctx, const DiagnosticsCommand& command) {
    using namespace diagnostics_cmd;
    if (const auto* request = std::get_if<Request>(&command)) {
        const ResolvedAgent agent = resolve_elastic_agent(ctx, request->host);
        json data = json::object();
        // Without --cpu the "data" member is still sent, as an empty object.
        if (request->cpu) data["additional_metrics"] = json::array({"CPU"});
        json body = json::object();
        body["data"] = std::move(data);
        body["type"] = "REQUEST_DIAGNOSTICS";
        const RecordDoc reply = send_body_record(ctx, HttpMethod::POST, agent.path + "/actions", body);
        print_diagnostics_requested(ctx, reply.root(), request->host);
        return 0;
    }
    if (const auto* list = std::get_if<List>(&command)) {
        const ResolvedAgent agent = resolve_elastic_agent(ctx, list->host);
        const RecordDoc reply = api_get_record(*ctx.api, agent.path + "/diagnostics");
        print_diagnostics_list(ctx, reply.root());
        return 0;
    }
    // The two other alternatives have returned by now. A fourth one added to the variant would
    // make this std::get throw std::bad_variant_access, so it needs a branch above.
    const auto& download = std::get<Download>(command);
    const ResolvedAgent agent = resolve_elastic_agent(ctx, download.host);
    const json listing = api_get_required_json(*ctx.api, agent.path + "/diagnostics");
    // Points into `listing`, which therefore has to stay alive and unchanged until the file name
    // has been read.
    const json* found = nullptr;
    // An "items" member that is not an array leaves `found` null, and the user gets the same error
    // as for an unknown id.
    if (const json& items = member(listing, "items"); items.is_array()) {
        for (const auto& item : items) {
            // The first match wins. The entry found serves only for its file name; the download
            // path below is built from the id as typed.
            if (match_action_id(download.action, item)) {
                found = &item;
                break;
            }
        }
    }
    if (found == nullptr) {
        throw UsageError(fmt::format("no diagnostics request {} on {}", download.action, download.host));
    }
    // A name of the server's choosing never replaces a file; --out is the user's own choice.
    const bool chosen = download.out.has_value();
    // Joining with an absolute --out yields that path alone: from /home/u, `b.zip` becomes
    // /home/u/b.zip, while /tmp/b.zip stays /tmp/b.zip.
    const std::filesystem::path target =
        chosen ? ctx.cwd / *download.out : ctx.cwd / bundle_file_name(member(*found, "file_name"));
    // Comes before the request, so a name already taken is reported without fetching the bundle
    // first.
    if (!chosen) check_bundle_target_free(target);
    // The file is opened through the callback handed to the download. If the download throws,
    // neither keep call below is reached; after success exactly one of them is.
    core::StagedFile file = api_get_into_file(
        *ctx.api, fmt::format("{}/diagnostics/{}/bundle", agent.path, encode_path_segment(download.action)),
        [&] { return begin_private_file(target); });
    if (chosen) {
        keep_replacing(file);
    } else {
        keep_as_new(file, target);
    }
    json saved = json::object();
    saved["file"] = target.string();
    saved["size"] = file.size();
    print_diagnostics_saved(ctx, saved);
    return 0;
}

}  // namespace

// ---- the frame ----

void agent_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(agent_sub("show", about_of(kAgentCommands, "show")));

    CommandSpec config = agent_sub("config", about_of(kAgentCommands, "config"));
    for (const char* which : {"desired", "served", "applied"})
        config.args.push_back(make_flag(which, which, ""));
    // The three flags belong to one group. run_agent has its own order of precedence between them
    // and falls back to "desired" when none is set.
    config.groups.push_back({"which", {"desired", "served", "applied"}, false, false});
    cmd.subs.push_back(std::move(config));

    CommandSpec pipeline = agent_sub("pipeline", about_of(kAgentCommands, "pipeline"));
    ArgSpec which = with_values(make_option("which", "which", "WHICH", ""), accepted_values(kWhich));
    // The default lets the reader use required_value even when the option was not typed. It
    // differs from `agent config`, which shows the desired configuration unless told otherwise.
    which.default_value = "applied";
    pipeline.args.push_back(std::move(which));
    ArgSpec measure =
        with_values(make_option("measure", "measure", "MEASURE", ""), accepted_values(kPipelineMeasures));
    measure.default_value = "received";
    pipeline.args.push_back(std::move(measure));
    // A window of 5 to 60 minutes, 15 if not given; `agents pipelines` has a wider range of its
    // own.
    pipeline.args.push_back(
        with_default(int_option("minutes", "minutes", "MINUTES", "", ValueKind::u32, IntRange{5, 60}), "15"));
    cmd.subs.push_back(std::move(pipeline));

    cmd.subs.push_back(agent_sub("live", about_of(kAgentCommands, "live")));

    CommandSpec tap = agent_sub("tap", about_of(kAgentCommands, "tap"));
    // The id and the spelling differ: users type --of and --into, while the reader asks for
    // "outputs" and "inputs".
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
    tap.args.push_back(with_default(
        int_option("interval_ms", "interval-ms", "INTERVAL_MS", "", ValueKind::u32, IntRange{100, 10000}),
        "500"));
    // No range is set because the ceiling is a setting of the agent's kind; whatever fits 32
    // unsigned bits goes into the request.
    tap.args.push_back(
        with_default(int_option("seconds", "seconds", "SECONDS",
                                "Duration; at most tap.maxSeconds of the kind's Settings", ValueKind::u32),
                     "10"));
    // Has no default, unlike the other numbers of tap, so the reader must ask whether it is there
    // before converting it.
    tap.args.push_back(int_option("max_events", "max-events", "MAX_EVENTS",
                                  "Events kept; at most tap.maxEvents", ValueKind::u32));
    cmd.subs.push_back(std::move(tap));

    cmd.subs.push_back(agent_sub("restart", about_of(kAgentCommands, "restart")));

    CommandSpec logs = agent_sub("logs", about_of(kAgentCommands, "logs"));
    // Takes free text, which run_agent turns to upper case. It has no effect for an Elastic Agent,
    // whose logs branch shows units instead.
    logs.args.push_back(make_option("level", "level", "LEVEL", ""));
    cmd.subs.push_back(std::move(logs));

    cmd.subs.push_back(agent_sub("events", about_of(kAgentCommands, "events")));

    CommandSpec approve = agent_sub("approve", about_of(kAgentCommands, "approve"));
    approve.args.push_back(repeated(make_positional("labels", "LABELS", "KEY=VALUE manual labels", false)));
    cmd.subs.push_back(std::move(approve));

    CommandSpec quarantine = agent_sub("quarantine", about_of(kAgentCommands, "quarantine"));
    ArgSpec reason = make_option("reason", "reason", "REASON", "");
    // Makes the parser demand the text that the reader later fetches with required_value.
    reason.required = true;
    quarantine.args.push_back(std::move(reason));
    cmd.subs.push_back(std::move(quarantine));

    cmd.subs.push_back(agent_sub("release", about_of(kAgentCommands, "release")));

    CommandSpec action = agent_sub("action", about_of(kAgentCommands, "action"));
    // No list of accepted values: the word is upper-cased and sent as the action's type, so
    // `settings` becomes "SETTINGS".
    action.args.push_back(
        make_positional("action", "ACTION", "settings, or upgrade (a retry, without data)", true));
    action.args.push_back(repeated(make_positional("data", "DATA", "KEY=VALUE data", false)));
    cmd.subs.push_back(std::move(action));

    // Made with make_command, not agent_sub, because the host belongs to the nested subcommands
    // and not to this level.
    CommandSpec diagnostics = make_command("diagnostics", "Elastic Agent diagnostics bundles");
    diagnostics_command_augment(diagnostics);
    cmd.subs.push_back(std::move(diagnostics));

    cmd.subs.push_back(agent_sub("revoke-credential", about_of(kAgentCommands, "revoke-credential")));
    cmd.subs.push_back(agent_sub("forget", about_of(kAgentCommands, "forget")));

    // Also without the common host and --kind pair; enroll_args_augment supplies all its
    // arguments.
    CommandSpec enroll = make_command("enroll", about_of(kAgentCommands, "enroll"));
    enroll_args_augment(enroll);
    cmd.subs.push_back(std::move(enroll));
}

// The names tested here have to match those registered in agent_command_augment: one that is
// registered but not handled ends in the unknown-subcommand error at the bottom.
AgentCommand agent_command_from_matches(const Matches& m) {
    using namespace agent_cmd;
    const std::string_view name = subcommand_at(m, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "diagnostics") return diagnostics_command_from_matches(m);
    if (name == "enroll") return enroll_args_from_matches(m);
    if (name == "show") return Show{agent_ref_from_matches(m)};
    if (name == "config") {
        AgentRef ref = agent_ref_from_matches(m);
        return Config{std::move(ref), m.flag("desired"), m.flag("served"), m.flag("applied")};
    }
    if (name == "pipeline") {
        AgentRef ref = agent_ref_from_matches(m);
        return Pipeline{std::move(ref), required_value(m, "which"), required_value(m, "measure"),
                        required_integer<std::uint32_t>(m, "minutes")};
    }
    if (name == "live") return Live{agent_ref_from_matches(m)};
    if (name == "tap") {
        // Sets the agent reference alone; the other members are filled in one by one below.
        Tap tap{agent_ref_from_matches(m)};
        tap.outputs = m.get_all("outputs");
        tap.inputs = m.get_all("inputs");
        tap.limit = required_integer<std::uint32_t>(m, "limit");
        tap.interval_ms = required_integer<std::uint32_t>(m, "interval_ms");
        tap.seconds = required_integer<std::uint32_t>(m, "seconds");
        // Left empty when the option is absent, which tap_body turns into null.
        if (m.has("max_events")) tap.max_events = required_integer<std::uint32_t>(m, "max_events");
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

// Tries the alternatives one after another. The variant holds exactly one, so the order of the
// branches does not affect the result, except that the last one is reached by elimination.
int run_agent(CommandContext& ctx, AgentCommand command) {
    using namespace agent_cmd;
    if (const auto* enroll = std::get_if<EnrollArgs>(&command)) return enroll_agent(ctx, *enroll);
    if (const auto* d = std::get_if<DiagnosticsCommand>(&command)) return run_diagnostics(ctx, *d);
    if (const auto* tap = std::get_if<Tap>(&command)) return run_tap(ctx, *tap);

    if (const auto* show = std::get_if<Show>(&command)) {
        const ResolvedAgent agent = resolve(ctx, show->agent_ref);
        const RecordDoc reply = api_get_record(*ctx.api, agent.path);
        print_agent_detail(ctx, reply.root());
        return 0;
    }
    if (const auto* config = std::get_if<Config>(&command)) {
        const ResolvedAgent agent = resolve(ctx, config->agent_ref);
        // Precedence is served, then applied, then desired. With no flag at all the result is
        // "desired", so config->desired itself need not be consulted.
        const char* which = config->served ? "served" : config->applied ? "applied" : "desired";
        const RecordDoc reply =
            api_get_record(*ctx.api, path_with_query(agent.path + "/config", {{"which", which}}));
        print_agent_config(ctx, reply.root());
        return 0;
    }
    if (const auto* pipeline = std::get_if<Pipeline>(&command)) {
        const ResolvedAgent agent = resolve(ctx, pipeline->agent_ref);
        const std::string path =
            path_with_query(agent.path + "/pipeline", {{"which", pipeline->which},
                                                       {"measure", pipeline->measure},
                                                       {"minutes", std::to_string(pipeline->minutes)}});
        const RecordDoc reply = api_get_record(*ctx.api, path);
        print_agent_pipeline(ctx, reply.root());
        return 0;
    }
    if (const auto* live = std::get_if<Live>(&command)) {
        const ResolvedAgent agent = resolve(ctx, live->agent_ref);
        const RecordDoc reply = api_get_record(*ctx.api, agent.path + "/live");
        print_agent_live(ctx, reply.root());
        // The reply is printed in either case; scripts can tell a finished result (0) from any
        // other state (3) by the exit code.
        return reply.root()["state"].string() == "done" ? 0 : 3;
    }
    if (const auto* logs = std::get_if<Logs>(&command)) {
        const ResolvedAgent agent = resolve(ctx, logs->agent_ref);
        // Taken from the resolved record and not from the options, since the user may have left
        // out --kind.
        const std::string* kind = json_string_member(agent.record, "kind");
        // For this kind the command asks for the components and prints units; --level is not used.
        if (kind != nullptr && *kind == kElasticAgent) {
            const RecordDoc reply = api_get_record(*ctx.api, agent.path + "/components");
            print_agent_units(ctx, reply.root());
            return 0;
        }
        std::optional<std::string> level;
        // Lets users type any letter case: `warn` is sent as WARN. Without the option `level`
        // stays empty.
        if (logs->level) level = unicode_upper(*logs->level);
        const RecordDoc reply =
            api_get_record(*ctx.api, path_with_query(agent.path + "/logs", {{"level", level}}));
        print_agent_logs(ctx, reply.root());
        return 0;
    }
    if (const auto* events = std::get_if<Events>(&command)) {
        const ResolvedAgent agent = resolve(ctx, events->agent_ref);
        const RecordDoc reply = api_get_record(*ctx.api, agent.path + "/events");
        print_agent_events(ctx, reply.root());
        return 0;
    }
    if (const auto* action = std::get_if<Action>(&command)) {
        const ResolvedAgent agent = resolve(ctx, action->agent_ref);
        json body = json::object();
        // Without KEY=VALUE items this is {}, the form the help text describes for retrying an
        // upgrade.
        body["data"] = key_value_object(action->data);
        body["type"] = unicode_upper(action->action);
        const RecordDoc reply = send_body_record(ctx, HttpMethod::POST, agent.path + "/actions", body);
        print_action_queued(ctx, reply.root());
        return 0;
    }
    if (const auto* restart = std::get_if<Restart>(&command)) {
        const ResolvedAgent agent = resolve(ctx, restart->agent_ref);
        const RecordDoc reply =
            send_body_record(ctx, HttpMethod::POST, agent.path + "/restart", json::object());
        print_restart_requested(ctx, reply.root());
        return 0;
    }
    if (const auto* approve = std::get_if<Approve>(&command)) {
        const ResolvedAgent agent = resolve(ctx, approve->agent_ref);
        json body = json::object();
        // Labels are optional; approving without any sends an empty object.
        body["labels"] = key_value_object(approve->labels);
        api_post(*ctx.api, agent.path + "/approve", std::move(body));
        return confirm(ctx, "approved {} agent on {}", agent, approve->agent_ref);
    }
    if (const auto* quarantine = std::get_if<Quarantine>(&command)) {
        const ResolvedAgent agent = resolve(ctx, quarantine->agent_ref);
        json body = json::object();
        body["reason"] = quarantine->reason;
        api_post(*ctx.api, agent.path + "/quarantine", std::move(body));
        return confirm(ctx, "quarantined {} agent on {}", agent, quarantine->agent_ref);
    }
    if (const auto* release = std::get_if<Release>(&command)) {
        const ResolvedAgent agent = resolve(ctx, release->agent_ref);
        // Undoes a quarantine by deleting the same sub-path that the quarantine branch posts to.
        api_delete(*ctx.api, agent.path + "/quarantine");
        return confirm(ctx, "released {} agent on {}", agent, release->agent_ref);
    }
    if (const auto* revoke = std::get_if<RevokeCredential>(&command)) {
        const ResolvedAgent agent = resolve(ctx, revoke->agent_ref);
        api_post(*ctx.api, agent.path + "/revoke-credential", json::object());
        return confirm(ctx, "revoked the credential of the {} agent on {}", agent, revoke->agent_ref);
    }
    // Everything else has returned, so only Forget can be left; an alternative without a branch
    // above would make std::get throw here.
    const auto& forget = std::get<Forget>(command);
    const ResolvedAgent agent = resolve(ctx, forget.agent_ref);
    // Deletes the agent's own path with no suffix, unlike release, which removes only the
    // quarantine below it.
    api_delete(*ctx.api, agent.path);
    return confirm(ctx, "forgot the {} agent on {}", agent, forget.agent_ref);
}

// The entry for a parse result: all options are read and converted before the first request goes
// out.
int run_agent(CommandContext& ctx, const Matches& matches) {
    return run_agent(ctx, agent_command_from_matches(matches));
}

}  // namespace cv::commands
