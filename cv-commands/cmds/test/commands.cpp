// `test`: its grammar, the reading of its matches, and the handler of every subcommand but
// `explore` (explore.cpp).
#include "cv-commands/cmds/test/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cli/grammar_read.hpp"
#include "cv-commands/cli/options.hpp"
#include "cv-commands/cmds/test/files.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/output/rows.hpp"
#include "cv-commands/views/test.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/selector_table.hpp"
#include "cv-core/text.hpp"
#include "cv-runner/import.hpp"
#include "cv-spec/schema/schema_test.hpp"

namespace cv::commands {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string path_string(const fs::path& path) {
    return cv::lossy_utf8(path.string());
}

json path_texts(const std::vector<fs::path>& paths) {
    json out = json::array();
    for (const auto& p : paths) out.push_back(path_string(p));
    return out;
}

void append_wrote_lines(const std::vector<fs::path>& paths, std::string& text) {
    for (const auto& p : paths) text += fmt::format("wrote {}\n", path_string(p));
}

int run_runs(CommandContext& ctx, const test_cmd::Runs& c) {
    json reply = list_all(*ctx.api, fmt::format("/api/v1/tests/{}/runs", encode_path_segment(c.name)));
    if (!c.all) {
        json items = reply.is_object() && reply.contains("items") && reply["items"].is_array()
                         ? reply["items"]
                         : json::array();
        drop_passed_items(items);
        reply["items"] = std::move(items);
    }
    print_test_runs(ctx, reply);
    return 0;
}

int run_run_show(CommandContext& ctx, const test_cmd::RunShow& c) {
    json reply = api_get(*ctx.api, "/api/v1/test-runs/" + encode_path_segment(c.run));
    std::vector<fs::path> written;
    if (c.evidence) written = download_evidence(ctx, c.run, reply, ctx.cwd / *c.evidence);
    if (ctx.output == OutputFormat::json) {
        if (c.evidence && reply.is_object()) reply["evidence_files"] = path_texts(written);
        print_json_response(ctx, reply);
        return 0;
    }
    std::string text = render_test_run(reply);
    append_wrote_lines(written, text);
    write_output(ctx, text);
    return 0;
}

int run_history(CommandContext& ctx, const test_cmd::History& c) {
    std::optional<std::string> days;
    if (c.days) days = std::to_string(*c.days);
    const std::string path =
        path_with_query(fmt::format("/api/v1/tests/{}/history", encode_path_segment(c.name)),
                        {{"environment", c.environment}, {"days", days}});
    print_test_history(ctx, api_get(*ctx.api, path), c.name, c.days.value_or(30));
    return 0;
}

std::string try_text(const json& reply) {
    std::string text = fmt::format("{}: {} in {} ms on {}\n", json_field_text(reply, "test"),
                                   json_field_text(reply, "result"),
                                   core::json_as_i64(json_member(reply, "duration_ms")).value_or(0),
                                   json_field_text(json_member(reply, "runner"), "name"));
    const json& steps = json_member(reply, "steps");
    if (steps.is_array()) {
        std::size_t number = 0;
        for (const json& step : steps) {
            ++number;
            const std::string* result = json_string_member(step, "result");
            const std::string* name = json_string_member(step, "name");
            const std::string* error = json_string_member(step, "error");
            const auto line = core::json_as_i64(json_member(step, "line"));
            text += fmt::format("  {:02} {} {}{}{}\n", number, result != nullptr ? *result : "-",
                                name != nullptr ? *name : "", line ? fmt::format(" (line {})", *line) : "",
                                error != nullptr ? ": " + *error : "");
        }
    }
    if (const std::string* message = json_string_member(reply, "message")) text += *message + "\n";
    if (const std::string* output = json_string_member(reply, "output");
        output != nullptr && !output->empty())
        text += fmt::format("--- output\n{}\n", cv::trim_unicode_end(*output));
    return text;
}

int run_try(CommandContext& ctx, const test_cmd::Try& c) {
    const TestFile file = load_test_file(ctx, c.file);
    json body = json::object();
    body["path"] = file.path;
    body["content"] = file.text;
    if (spec::script_imports_modules(file.test)) {
        const std::vector<ModuleFile> modules = read_test_modules(ctx, c.file);
        if (!modules.empty()) body["module_files"] = module_file_values(modules);
    }
    if (c.runner) body["runner"] = *c.runner;
    if (c.environment) {
        body["environment"] = *c.environment;
        if (auto found = load_working_copy_environments(ctx, *c.environment)) {
            body["environment_file"] = {{"path", std::move(found->path)},
                                        {"content", std::move(found->text)}};
        }
    }
    if (!c.params.empty()) {
        json params = json::object();
        for (auto& [key, value] : parse_key_values(c.params)) params[key] = value;
        body["params"] = std::move(params);
    }
    const json reply = api_post(*ctx.api, "/api/v1/tools/tests/try", std::move(body));
    std::vector<fs::path> written;
    if (c.out) written = write_try_output(ctx.cwd / *c.out, reply);
    if (ctx.output == OutputFormat::json) {
        json shown = reply;
        if (shown.is_object()) {
            if (!shown.contains("evidence")) shown["evidence"] = nullptr;
            if (shown["evidence"].is_array()) {
                for (json& part : shown["evidence"]) {
                    if (!part.is_object()) continue;
                    part.erase("data");
                    part.erase("text");
                }
            }
            shown["files"] = path_texts(written);
        }
        print_json_response(ctx, shown);
    } else {
        std::string text = try_text(reply);
        append_wrote_lines(written, text);
        write_output(ctx, text);
    }
    return run_result_exit_code(reply);
}

int run_import_chrome(CommandContext& ctx, const test_cmd::ImportChrome& c) {
    const std::string text = read_text_file(ctx.cwd / c.file);
    json recording;
    try {
        recording = json_from_slice(text);
    } catch (const Error& e) {
        throw file_error(c.file, e.full_text());
    }
    runner::ChromeImportOptions options;
    options.name = c.name;
    options.owner = c.owner.value_or("unowned");
    options.interval = c.interval;
    if (c.selector) options.selector = core::selector_to_json(parse_selector_arg(*c.selector));
    const runner::ChromeImportResult result = runner::import_chrome_recording(options, recording);

    std::vector<std::string> warnings;
    if (!c.owner) warnings.push_back("metadata.owner is unowned: set the owning team");
    warnings.insert(warnings.end(), result.warnings.begin(), result.warnings.end());
    std::vector<TypedValue> typed;
    for (const auto& v : result.typed_values) {
        warnings.push_back(fmt::format("line {}: typed value ({} characters) for {} is a literal in the spec",
                                       v.line, v.length, v.selector));
        typed.push_back({v.line, v.selector, v.length});
    }

    const std::optional<WorkingCopy> wc = find_working_copy(ctx.cwd);
    const fs::path base = wc ? wc->root : ctx.cwd;
    write_working_file(base, result.path, result.file);
    const fs::path test_file = base / result.path;
    std::optional<fs::path> monitor_file;
    if (result.monitor) {
        write_working_file(base, result.monitor->path, result.monitor->file);
        monitor_file = base / result.monitor->path;
    }

    if (ctx.output == OutputFormat::json) {
        json out = json::object();
        out["path"] = result.path;
        out["file"] = path_string(test_file);
        out["monitor"] = monitor_file
                             ? json{{"path", result.monitor->path}, {"file", path_string(*monitor_file)}}
                             : json(nullptr);
        out["warnings"] = warnings;
        out["dropped_passwords"] = result.dropped_passwords;
        out["typed_values"] = serialize_typed_literals(typed);
        print_json_response(ctx, out);
        return 0;
    }
    std::string out = fmt::format("wrote {}\n", path_string(test_file));
    if (monitor_file) out += fmt::format("wrote {}\n", path_string(*monitor_file));
    if (result.dropped_passwords != 0)
        out += fmt::format("dropped {} password value(s): use secret references\n", result.dropped_passwords);
    for (const auto& w : warnings) out += fmt::format("warning: {}\n", w);
    write_output(ctx, out);
    return 0;
}

}  // namespace

void test_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", "Tests with the monitors that run them"));

    CommandSpec show = make_command("show", "A test with its monitors and latest runs");
    show.args.push_back(make_positional("name", "NAME", "", true));
    cmd.subs.push_back(std::move(show));

    CommandSpec runs = make_command("runs", "Failed runs of a test, by any monitor or on request");
    runs.args.push_back(make_positional("name", "NAME", "", true));
    runs.args.push_back(make_flag("all", "all", "Also passed runs"));
    cmd.subs.push_back(std::move(runs));

    CommandSpec run_show = make_command("run-show", "A run; --evidence downloads its evidence");
    run_show.args.push_back(make_positional("run", "RUN", "", true));
    run_show.args.push_back(path_arg(make_option("evidence", "evidence", "EVIDENCE", "")));
    cmd.subs.push_back(std::move(run_show));

    CommandSpec history =
        make_command("history", "A test's kept runs per environment: counts, flaky rate and daily durations");
    history.args.push_back(make_positional("name", "NAME", "", true));
    history.args.push_back(make_option("environment", "env", "E", "Runs of this environment only"));
    ArgSpec days = make_option("days", "days", "N", "Days back from now, 1 to 365 (default 30)");
    days.kind = ValueKind::u16;
    days.range = IntRange{1, 365};
    days.whole_number_range = true;
    history.args.push_back(std::move(days));
    cmd.subs.push_back(std::move(history));

    CommandSpec try_cmd = make_command("try", "Run a Test file once on an exploration runner");
    try_cmd.args.push_back(path_arg(make_positional("file", "FILE", "", true)));
    try_cmd.args.push_back(path_arg(make_option(
        "out", "out", "OUT", "Write result.json, a snapshot per step and the last screenshot here")));
    try_cmd.args.push_back(
        make_option("runner", "runner", "RUNNER",
                    "Exploration runner: host name or agent id (default: picked by the server)"));
    try_cmd.args.push_back(make_option(
        "environment", "env", "NAME",
        "Take the values of this Environment: the working copy's file, else the head revision's"));
    ArgSpec param =
        make_option("params", "param", "K=V", "A parameter's value, above the environment's (repeatable)");
    param.action = ArgAction::append;
    try_cmd.args.push_back(std::move(param));
    cmd.subs.push_back(std::move(try_cmd));

    CommandSpec explore = make_command("explore", "");
    explore.subcommand_required = true;
    explore_command_augment(explore);
    explore.about = "Explore a target on an exploration runner";
    cmd.subs.push_back(std::move(explore));

    CommandSpec import =
        make_command("import-chrome",
                     "Convert a Chrome Recorder export into a Test file, and with --interval a Monitor file");
    import.args.push_back(make_positional("name", "NAME", "", true));
    import.args.push_back(path_arg(make_positional("file", "FILE", "", true)));
    import.args.push_back(
        make_option("owner", "owner", "OWNER", "Owner team (default: a placeholder to fill in)"));
    import.args.push_back(make_option("selector", "selector", "SELECTOR",
                                      "The monitor's runner selector in the short form (needs --interval)"));
    import.args.push_back(make_option("interval", "interval", "INTERVAL",
                                      "Also write a Monitor that runs the test at this interval"));
    cmd.subs.push_back(std::move(import));
}

TestCommand test_command_from_matches(const Matches& m) {
    const std::string_view sub = subcommand_at(m, 1);
    if (sub.empty()) throw missing_subcommand_error();
    if (sub == "list") return test_cmd::List{};
    if (sub == "show") return test_cmd::Show{required_value(m, "name")};
    if (sub == "runs") return test_cmd::Runs{required_value(m, "name"), m.flag("all")};
    if (sub == "run-show") return test_cmd::RunShow{required_value(m, "run"), m.get("evidence")};
    if (sub == "history") {
        test_cmd::History h{required_value(m, "name"), m.get("environment"), std::nullopt};
        if (auto days = m.get("days")) {
            const auto value = cv::parse_u64(*days);
            if (!value || *value > 365) throw missing_argument_error("days");
            h.days = static_cast<std::uint16_t>(*value);
        }
        return h;
    }
    if (sub == "try") {
        return test_cmd::Try{required_value(m, "file"), m.get("out"), m.get("runner"), m.get("environment"),
                             m.get_all("params")};
    }
    if (sub == "explore") return explore_command_from_matches(m);
    if (sub == "import-chrome") {
        return test_cmd::ImportChrome{required_value(m, "name"), required_value(m, "file"), m.get("owner"),
                                      m.get("selector"), m.get("interval")};
    }
    throw unknown_subcommand_error(sub);
}

int run_test(CommandContext& ctx, const Matches& matches) {
    return run_test(ctx, test_command_from_matches(matches));
}

int run_test(CommandContext& ctx, TestCommand command) {
    if (std::holds_alternative<test_cmd::List>(command)) {
        print_listing(ctx, "/api/v1/tests", test_list_table());
        return 0;
    }
    if (const auto* c = std::get_if<test_cmd::Show>(&command)) {
        print_test_detail(ctx, api_get(*ctx.api, "/api/v1/tests/" + encode_path_segment(c->name)));
        return 0;
    }
    if (const auto* c = std::get_if<test_cmd::Runs>(&command)) return run_runs(ctx, *c);
    if (const auto* c = std::get_if<test_cmd::RunShow>(&command)) return run_run_show(ctx, *c);
    if (const auto* c = std::get_if<test_cmd::History>(&command)) return run_history(ctx, *c);
    if (const auto* c = std::get_if<test_cmd::Try>(&command)) return run_try(ctx, *c);
    if (auto* c = std::get_if<ExploreCommand>(&command)) return run_test_explore(ctx, std::move(*c));
    return run_import_chrome(ctx, std::get<test_cmd::ImportChrome>(command));
}

}  // namespace cv::commands
