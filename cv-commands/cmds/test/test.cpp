// `test`: the grammar of its subcommands, the reader of their matches into the records of
// commands.hpp, and the run of `list`, `show`, `runs`, `run-show` and `history`. `try`
// (try.cpp), `explore` (explore.cpp) and `import-chrome` (import_chrome.cpp) each hold their own
// grammar, reader and run; what they print is in views/test/.
#include "cv-commands/views/test/test.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/pages.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/test/commands.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The failed runs as one reply, the listing's pages read one by one: the last page's members with
// `items` holding the kept items of every page and `next_cursor` null.
void print_failed_runs_json(const CommandContext& ctx, std::string_view path) {
    std::string items = "[";
    std::optional<std::string> last;
    // Each page overwrites `last`, so after the loop it holds the members of the final page. Pages
    // with runs A (passed), B (failed) and then C (failed) give "items" of B and C.
    for_each_page(*ctx.api, path, {}, [&](const Record& page) {
        for (const Record item : page["items"].elements()) {
            // An item whose "result" is missing or not a string compares unequal to "passed" and
            // so is kept with the failed ones.
            if (item["result"].string() == "passed") continue;
            // `items` starts as the single character "[", so a size above 1 means that an item is
            // already there and a comma is due.
            if (items.size() > 1) items += ',';
            items += item.compact_text();
        }
        static constexpr std::string_view kReplaced[] = {"items", "next_cursor"};
        // Both members are dropped here because they are put back once, after the loop, with their
        // final values. Which page is the last is known only when the loop ends, so this is done
        // for each one.
        last = object_text_with(page, {}, kReplaced);
    });
    items += ']';
    const std::pair<std::string_view, std::string> members[] = {{"items", std::move(items)},
                                                                {"next_cursor", "null"}};
    RecordDoc empty;
    // The result can be dereferenced unchecked because the parsed text is an object in both cases:
    // `last` came out of `object_text_with`, and "{}" stands in when no page was read or the last
    // one was not an object.
    std::string text =
        *object_text_with(last ? empty.parse(std::move(*last)) : empty.parse(std::string("{}")), members);
    RecordDoc doc;
    print_json_response(ctx, doc.parse(std::move(text)));
}

int run_runs(CommandContext& ctx, const test_cmd::Runs& c) {
    // The name is encoded as one path segment, so that a "/" in it cannot change which endpoint is
    // asked.
    const std::string path = fmt::format("/api/v1/tests/{}/runs", encode_path_segment(c.name));
    // Only JSON output without --all needs the pages merged and filtered here. The other cases go
    // through the listing, whose table is told by `c.all` whether passed runs belong in it.
    if (!c.all && ctx.output == OutputFormat::json) {
        print_failed_runs_json(ctx, path);
        return 0;
    }
    print_listing(ctx, path, test_runs_table(c.all));
    return 0;
}

// Downloads the evidence before it prints anything, because the written paths are part of both
// output forms. A failed download therefore ends the command with no output about the run.
int run_run_show(CommandContext& ctx, const test_cmd::RunShow& c) {
    const RecordDoc doc = api_get_record(*ctx.api, "/api/v1/test-runs/" + encode_path_segment(c.run));
    const Record reply = doc.root();
    std::vector<fs::path> written;
    // Joining with `/` puts a relative directory below the working directory, while an absolute
    // one replaces it: "ev" becomes {cwd}/ev, and "/tmp/ev" stays "/tmp/ev".
    if (c.evidence) written = download_evidence(ctx, c.run, reply, ctx.cwd / *c.evidence);
    if (ctx.output == OutputFormat::json) {
        // Stays empty without --evidence, and also when the reply is not an object; the reply is
        // then printed unchanged. With --evidence and a run that has no items, "evidence_files" is
        // still added, as an empty array.
        std::optional<std::string> shown;
        if (c.evidence) {
            const std::pair<std::string_view, std::string> files[] = {
                {"evidence_files", path_texts(written)}};
            shown = object_text_with(reply, files);
        }
        if (shown) {
            RecordDoc with_files;
            print_json_response(ctx, with_files.parse(std::move(*shown)));
        } else {
            print_json_response(ctx, reply);
        }
        return 0;
    }
    std::string text = render_test_run(reply, cell_form(ctx));
    // Without --evidence `written` is empty and this adds nothing.
    append_wrote_lines(written, text);
    write_output(ctx, text);
    return 0;
}

// Asks for the history with the number of days only when the user gave one.
int run_history(CommandContext& ctx, const test_cmd::History& c) {
    std::optional<std::string> days;
    if (c.days) days = std::to_string(*c.days);
    const std::string path =
        path_with_query(fmt::format("/api/v1/tests/{}/history", encode_path_segment(c.name)),
                        {{"environment", c.environment}, {"days", days}});
    const RecordDoc reply = api_get_record(*ctx.api, path);
    // The 30 is for the view alone and is not sent with the request. It has to agree with the
    // default the server applies and with the help text of `days`.
    print_test_history(ctx, reply.root(), c.name, c.days.value_or(30));
    return 0;
}

}  // namespace

// The subcommand names and argument ids set here are the keys `test_command_from_matches` looks
// up, so a change to one needs the same change there. A new subcommand also needs its branch in
// `run_test`.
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
    // The bounds 1 and 365 are repeated where the value is read, in `test_command_from_matches`;
    // keep the two in step.
    ArgSpec days = int_option("days", "days", "N", "Days back from now, 1 to 365 (default 30)",
                              ValueKind::u16, IntRange{1, 365});
    days.whole_number_range = true;
    history.args.push_back(std::move(days));
    cmd.subs.push_back(std::move(history));

    CommandSpec try_cmd = make_command("try", about_of(kTestCommands, "try"));
    test_try_augment(try_cmd);
    cmd.subs.push_back(std::move(try_cmd));

    CommandSpec explore = make_command("explore", "Explore a target on an exploration runner");
    // `explore` is a group with a further level of subcommands, so its name alone is not a
    // complete command.
    explore.subcommand_required = true;
    explore_command_augment(explore);
    cmd.subs.push_back(std::move(explore));

    CommandSpec import = make_command("import-chrome", about_of(kTestCommands, "import-chrome"));
    test_import_chrome_augment(import);
    cmd.subs.push_back(std::move(import));
}

// Turns the matches into one record of the variant. Position 1 is the word after `test`; `explore`
// and the other commands with their own files read the rest of the matches themselves.
TestCommand test_command_from_matches(const Matches& m) {
    const std::string_view sub = subcommand_at(m, 1);
    if (sub.empty()) throw missing_subcommand_error();
    if (sub == "list") return test_cmd::List{};
    if (sub == "show") return test_cmd::Show{required_value(m, "name")};
    if (sub == "runs") return test_cmd::Runs{required_value(m, "name"), m.flag("all")};
    if (sub == "run-show") return test_cmd::RunShow{required_value(m, "run"), m.get("evidence")};
    if (sub == "history") {
        test_cmd::History h{required_value(m, "name"), m.get("environment"), std::nullopt};
        // The limits passed to `integer_value` keep the number at 365 or below, so narrowing it to
        // 16 bits loses nothing. Without --days the field stays empty, which `run_history` tells
        // apart from a given 30.
        if (const auto days = integer_value(m, "days", 1, 365)) h.days = static_cast<std::uint16_t>(*days);
        return h;
    }
    if (sub == "try") return test_try_from_matches(m);
    if (sub == "explore") return explore_command_from_matches(m);
    if (sub == "import-chrome") return test_import_chrome_from_matches(m);
    throw unknown_subcommand_error(sub);
}

// The whole record is read before the handler starts, so a bad argument ends the command before
// any request is sent.
int run_test(CommandContext& ctx, const Matches& matches) {
    return run_test(ctx, test_command_from_matches(matches));
}

// Takes the command by value because the `explore` branch moves its record out of it.
int run_test(CommandContext& ctx, TestCommand command) {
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
    if (const auto* c = std::get_if<test_cmd::Try>(&command)) return run_test_try(ctx, *c);
    if (auto* c = std::get_if<ExploreCommand>(&command)) return run_test_explore(ctx, std::move(*c));
    // What is left must be `ImportChrome`: `std::get` throws std::bad_variant_access for any other
    // alternative, so a new one needs its own branch above this line.
    return run_test_import_chrome(ctx, std::get<test_cmd::ImportChrome>(command));
}

}  // namespace cv::commands
