// `test`: its grammar, the reading of its matches, and the handler of every subcommand but
// `explore` (explore.cpp).
#include "cv-commands/cmds/test/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/pages.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/test/files.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/test/test.hpp"
#include "cv-commands/workcopy/collectors.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/selector_table.hpp"
#include "cv-core/text.hpp"
#include "cv-runner/import.hpp"
#include "cv-spec/javascript/js_module.hpp"
#include "cv-spec/schema/schema_test_kinds.hpp"

namespace cv::commands {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A file name may hold bytes that are not UTF-8, and nlohmann::json throws when it dumps such a
// string. Paths therefore go through this function before they are printed or put into a reply.
std::string path_string(const fs::path& path) {
    return cv::lossy_utf8(path.string());
}

// The compact JSON array of the paths' texts.
std::string path_texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const auto& p : paths) texts.push_back(path_string(p));
    return string_array_text(texts);
}

// Adds nothing for an empty list, so callers need not check whether any file was written.
void append_wrote_lines(const std::vector<fs::path>& paths, std::string& text) {
    for (const auto& p : paths) text += fmt::format("wrote {}\n", path_string(p));
}

// The failed runs as one reply, the listing's pages read one by one: the last page's members with
// `items` holding the kept items of every page and `next_cursor` null.
void print_failed_runs_json(const CommandContext& ctx, std::string_view path) {
    // The array is put together as text, each kept item in its own compact form, so the merged
    // reply is not rebuilt from parsed values.
    std::string items = "[";
    std::optional<std::string> last;
    for_each_page(*ctx.api, path, {}, [&](const Record& page) {
        for (const Record item : page["items"].elements()) {
            // Only the exact text "passed" drops a run. One whose result is missing or is not a
            // string compares unequal and is kept.
            if (item["result"].string() == "passed") continue;
            // The opening bracket alone has size 1, so a larger size means an item is already
            // there. Of three runs passed, failed, error, the first is skipped, the second follows
            // the bracket directly and the third gets a comma before it.
            if (items.size() > 1) items += ',';
            items += item.compact_text();
        }
        static constexpr std::string_view kReplaced[] = {"items", "next_cursor"};
        // Overwritten on each page, so the last page's members remain. The two names are left out
        // here because their final values are only known after the loop.
        last = object_text_with(page, {}, kReplaced);
    });
    items += ']';
    // The values are raw JSON text, not strings to be quoted: `null` becomes a JSON null. It tells
    // a reader that no page follows, as all of them are merged here.
    const std::pair<std::string_view, std::string> members[] = {{"items", std::move(items)},
                                                                {"next_cursor", "null"}};
    RecordDoc empty;
    // If no page left any members, the base is an empty object and the reply consists of `items`
    // and `next_cursor` alone.
    std::string text =
        *object_text_with(last ? empty.parse(std::move(*last)) : empty.parse(std::string("{}")), members);
    RecordDoc doc;
    print_json_response(ctx, doc.parse(std::move(text)));
}

int run_runs(CommandContext& ctx, const test_cmd::Runs& c) {
    const std::string path = fmt::format("/api/v1/tests/{}/runs", encode_path_segment(c.name));
    // The query does not ask for failed runs, so the selection happens on this side: in json
    // through the merge above, in text through the table, which is given the `all` flag. With
    // `--all` the json form is the plain listing.
    if (!c.all && ctx.output == OutputFormat::json) {
        print_failed_runs_json(ctx, path);
        return 0;
    }
    print_listing(ctx, path, test_runs_table(c.all));
    return 0;
}

int run_run_show(CommandContext& ctx, const test_cmd::RunShow& c) {
    const RecordDoc doc = api_get_record(*ctx.api, "/api/v1/test-runs/" + encode_path_segment(c.run));
    const Record reply = doc.root();
    std::vector<fs::path> written;
    // Joining with std::filesystem keeps an absolute right side: from /work, `out` becomes
    // /work/out, while /tmp/out stays as it is.
    if (c.evidence) written = download_evidence(ctx, c.run, reply, ctx.cwd / *c.evidence);
    if (ctx.output == OutputFormat::json) {
        std::optional<std::string> shown;
        // The condition is the option and not the list, so with `--evidence` the member is there
        // even when no file was written, and a script can rely on it.
        if (c.evidence) {
            const std::pair<std::string_view, std::string> files[] = {
                {"evidence_files", path_texts(written)}};
            shown = object_text_with(reply, files);
        }
        // Empty without `--evidence`, or when no object text could be made from the reply; the
        // reply is then printed as it came.
        if (shown) {
            RecordDoc with_files;
            print_json_response(ctx, with_files.parse(std::move(*shown)));
        } else {
            print_json_response(ctx, reply);
        }
        return 0;
    }
    std::string text = render_test_run(reply, cell_form(ctx));
    append_wrote_lines(written, text);
    write_output(ctx, text);
    return 0;
}

int run_history(CommandContext& ctx, const test_cmd::History& c) {
    // Stays empty when the option is not given, which leaves the choice of the period to the
    // server.
    std::optional<std::string> days;
    if (c.days) days = std::to_string(*c.days);
    const std::string path =
        path_with_query(fmt::format("/api/v1/tests/{}/history", encode_path_segment(c.name)),
                        {{"environment", c.environment}, {"days", days}});
    const RecordDoc reply = api_get_record(*ctx.api, path);
    // The 30 only reaches the printed text, not the query. It repeats the default named in the
    // help of `--days`, so the two have to change together.
    print_test_history(ctx, reply.root(), c.name, c.days.value_or(30));
    return 0;
}

// The text form of a try: a summary line, one line per step, then the message and the output if
// the reply has them.
std::string try_text(const Record& reply) {
    std::string text = fmt::format("{}: {} in {} ms on {}\n", json_field_text(reply, "test"),
                                   json_field_text(reply, "result"), reply["duration_ms"].i64_or_zero(),
                                   json_field_text(reply["runner"], "name"));
    std::size_t number = 0;
    for (const Record step : reply["steps"].elements()) {
        // Counted here from 1 in the order of the reply; the step's own members carry no part of
        // the number.
        ++number;
        const auto result = step["result"].string();
        const auto name = step["name"].string();
        const auto error = step["error"].string();
        const auto line = step["line"].as_i64();
        text += fmt::format("  {:02} {} {}{}{}\n", number, result ? *result : "-", name ? *name : "",
                            line ? fmt::format(" (line {})", *line) : "",
                            error ? ": " + std::string(*error) : std::string());
    }
    if (const auto message = reply["message"].string()) {
        text += *message;
        text += '\n';
    }
    // The marker line appears only when there is output to show. The text is trimmed at its end so
    // that one newline closes it, whatever the script printed last.
    if (const auto output = reply["output"].string(); output && !output->empty())
        text += fmt::format("--- output\n{}\n", cv::trim_unicode_end(std::string(*output)));
    return text;
}

// The try reply as printed: the evidence parts without their data and text (null evidence when
// there is none), and the files written.
std::string try_shown_text(const Record& reply, const std::vector<fs::path>& written) {
    const Record evidence = reply["evidence"];
    std::string evidence_text;
    // Three cases: a reply without the member shows null, an array is copied part by part without
    // the bulky members, and any other value is passed through unchanged.
    if (!reply.contains("evidence")) {
        evidence_text = "null";
    } else if (evidence.is_array()) {
        static constexpr std::string_view kDropped[] = {"data", "text"};
        evidence_text = "[";
        for (const Record part : evidence.elements()) {
            if (evidence_text.size() > 1) evidence_text += ',';
            // A part that object_text_with can make no text from keeps its own compact text, so
            // the array has as many parts as the reply's.
            evidence_text += object_text_with(part, {}, kDropped).value_or(part.compact_text());
        }
        evidence_text += ']';
    } else {
        evidence_text = evidence.compact_text();
    }
    // `files` is part of the printed reply even without `--out`; `written` is then an empty list.
    const std::pair<std::string_view, std::string> members[] = {{"evidence", std::move(evidence_text)},
                                                                {"files", path_texts(written)}};
    return object_text_with(reply, members).value_or(reply.compact_text());
}

int run_try(CommandContext& ctx, const test_cmd::Try& c) {
    const TestFile file = load_test_file(ctx, c.file);
    // The body carries the file's path and its text as read just now, so edits that were not
    // pushed are part of the try.
    json body = json::object();
    body["path"] = file.path;
    body["content"] = file.text;
    // The module files are looked for only when the script imports any. An empty result leaves the
    // key out instead of sending an empty list.
    if (spec::script_imports_modules(file.test)) {
        const std::vector<ModuleFile> modules = read_test_modules(ctx, c.file);
        if (!modules.empty()) body["module_files"] = module_file_values(modules);
    }
    if (c.runner) body["runner"] = *c.runner;
    if (c.environment) {
        body["environment"] = *c.environment;
        // The name is sent in any case. The file's path and text go along only if the working copy
        // has that environment, which puts local values before those of the head revision.
        if (auto found = load_working_copy_environments(ctx, *c.environment)) {
            body["environment_file"] = {{"path", std::move(found->path)},
                                        {"content", std::move(found->text)}};
        }
    }
    // Without `--param` the body has no `params` member at all.
    if (!c.params.empty()) {
        json params = json::object();
        for (auto& [key, value] : parse_key_values(c.params)) params[key] = value;
        body["params"] = std::move(params);
    }
    const RecordDoc doc = send_record(
        *ctx.api, request_json_body(request_new(HttpMethod::POST, "/api/v1/tools/tests/try"), body));
    const Record reply = doc.root();
    std::vector<fs::path> written;
    // Runs before the result is looked at, so a failed try leaves its files too, which is when
    // they are needed most.
    if (c.out) written = write_try_output(ctx.cwd / *c.out, reply);
    if (ctx.output == OutputFormat::json) {
        RecordDoc shown;
        print_json_response(ctx, shown.parse(try_shown_text(reply, written)));
    } else {
        std::string text = try_text(reply);
        append_wrote_lines(written, text);
        write_output(ctx, text);
    }
    // Both forms have been printed by now. Any result other than "passed", a missing one included,
    // gives 3, so a script can tell it from success by the exit code alone.
    return reply["result"].string() == "passed" ? 0 : 3;
}

int run_import_chrome(CommandContext& ctx, const test_cmd::ImportChrome& c) {
    const std::string text = read_text_file(ctx.cwd / c.file);
    json recording;
    try {
        // The parser sees only the text, so its error is wrapped to name the file as the user
        // typed it.
        recording = json_from_slice(text);
    } catch (const Error& e) {
        throw file_error(c.file, e.full_text());
    }
    runner::ChromeImportOptions options;
    options.name = c.name;
    // A placeholder to be replaced by hand. The warning below tests the option and not this value,
    // so an explicit `--owner unowned` brings no warning.
    options.owner = c.owner.value_or("unowned");
    options.interval = c.interval;
    if (c.selector) options.selector = core::selector_to_json(parse_selector_arg(*c.selector));
    const runner::ChromeImportResult result = runner::import_chrome_recording(options, recording);

    // Collected in a fixed order: the owner, then what the importer reported, then one line per
    // typed value. Both output forms use this list.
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
    // The importer's paths are relative to this directory. In a working copy that is its root,
    // even if the command was started elsewhere inside it.
    const fs::path base = wc ? wc->root : ctx.cwd;
    if (wc) {
        // In a working copy the files are written as one change of it: under its lock, so they never
        // mix with a pull's or a rebase's, and as its owner, so a run as root leaves them the owner's.
        const OwnerIds as_owner = act_as_owner_of(wc->root);
        // The order of these two objects matters: the owner's ids are taken on before the lock,
        // and as locals are destroyed in reverse, the lock goes first. Both need a name, since an
        // unnamed temporary would be gone at the end of its own statement.
        const WorkingCopyLock lock = lock_working_copy(wc->root, "test import-chrome");
        WorkingCopyChange change{.command = "test import-chrome"};
        change.files.push_back({.path = result.path, .text = result.file});
        // The monitor joins the same change as the test it runs, so the two are handed over in a
        // single call.
        if (result.monitor)
            change.files.push_back({.path = result.monitor->path, .text = result.monitor->file});
        change_working_copy(wc->root, change);
    } else {
        write_working_file(base, result.path, result.file);
        if (result.monitor) write_working_file(base, result.monitor->path, result.monitor->file);
    }
    // Built from the same base and path as the writes in both branches, so the names printed are
    // those of the files written.
    const fs::path test_file = base / result.path;
    std::optional<fs::path> monitor_file;
    if (result.monitor) monitor_file = base / result.monitor->path;

    if (ctx.output == OutputFormat::json) {
        json out = json::object();
        out["path"] = result.path;
        out["file"] = path_string(test_file);
        // `path` is relative to the base and `file` is the joined path. Without a monitor the
        // member is an explicit null; both sides of the conditional have to be of type json for it
        // to compile.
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
    // The text form mentions dropped passwords only when there are some, while the json form
    // carries the count even at zero.
    if (result.dropped_passwords != 0)
        out += fmt::format("dropped {} password value(s): use secret references\n", result.dropped_passwords);
    for (const auto& w : warnings) out += fmt::format("warning: {}\n", w);
    write_output(ctx, out);
    return 0;
}

}  // namespace

// The ids given here are what test_command_from_matches asks for, and two differ from their flags:
// `--env` is read as "environment" and `--param` as "params".
void test_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kTestCommands, "list")));

    CommandSpec show = make_command("show", about_of(kTestCommands, "show"));
    show.args.push_back(make_positional("name", "NAME", "", true));
    cmd.subs.push_back(std::move(show));

    CommandSpec runs = make_command("runs", about_of(kTestCommands, "runs"));
    runs.args.push_back(make_positional("name", "NAME", "", true));
    runs.args.push_back(make_flag("all", "all", "Also passed runs"));
    cmd.subs.push_back(std::move(runs));

    CommandSpec run_show = make_command("run-show", about_of(kTestCommands, "run-show"));
    run_show.args.push_back(make_positional("run", "RUN", "", true));
    run_show.args.push_back(path_arg(make_option("evidence", "evidence", "EVIDENCE", "")));
    cmd.subs.push_back(std::move(run_show));

    CommandSpec history = make_command("history", about_of(kTestCommands, "history"));
    history.args.push_back(make_positional("name", "NAME", "", true));
    history.args.push_back(make_option("environment", "env", "E", "Runs of this environment only"));
    ArgSpec days = int_option("days", "days", "N", "Days back from now, 1 to 365 (default 30)",
                              ValueKind::u16, IntRange{1, 365});
    days.whole_number_range = true;
    history.args.push_back(std::move(days));
    cmd.subs.push_back(std::move(history));

    CommandSpec try_cmd = make_command("try", about_of(kTestCommands, "try"));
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
    // Lets the option be repeated, with each use adding a value; the reader takes them all with
    // get_all instead of get.
    param.action = ArgAction::append;
    try_cmd.args.push_back(std::move(param));
    cmd.subs.push_back(std::move(try_cmd));

    // This command has a level of its own below it, so a bare `test explore` is not complete. Its
    // subcommands are added by explore_command_augment and read by explore_command_from_matches.
    CommandSpec explore = make_command("explore", "Explore a target on an exploration runner");
    explore.subcommand_required = true;
    explore_command_augment(explore);
    cmd.subs.push_back(std::move(explore));

    // The order of the two positionals is the order on the command line: the test's name first,
    // then the recording.
    CommandSpec import = make_command("import-chrome", about_of(kTestCommands, "import-chrome"));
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
        // The period starts out empty and is set only when the option was given, so run_history
        // can tell "not given" from a number.
        test_cmd::History h{required_value(m, "name"), m.get("environment"), std::nullopt};
        if (auto days = m.get("days")) {
            const auto value = cv::parse_u64(*days);
            // Covers both text that is no number and a number above the limit: "400" is refused,
            // "30" passes. The bound also keeps the narrowing cast below from cutting off digits,
            // as 365 fits into 16 bits.
            if (!value || *value > 365) throw missing_argument_error("days");
            h.days = static_cast<std::uint16_t>(*value);
        }
        return h;
    }
    if (sub == "try") {
        return test_cmd::Try{required_value(m, "file"), m.get("out"), m.get("runner"), m.get("environment"),
                             m.get_all("params")};
    }
    // Gets the whole matches, not a part of them, because the explore subcommand sits one level
    // deeper.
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
    // `list` has no arguments, so asking for the alternative is enough and there is no value to
    // fetch.
    if (std::holds_alternative<test_cmd::List>(command)) {
        print_listing(ctx, "/api/v1/tests", test_list_table());
        return 0;
    }
    if (const auto* c = std::get_if<test_cmd::Show>(&command)) {
        const RecordDoc reply = api_get_record(*ctx.api, "/api/v1/tests/" + encode_path_segment(c->name));
        print_test_detail(ctx, reply.root());
        return 0;
    }
    if (const auto* c = std::get_if<test_cmd::Runs>(&command)) return run_runs(ctx, *c);
    if (const auto* c = std::get_if<test_cmd::RunShow>(&command)) return run_run_show(ctx, *c);
    if (const auto* c = std::get_if<test_cmd::History>(&command)) return run_history(ctx, *c);
    if (const auto* c = std::get_if<test_cmd::Try>(&command)) return run_try(ctx, *c);
    // Taken as a pointer to non-const, unlike the others, so that the command can be moved into
    // its handler.
    if (auto* c = std::get_if<ExploreCommand>(&command)) return run_test_explore(ctx, std::move(*c));
    // Whatever is left has to be ImportChrome. An alternative added to TestCommand without a
    // branch above would make this std::get throw std::bad_variant_access.
    return run_import_chrome(ctx, std::get<test_cmd::ImportChrome>(command));
}

}  // namespace cv::commands
