// `agent`: the frame of its handler, its reading subcommands, the live tap, the Elastic Agent
// actions and diagnostics, and the control actions.
#include "cv-commands/views/fleet/agent.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/enroll/commands.hpp"
#include "cv-commands/cmds/fleet/bundle_file.hpp"
#include "cv-commands/cmds/fleet/commands.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kTapWait{1};
constexpr std::string_view kElasticAgent = "elastic-agent";

const json& member(const json& value, std::string_view key) {
    return json_member(value, key);
}

// The agent a reference names, and its API path.
struct ResolvedAgent {
    json record;
    std::string path;
};

ResolvedAgent resolve(const CommandContext& ctx, const AgentRef& ref) {
    json record = resolve_agent(ctx, ref.host, ref.kind);
    std::string path = agent_api_path(record, ref.host);
    return {std::move(record), std::move(path)};
}

ResolvedAgent resolve_elastic_agent(const CommandContext& ctx, std::string_view host) {
    return resolve(ctx, AgentRef{std::string(host), AgentKind::ElasticAgent});
}

json key_value_object(std::span<const std::string> items) {
    json object = json::object();
    for (auto& [key, value] : parse_key_values(items)) object[key] = std::move(value);
    return object;
}

// The confirmation of a control action: the template filled with the agent's kind and HOST as typed.
int confirm(const CommandContext& ctx, fmt::format_string<std::string, const std::string&> text,
            const ResolvedAgent& agent, const AgentRef& ref) {
    return print_ok_message(ctx, fmt::format(text, json_field_text(agent.record, "kind"), ref.host));
}

// ---- the live tap ----

json tap_body(const agent_cmd::Tap& tap) {
    json body = json::object();
    body["inputs"] = tap.inputs;
    body["interval_ms"] = tap.interval_ms;
    body["limit"] = tap.limit;
    body["max_events"] = tap.max_events ? json(*tap.max_events) : json(nullptr);
    body["outputs"] = tap.outputs;
    body["seconds"] = tap.seconds;
    return body;
}

// Prints the page's events, one compact line each, in one write, and flushes them so that each page
// is out before the next poll, whatever standard output is connected to.
void print_tap_events(const CommandContext& ctx, const Record& events) {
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
    std::int64_t cursor = 0;
    // The events of the last done page that left the cursor where it was, as compact text.
    std::optional<std::string> stuck_events;
    for (;;) {
        const std::int64_t asked = cursor;
        const RecordDoc reply = api_get_record(*ctx.api, page_path + std::to_string(asked));
        const Record page = reply.root();
        const std::optional<std::string_view> state = page["state"].string();
        const bool done = state == "done";
        Record events = page["events"];
        if (!events.is_array()) events = Record();
        const bool had_events = !events.empty();
        std::optional<std::string> events_text;
        if (done && had_events) events_text = events.compact_text();
        if (events_text && events_text == stuck_events) {
            throw Error(fmt::format("tap {}: the server repeated the page after {}", tap_id, asked));
        }
        if (had_events) print_tap_events(ctx, events);
        if (const auto next = page["next"].as_i64()) cursor = *next;
        if (state == "queued" || state == "running") {
            stuck_events.reset();
            sleep_for(kTapWait, nullptr);
            continue;
        }
        if (done) {
            if (!had_events) return 0;
            stuck_events = cursor == asked ? std::move(events_text) : std::nullopt;
            continue;
        }
        throw Error(fmt::format("tap {}: {}", one_line(state.value_or("?")),
                                one_line(page["error"].string_or("the tap did not run"))));
    }
}

int run_tap(CommandContext& ctx, const agent_cmd::Tap& tap) {
    const ResolvedAgent agent = resolve(ctx, tap.agent_ref);
    const std::string tap_path = agent.path + "/taps";
    const RecordDoc start = send_body_record(ctx, HttpMethod::POST, tap_path, tap_body(tap));
    const std::string id(start.root()["id"].string_or({}));
    if (id.empty()) throw Error("no tap id in " + json_compact_text(start.root()));
    return follow_tap(ctx, id, tap_path + "/" + encode_path_segment(id) + "?after=");
}

// ---- Elastic Agent diagnostics ----

int run_diagnostics(CommandContext& ctx, const DiagnosticsCommand& command) {
    using namespace diagnostics_cmd;
    if (const auto* request = std::get_if<Request>(&command)) {
        const ResolvedAgent agent = resolve_elastic_agent(ctx, request->host);
        json data = json::object();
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
    const auto& download = std::get<Download>(command);
    const ResolvedAgent agent = resolve_elastic_agent(ctx, download.host);
    const json listing = api_get_required_json(*ctx.api, agent.path + "/diagnostics");
    const json* found = nullptr;
    if (const json& items = member(listing, "items"); items.is_array()) {
        for (const auto& item : items) {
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
    const std::filesystem::path target =
        chosen ? ctx.cwd / *download.out : ctx.cwd / bundle_file_name(member(*found, "file_name"));
    if (!chosen) check_bundle_target_free(target);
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
        return reply.root()["state"].string() == "done" ? 0 : 3;
    }
    if (const auto* logs = std::get_if<Logs>(&command)) {
        const ResolvedAgent agent = resolve(ctx, logs->agent_ref);
        const std::string* kind = json_string_member(agent.record, "kind");
        if (kind != nullptr && *kind == kElasticAgent) {
            const RecordDoc reply = api_get_record(*ctx.api, agent.path + "/components");
            print_agent_units(ctx, reply.root());
            return 0;
        }
        std::optional<std::string> level;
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
        api_delete(*ctx.api, agent.path + "/quarantine");
        return confirm(ctx, "released {} agent on {}", agent, release->agent_ref);
    }
    if (const auto* revoke = std::get_if<RevokeCredential>(&command)) {
        const ResolvedAgent agent = resolve(ctx, revoke->agent_ref);
        api_post(*ctx.api, agent.path + "/revoke-credential", json::object());
        return confirm(ctx, "revoked the credential of the {} agent on {}", agent, revoke->agent_ref);
    }
    const auto& forget = std::get<Forget>(command);
    const ResolvedAgent agent = resolve(ctx, forget.agent_ref);
    api_delete(*ctx.api, agent.path);
    return confirm(ctx, "forgot the {} agent on {}", agent, forget.agent_ref);
}

int run_agent(CommandContext& ctx, const Matches& matches) {
    return run_agent(ctx, agent_command_from_matches(matches));
}

}  // namespace cv::commands
