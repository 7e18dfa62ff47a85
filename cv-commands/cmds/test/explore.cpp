// `test explore`: its grammar, the reading of its matches, and the handler of the exploration
// sessions a runner holds for the caller.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/test/commands.hpp"
#include "cv-commands/cmds/test/explore_target.hpp"
#include "cv-commands/cmds/test/files.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/test/test.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// The option that do, snapshot and stop share. Its id must stay "session", the key under which
// explore_command_from_matches reads it for each of them.
ArgSpec session_option() {
    return make_option("session", "session", "SESSION", "");
}

// The session a step goes to: the one given, else the caller's only open session.
std::string find_explore_session(const CommandContext& ctx, const std::optional<std::string>& session) {
    // A given id is returned as typed, without fetching the list, so a wrong one shows up only in
    // the request that uses it.
    if (session) return *session;
    const RecordDoc reply = api_get_record(*ctx.api, "/api/v1/explore-sessions");
    const Record items = reply.root()["items"];
    // A reply whose items member is absent or not an array counts as no open session and ends in
    // the usage error below.
    const std::size_t count = items.is_array() ? items.size() : 0;
    if (count == 0) throw UsageError("no open exploration session: test explore start URL");
    if (count > 1)
        throw UsageError(
            fmt::format("{} open exploration sessions: pass --session (test explore list)", count));
    // count is exactly 1 here, which is what makes begin() valid to dereference.
    return std::string((*items.elements().begin())["id"].string_or(""));
}

// Prints a step reply without its screenshot, which goes to the --screenshot file; 0 when the
// step passed, else 3.
int write_screenshot(const CommandContext& ctx, const Record& reply, const std::optional<std::string>& path) {
    // The file is saved before anything is printed, because both output forms report the path that
    // was written.
    const std::optional<std::filesystem::path> written = save_screenshot_file(ctx, reply, path);
    if (ctx.output == OutputFormat::json) {
        std::vector<std::pair<std::string_view, std::string>> set;
        if (written) {
            std::string file;
            // The added members are passed on as JSON text, so the path has to become a quoted,
            // escaped JSON string here and not a bare one.
            append_json_string(cv::lossy_utf8(written->string()), file);
            set.emplace_back("screenshot_file", std::move(file));
        }
        static constexpr std::string_view kDropped[] = {"screenshot"};
        // If no rewritten text comes back, the reply is printed as it arrived.
        if (std::optional<std::string> shown = object_text_with(reply, set, kDropped)) {
            RecordDoc doc;
            print_json_response(ctx, doc.parse(std::move(*shown)));
        } else {
            print_json_response(ctx, reply);
        }
    } else {
        std::string text = render_explore_session(reply, cell_form(ctx));
        if (written) text += fmt::format("wrote {}\n", cv::lossy_utf8(written->string()));
        write_output(ctx, text);
    }
    return run_result_exit_code(reply);
}

// Builds the request body in layers, where a later layer wins: first the bare flags, then the
// target of the Test file, then the options typed on the command line. Moving the --test step
// further down would let the file overwrite what the caller typed.
int run_start(CommandContext& ctx, const explore_cmd::Start& start) {
    json body = json::object();
    body["allow_hosts"] = start.allow;
    body["screenshot"] = start.screenshot.has_value();
    // A status means the problems are already printed, so the command ends with it before a
    // session is requested. Otherwise the body now holds the file's target, and its allow_hosts
    // already includes the --allow hosts.
    if (start.test) {
        if (const std::optional<int> status = resolve_explore_target(ctx, start, body)) return *status;
    }
    // A typed URL replaces the file's target, so a desktop Test's app and args go. A browser
    // Test's other settings, such as locale and cookies, stay and apply to the new URL.
    if (start.url) {
        body["start_url"] = *start.url;
        body.erase("app");
        body.erase("args");
    }
    // The reverse case: the page to open and the browser settings make no sense for an app and are
    // removed, while args taken from a desktop Test are kept.
    if (start.app) {
        body["app"] = *start.app;
        body.erase("start_url");
        body.erase("browser");
    }
    // Checked after all three sources had their turn, since --test alone may supply the target. A
    // Test with neither a browser nor a desktop part ends here unless a URL or --app was given.
    if (!body.contains("start_url") && !body.contains("app"))
        throw UsageError("test explore start needs URL, --app NAME or --test FILE");
    // Set after the Test file was applied, so that --viewport overrides the file's viewport.
    if (start.viewport) body["viewport"] = parse_viewport(*start.viewport);
    if (start.runner) body["runner"] = *start.runner;
    const RecordDoc doc = send_record(
        *ctx.api, request_json_body(request_new(HttpMethod::POST, "/api/v1/explore-sessions"), body));
    const Record reply = doc.root();
    const auto id = reply["session"]["id"].string();
    const std::optional<std::string> server = ctx.api->server_url();
    if (ctx.stdout_is_terminal && ctx.output != OutputFormat::json && server && id) {
        // Trailing slashes are cut because the format below adds its own; a base ending in "/"
        // would otherwise give "//live".
        std::string_view base = *server;
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        write_error_line(
            ctx, fmt::format("watch it at {}/live?session={}", base, cell_text(*id, error_cell_form(ctx))));
    }
    return write_screenshot(ctx, reply, start.screenshot);
}

// Serves both do and snapshot: a snapshot is a step with an empty script, so both share the
// session lookup, the request and the exit code.
int run_step(CommandContext& ctx, const std::string& script, const std::optional<std::string>& screenshot,
             const std::optional<std::string>& session) {
    const std::string id = find_explore_session(ctx, session);
    // The server is told only whether a screenshot is wanted; the path stays on this side. The
    // nested braces become a JSON object because each inner pair starts with a string.
    const json body = {{"script", script}, {"screenshot", screenshot.has_value()}};
    const RecordDoc reply = send_record(
        *ctx.api,
        request_json_body(request_new(HttpMethod::POST,
                                      fmt::format("/api/v1/explore-sessions/{}/do", encode_path_segment(id))),
                          body));
    return write_screenshot(ctx, reply.root(), screenshot);
}

}  // namespace

// Splits at the first x or X and reads both sides: "1280x800" splits at index 4 into 1280 and 800.
// A second x is left in the height part, so "1280x800x2" fails on "800x2".
json parse_viewport(std::string_view text) {
    const auto x = text.find_first_of("xX");
    if (x == std::string_view::npos) throw viewport_error(text);
    // Errors quote the whole text, not the failing part. The largest number accepted is
    // 4294967295; 4294967296 still parses as 64 bits but is refused by the comparison.
    const auto number = [&](std::string_view part) {
        const auto value = cv::parse_u64(cv::trim_unicode(part), true);
        if (!value || *value > 0xFFFFFFFFu) throw viewport_error(text);
        return *value;
    };
    const std::uint64_t width = number(text.substr(0, x));
    const std::uint64_t height = number(text.substr(x + 1));
    return {{"width", width}, {"height", height}};
}

// The first argument of each option is the id that explore_command_from_matches looks up, and the
// second is the flag: "environment" is typed as --env. Changing an id here means changing the
// reader too. The help texts are looked up in kTestCommands under the full name, such as "explore
// start".
void explore_command_augment(CommandSpec& cmd) {
    CommandSpec start = make_command("start", about_of(kTestCommands, "explore start"));
    ArgSpec url = make_positional("url", "URL", "", false);
    // Without this conflict, run_start would take both and let --app silently win, as it is
    // applied after the URL.
    url.conflicts = {"app"};
    start.args.push_back(std::move(url));
    start.args.push_back(make_option(
        "app", "app", "APP", "Start this app on a runner that explores desktop apps (instead of a URL)"));
    start.args.push_back(path_option(
        "test", "test", "TEST", "Take startUrl, allowHosts and viewport (or the app) from this Test file"));
    ArgSpec env =
        make_option("environment", "env", "NAME",
                    "Resolve the Test file's target with this Environment: the working copy's file, else "
                    "the head revision's");
    // The environment is read only while a Test file is resolved; without --test it would be
    // ignored without a word. The same holds for --param below.
    env.needs = {"test"};
    start.args.push_back(std::move(env));
    ArgSpec param =
        make_option("params", "param", "K=V",
                    "A parameter's value for the Test file's target, above the environment's (repeatable)");
    param.action = ArgAction::append;
    param.needs = {"test"};
    start.args.push_back(std::move(param));
    ArgSpec allow =
        make_option("allow", "allow", "HOST",
                    "Allowed host besides the start URL's (repeatable; *.example.com for subdomains)");
    // Repeats are collected for get_all. Unlike --param this needs no --test, since run_start puts
    // the hosts into the body itself.
    allow.action = ArgAction::append;
    start.args.push_back(std::move(allow));
    start.args.push_back(
        make_option("viewport", "viewport", "VIEWPORT", "Viewport WIDTHxHEIGHT (default 1280x800)"));
    start.args.push_back(
        make_option("runner", "runner", "RUNNER",
                    "Exploration runner: host name or agent id (default: picked by the server)"));
    start.args.push_back(
        path_option("screenshot", "screenshot", "FILE", "Save a screenshot of the page (PNG)"));
    cmd.subs.push_back(std::move(start));

    CommandSpec do_cmd = make_command("do", about_of(kTestCommands, "explore do"));
    // Optional for the parser because --file can stand in for it; run_test_explore checks that
    // exactly one of the two is given.
    do_cmd.args.push_back(make_positional(
        "script", "SCRIPT", "Test API calls, e.g. 'app.click({ role: \"button\", name: \"Next\" })'", false));
    do_cmd.args.push_back(path_option("file", "file", "FILE", "Read the fragment from this file instead"));
    do_cmd.args.push_back(path_option("screenshot", "screenshot", "FILE",
                                      "Save a screenshot of the page after the fragment (PNG)"));
    do_cmd.args.push_back(session_option());
    cmd.subs.push_back(std::move(do_cmd));

    CommandSpec snapshot = make_command("snapshot", about_of(kTestCommands, "explore snapshot"));
    snapshot.args.push_back(path_option("screenshot", "screenshot", "FILE", ""));
    snapshot.args.push_back(session_option());
    cmd.subs.push_back(std::move(snapshot));

    CommandSpec stop = make_command("stop", about_of(kTestCommands, "explore stop"));
    stop.args.push_back(session_option());
    cmd.subs.push_back(std::move(stop));

    cmd.subs.push_back(make_command("list", about_of(kTestCommands, "explore list")));
    cmd.subs.push_back(make_command("runners", about_of(kTestCommands, "explore runners")));
    cmd.subs.push_back(make_command("pair", about_of(kTestCommands, "explore pair")));
}

ExploreCommand explore_command_from_matches(const Matches& m) {
    const std::string_view sub = subcommand_at(m, 2);
    if (sub.empty()) throw missing_subcommand_error();
    if (sub == "start") {
        // The values are matched to the members by position, and many share one type, so this
        // order must follow the declaration of Start. Swapping two of the optional strings would
        // still compile and send the wrong value. The same goes for Do and Snapshot.
        return explore_cmd::Start{m.get("url"),         m.get("app"),        m.get("test"),
                                  m.get("environment"), m.get_all("params"), m.get_all("allow"),
                                  m.get("viewport"),    m.get("runner"),     m.get("screenshot")};
    }
    if (sub == "do")
        return explore_cmd::Do{m.get("script"), m.get("file"), m.get("screenshot"), m.get("session")};
    if (sub == "snapshot") return explore_cmd::Snapshot{m.get("screenshot"), m.get("session")};
    if (sub == "stop") return explore_cmd::Stop{m.get("session")};
    if (sub == "list") return explore_cmd::List{};
    if (sub == "runners") return explore_cmd::Runners{};
    if (sub == "pair") return explore_cmd::Pair{};
    throw unknown_subcommand_error(sub);
}

int run_test_explore(CommandContext& ctx, ExploreCommand command) {
    if (const auto* c = std::get_if<explore_cmd::Start>(&command)) return run_start(ctx, *c);
    if (const auto* c = std::get_if<explore_cmd::Do>(&command)) {
        // Equal means both or neither were given, and both cases are refused.
        if (c->script.has_value() == c->file.has_value())
            throw UsageError("test explore do needs SCRIPT or --file F");
        // A relative path is taken from ctx.cwd; an absolute one replaces it, as the path operator
        // does.
        const std::string script = c->script ? *c->script : read_text_file(ctx.cwd / *c->file);
        return run_step(ctx, script, c->screenshot, c->session);
    }
    if (const auto* c = std::get_if<explore_cmd::Snapshot>(&command))
        return run_step(ctx, "", c->screenshot, c->session);
    if (const auto* c = std::get_if<explore_cmd::Stop>(&command)) {
        // The lookup is the same as for a step, so a bare stop ends the caller's only open session
        // and refuses to choose among several.
        const std::string id = find_explore_session(ctx, c->session);
        api_delete(*ctx.api, "/api/v1/explore-sessions/" + encode_path_segment(id));
        // JSON output prints nothing for a stop; success shows in the exit code alone.
        if (ctx.output != OutputFormat::json)
            write_output_line(ctx, "stopped " + cell_text(id, cell_form(ctx)));
        return 0;
    }
    if (std::holds_alternative<explore_cmd::List>(command)) {
        const RecordDoc reply = api_get_record(*ctx.api, "/api/v1/explore-sessions");
        print_explore_sessions(ctx, reply.root());
        return 0;
    }
    if (std::holds_alternative<explore_cmd::Runners>(command)) {
        const RecordDoc reply = api_get_record(*ctx.api, "/api/v1/explore-runners");
        print_explore_runners(ctx, reply.root());
        return 0;
    }
    // Pair is what remains after the tests above. An alternative added to ExploreCommand needs its
    // own branch before this point, or it would request a pairing.
    const RecordDoc reply = send_record(
        *ctx.api,
        request_json_body(request_new(HttpMethod::POST, "/api/v1/explore-pairings"), json::object()));
    print_lend_instructions(ctx, reply.root());
    return 0;
}

}  // namespace cv::commands
