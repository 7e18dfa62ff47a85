// `rollout`, `releases` and `pin`: their grammars, the readers of their matches and their handlers.
#include "cv-commands/cmds/delivery/rollout.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/connection/inventory.hpp"
#include "cv-commands/views/delivery/rollout.hpp"
#include "cv-commands/workcopy/archive.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/selector_table.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// The steering subcommands, in grammar order: name (also the action word) and about text.
struct SteerRow {
    // The same text is registered as the subcommand, compared by the reader and sent as the last
    // segment of the request path. Renaming a row therefore changes the request as well:
    // "start-stage" posts to "/api/v1/rollouts/{ro}/start-stage".
    std::string_view name;
    std::string_view about;
};
// One table feeds both the grammar and the reader, so a new steering action needs a row here and
// its entry in kRolloutCommands, and no new branch.
constexpr SteerRow kSteering[] = {
    {"pause", about_of(kRolloutCommands, "pause")},
    {"resume", about_of(kRolloutCommands, "resume")},
    {"advance", about_of(kRolloutCommands, "advance")},
    {"abort", about_of(kRolloutCommands, "abort")},
    {"approve", about_of(kRolloutCommands, "approve")},
    {"start-stage", about_of(kRolloutCommands, "start-stage")},
};

// The id doubles as the long option name, which suits single words such as "to" and "revision". It
// is passed twice and so copied, not moved. Options made here are optional; a caller that needs
// one sets `required` afterwards.
ArgSpec i64_option(std::string id, std::string value_name, std::string help) {
    ArgSpec a = int_option(id, id, std::move(value_name), std::move(help), ValueKind::i64);
    a.hyphen_value_needs_separator = true;
    return a;
}

// Shared by `show`, `wait` and the steering subcommands; their readers all fetch it under the id
// "ro".
ArgSpec ro_positional() {
    return make_positional("ro", "RO", "", true);
}

void rollout_act_augment(CommandSpec& cmd) {
    cmd.args.push_back(ro_positional());
    cmd.args.push_back(make_option("reason", "reason", "REASON", ""));
}

// Counterpart of rollout_act_augment: the ids "ro" and "reason" must match in both. A missing
// reason stays an empty optional and is no error.
RolloutAct rollout_act_from_matches(const Matches& m) {
    return {required_value(m, "ro"), m.get("reason")};
}

}  // namespace

// ---- rollout ----

void rollout_command_augment(CommandSpec& cmd) {
    CommandSpec list = make_command("list", about_of(kRolloutCommands, "list"));
    list.args.push_back(make_option("state", "state", "STATE", ""));
    cmd.subs.push_back(std::move(list));

    CommandSpec show = make_command("show", about_of(kRolloutCommands, "show"));
    show.args.push_back(ro_positional());
    cmd.subs.push_back(std::move(show));

    CommandSpec start = make_command("start", about_of(kRolloutCommands, "start"));
    ArgSpec kind = make_positional("kind", "KIND", "", true);
    // The accepted words come from the AgentKind enum, the same type the reader converts to, so
    // there is no second list to keep in step.
    kind.values = enum_values<AgentKind>();
    start.args.push_back(std::move(kind));
    // TO may be left out; run_start then fills in the latest revision.
    start.args.push_back(i64_option("to", "TO", ""));
    start.args.push_back(make_option("policy", "policy", "POLICY", ""));
    cmd.subs.push_back(std::move(start));

    for (const SteerRow& row : kSteering) {
        CommandSpec steer = make_command(std::string(row.name), std::string(row.about));
        rollout_act_augment(steer);
        cmd.subs.push_back(std::move(steer));
    }

    CommandSpec wait = make_command("wait", about_of(kRolloutCommands, "wait"));
    wait.args.push_back(ro_positional());
    cmd.subs.push_back(std::move(wait));
}

RolloutCommand rollout_command_from_matches(const Matches& m) {
    using namespace rollout_cmd;
    const std::string_view name = subcommand_at(m, 1);
    // Here a missing subcommand shows as an empty name, so this test has to precede the
    // comparisons, or it would be reported as an unknown subcommand.
    if (name.empty()) throw missing_subcommand_error();
    if (name == "list") return List{m.get("state")};
    if (name == "show") return Show{required_value(m, "ro")};
    if (name == "start") {
        Start start;
        start.kind = enum_value<AgentKind>(required_value(m, "kind"), "kind");
        start.to = integer_value<std::int64_t>(m, "to");
        start.policy = m.get("policy");
        return start;
    }
    // The row's name is copied into an owned string, and any matching row yields the same Steer
    // type, told apart only by that action word.
    for (const SteerRow& row : kSteering) {
        if (row.name == name) return Steer{std::string(row.name), rollout_act_from_matches(m)};
    }
    if (name == "wait") return Wait{required_value(m, "ro")};
    throw unknown_subcommand_error(name);
}

std::string rollout_api_path(std::string_view ro) {
    return "/api/v1/rollouts/" + id_segment(ro, TypedId{"RO"});
}

// Builds one line of progress text. Number 12 in state "running" with a stage "canary", itself
// "active", and 3 of 10 agents applied gives "RO-12 running: stage canary active 3/10". Without a
// current stage the line stops after the state. Missing counts are shown as 0.
std::string rollout_progress_line(const Record& rollout) {
    const std::string number = rollout["number"].compact_text();
    const std::string_view state = rollout["state"].string_or({});
    const auto stage = current_rollout_stage(rollout);
    if (!stage) return fmt::format("RO-{} {}", number, state);
    return fmt::format("RO-{} {}: stage {} {} {}/{}", number, state, json_field_text(*stage, "name"),
                       json_field_text(*stage, "state"), (*stage)["agents_applied"].i64_or_zero(),
                       (*stage)["agents_total"].i64_or_zero());
}

namespace {

int run_start(CommandContext& ctx, const rollout_cmd::Start& s) {
    // The optional is tested for presence, not for its value, so an explicit `--to 0` is sent as
    // 0. latest_revision is called only when the option was left out.
    const std::int64_t to = s.to ? *s.to : latest_revision(ctx);
    json body = json::object();
    body["agent_kind"] = enum_name(s.kind);
    body["to_revision"] = to;
    body["policy"] = core::text_or_null(s.policy);
    print_rollout_started(ctx, api_post_record(*ctx.api, "/api/v1/rollouts", body).root());
    return 0;
}

void post_rollout_action(CommandContext& ctx, std::string_view ro, std::string_view action,
                         const std::optional<std::string>& reason) {
    // The `reason` key is part of the body even when the user gave none.
    json body = json::object();
    body["reason"] = core::text_or_null(reason);
    print_rollout_state(
        ctx, api_post_record(*ctx.api, fmt::format("{}/{}", rollout_api_path(ro), action), body).root());
}

// Polls the rollout until it reaches a final state. The first request goes out at once; the poll
// interval lies between a reply and the next request. Ctrl-C ends the process as at any other time.
int wait_rollout(CommandContext& ctx, const std::string& ro) {
    // The path and the interval are both settled before the loop, so an empty id or an interval
    // that is refused ends the command before the first request.
    const std::string path = rollout_api_path(ro);
    const auto interval = checked_poll_interval(ctx);
    // A progress line starts with "RO-" and so never equals this empty text: the first reply is
    // always reported.
    std::string last_line;
    for (;;) {
        const RecordDoc reply = api_get_record(*ctx.api, path);
        const Record rollout = reply.root();
        std::string line = rollout_progress_line(rollout);
        // Only a changed line is written: polls that show 3/10, 3/10 and 4/10 produce two lines,
        // not three. The comparison uses the raw line, before cell_text prepares it for output.
        if (line != last_line) {
            // Progress goes to the error output, which keeps it apart from the final detail
            // printed below.
            write_error_line(ctx, cell_text(line, error_cell_form(ctx)));
            last_line = std::move(line);
        }
        const auto state = rollout["state"].string();
        // These three states end the wait. Any other state, or a reply without one, leads to
        // another round.
        if (state == "completed" || state == "halted" || state == "aborted") {
            print_rollout_detail(ctx, rollout);
            // Scripts can rely on the code: 0 only for "completed", 3 for a rollout that ended as
            // "halted" or "aborted".
            return state == "completed" ? 0 : 3;
        }
        sleep_for(interval, nullptr);
    }
}

}  // namespace

// Tries the alternatives one by one; the last line takes Wait with std::get, so a new alternative
// needs its own branch before it. Waiting and errors apart, the branches return 0 once the reply
// is printed.
int run_rollout(CommandContext& ctx, const RolloutCommand& command) {
    if (const auto* list = std::get_if<rollout_cmd::List>(&command)) {
        print_listing(ctx, path_with_query("/api/v1/rollouts", {{"state", list->state}}),
                      rollout_list_table(cell_form(ctx)));
        return 0;
    }
    if (const auto* show = std::get_if<rollout_cmd::Show>(&command)) {
        const RecordDoc rollout = api_get_record(*ctx.api, rollout_api_path(show->ro));
        if (ctx.output == OutputFormat::json) {
            print_json_response(ctx, rollout.root());
        } else {
            write_output(ctx, render_rollout(rollout.root(), cell_form(ctx)));
        }
        return 0;
    }
    if (const auto* start = std::get_if<rollout_cmd::Start>(&command)) return run_start(ctx, *start);
    if (const auto* steer = std::get_if<rollout_cmd::Steer>(&command)) {
        // The action enters the path without encoding. The reader takes it from kSteering, never
        // from free text, and code that builds a Steer directly has to keep to those words.
        post_rollout_action(ctx, steer->act.ro, steer->action, steer->act.reason);
        return 0;
    }
    return wait_rollout(ctx, std::get<rollout_cmd::Wait>(command).ro);
}

int run_rollout(CommandContext& ctx, const Matches& matches) {
    return run_rollout(ctx, rollout_command_from_matches(matches));
}

// Has the same signature as the other handlers but reads nothing from the matches.
int run_releases(CommandContext& ctx, const Matches&) {
    print_release_list(ctx, api_get_record(*ctx.api, "/api/v1/releases").root());
    return 0;
}

// ---- pin ----

void pin_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kPinCommands, "list")));

    CommandSpec create = make_command("create", about_of(kPinCommands, "create"));
    ArgSpec revision = i64_option("revision", "REVISION", "");
    // i64_option yields an optional argument, so the requirement is added here; the reader counts
    // on it with required_integer.
    revision.required = true;
    create.args.push_back(std::move(revision));
    ArgSpec selector = make_option("selector", "selector", "SELECTOR", "");
    // Declared on `--selector` alone, naming the other option by id. create_pin still chooses by
    // its own tests, because a PinCommand can also reach run_pin without passing through the
    // parser.
    selector.conflicts = {"agent"};
    create.args.push_back(std::move(selector));
    ArgSpec kind = make_option("kind", "kind", "KIND", "");
    kind.values = enum_values<AgentKind>();
    // Repeated uses add up: two `--kind` options reach the reader as two values from get_all.
    kind.action = ArgAction::append;
    create.args.push_back(std::move(kind));
    create.args.push_back(make_option("agent", "agent", "AGENT", "Pin one agent (host name)"));
    ArgSpec reason = make_option("reason", "reason", "REASON", "");
    reason.required = true;
    create.args.push_back(std::move(reason));
    create.args.push_back(make_option("from", "from", "FROM", "Start time (RFC 3339)"));
    create.args.push_back(make_option("until", "until", "UNTIL", "End time (RFC 3339)"));
    cmd.subs.push_back(std::move(create));

    CommandSpec del = make_command("delete", about_of(kPinCommands, "delete"));
    del.args.push_back(make_positional("id", "ID", "", true));
    cmd.subs.push_back(std::move(del));
}

PinCommand pin_command_from_matches(const Matches& m) {
    using namespace pin_cmd;
    const std::string_view name = subcommand_at(m, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "list") return pin_cmd::List{};
    if (name == "create") {
        Create c;
        c.revision = required_integer<std::int64_t>(m, "revision");
        c.selector = m.get("selector");
        // Each word is converted separately; order and repeats are kept.
        for (const auto& kind : m.get_all("kind")) c.kind.push_back(enum_value<AgentKind>(kind, "kind"));
        c.agent = m.get("agent");
        c.reason = required_value(m, "reason");
        c.from = m.get("from");
        c.until = m.get("until");
        return c;
    }
    if (name == "delete") return Delete{required_value(m, "id")};
    throw unknown_subcommand_error(name);
}

namespace {

// Creates a pin for one agent or for a selector. An agent alone allows no kind or one, and the
// body gets `agent_id`. A selector needs at least one kind, and the body gets `selector` and
// `agent_kinds`. With neither, the call is an error. The revision, reason and times are common to
// both forms.
int create_pin(CommandContext& ctx, const pin_cmd::Create& c) {
    // The kind of pin is decided before anything is parsed or sent.
    json body = json::object();
    if (c.agent && !c.selector) {
        // Tested before resolve_agent, so two kinds are refused without looking the agent up.
        if (c.kind.size() > 1) throw error_from_message("an agent pin takes one --kind");
        // Stays empty when no kind was given, which leaves the lookup to go by the host name
        // alone.
        std::optional<AgentKind> kind;
        if (!c.kind.empty()) kind = c.kind.front();
        const json agent = resolve_agent(ctx, *c.agent, kind);
        // A pin without an agent id and without a selector could read as one on every agent.
        body["agent_id"] = agent_id(agent, *c.agent);
    } else if (c.selector) {
        if (c.kind.empty()) throw error_from_message("a selector pin needs --kind");
        body["selector"] = core::selector_to_json(parse_selector_arg(*c.selector));
        body["agent_kinds"] = agent_kind_names(c.kind);
    } else {
        throw error_from_message("give --selector with --kind, or --agent HOST");
    }
    body["revision"] = c.revision;
    body["reason"] = c.reason;
    // Both times are passed on as typed; an omitted one still has its key in the body.
    body["starts_at"] = core::text_or_null(c.from);
    body["expires_at"] = core::text_or_null(c.until);
    print_pin_created(ctx, api_post_record(*ctx.api, "/api/v1/pins", body).root());
    return 0;
}

}  // namespace

int run_pin(CommandContext& ctx, const PinCommand& command) {
    if (std::holds_alternative<pin_cmd::List>(command)) {
        print_pin_list(ctx, get_first_page_record(ctx, "/api/v1/pins").root());
        return 0;
    }
    if (const auto* create = std::get_if<pin_cmd::Create>(&command)) return create_pin(ctx, *create);
    const std::string& id = std::get<pin_cmd::Delete>(command).id;
    // The outcome is printed only after this returns, so a delete that throws is never reported as
    // done. The path uses the checked segment, the message the id as typed.
    send_checked(*ctx.api, request_new(HttpMethod::DELETE, "/api/v1/pins/" + id_segment(id, TypedId{"ID"})));
    print_outcome(ctx, json{{"deleted", id}}, "deleted pin " + id);
    return 0;
}

int run_pin(CommandContext& ctx, const Matches& matches) {
    return run_pin(ctx, pin_command_from_matches(matches));
}

// Gives one name per kind in the same order, duplicates included, and an empty list for no kinds.
// The names are copied into owned strings.
std::vector<std::string> agent_kind_names(std::span<const core::AgentKind> kinds) {
    std::vector<std::string> out;
    out.reserve(kinds.size());
    for (core::AgentKind k : kinds) out.emplace_back(core::agent_kind_name(k));
    return out;
}

}  // namespace cv::commands
