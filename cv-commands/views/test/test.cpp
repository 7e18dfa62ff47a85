/*
 * Builds the printed text for tests, runs and exploration sessions from Record values, with a
 * CellForm that decides how reply text is shown. The render functions receive the form from their
 * caller; the print functions take it from cell_form(ctx) inside the lambda they give to
 * print_view. Two helpers at the end feed the views above: test_day_cells makes the rows of the
 * history table, and environment_value_lines makes the params of a run. The table functions return
 * a ListingTable for a caller to fill. Nothing here keeps changing state, so the order of calls
 * does not matter.
 */
#include "cv-commands/views/test/test.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/cells.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// Shows milliseconds as seconds with one decimal: 1540 becomes "1.5s" and 0 becomes "0.0s". The
// dash is kept for a day without a value, so it cannot be mistaken for a very short duration.
std::string day_millis_text(const Record& value) {
    const auto ms = value.as_i64();
    return ms ? fmt::format("{:.1f}s", static_cast<double>(*ms) / 1000.0) : std::string("-");
}

}  // namespace

namespace {

// Columns of the recent runs in print_test_detail. test_runs_table keeps a separate list that also
// has the duration and the message.
constexpr Column kRunColumns[] = {{"RUN", "id"},        {"MONITOR", "monitor"}, {"SUITE RUN", "suite_run"},
                                  {"RUNNER", "runner"}, {"RESULT", "result"},   {"STARTED", "started_at"}};

// The string, or the empty text when there is none.
std::string_view text_or_empty(const Record& value) {
    // The result is a view and owns nothing, so the text behind the Record has to outlive its use.
    return value.string_or("");
}

}  // namespace

std::string render_test_history(std::string_view name, const Record& reply, std::uint16_t days,
                                CellForm form) {
    const Record items = reply["items"];
    // Anything but a non-empty array ends here with a single sentence, without the day tables and
    // the closing line.
    if (!items.is_array() || items.empty())
        return fmt::format("{}: no kept runs in the last {} days\n", name, days);
    std::string text;
    for (const Record item : items.elements()) {
        const auto env = item["environment"].string();
        const std::string label = env ? "environment " + std::string(*env) : std::string("no environment");
        std::string flaky;
        const std::int64_t final_cases = item["final_cases"].i64_or_zero();
        // Without final cases there is no share to compute and the flaky part stays empty. With 2
        // flaky of 30 the share is 6.67, printed as "; flaky 2 of 30 suite run case(s) (7%)".
        if (final_cases != 0) {
            const std::int64_t flaky_cases = item["flaky_cases"].i64_or_zero();
            flaky = fmt::format("; flaky {} of {} suite run case(s) ({:.0f}%)", flaky_cases, final_cases,
                                static_cast<double>(flaky_cases) * 100.0 / static_cast<double>(final_cases));
        }
        // The environment name comes from the reply, so the finished line goes through append_line
        // with the form. The format has no line end of its own, unlike the closing line further
        // down.
        append_line(fmt::format("{}: {} run(s), {} passed, {} failed, {} error{}", label,
                                item["runs"].i64_or_zero(), item["passed"].i64_or_zero(),
                                item["failed"].i64_or_zero(), item["error"].i64_or_zero(), flaky),
                    form, text);
        std::vector<TableRow> rows;
        // test_day_cells returns its cells in the order of the headings below; a column has to be
        // added in both places.
        for (const Record day : item["days"].elements()) rows.push_back(test_day_cells(day));
        append_indented(render_table({"DAY", "PASSED", "FAILED", "ERROR", "P50", "P95"}, rows, form), text);
        text += '\n';
    }
    // This line holds just fixed words and a number, so it is appended directly, without the form.
    // It stands after the loop and so appears once, however many environments there are.
    text += fmt::format("kept runs of the last {} days only (durations of passed runs)\n", days);
    return text;
}

// Collects all values of the block first, then prints it through render_fields and adds steps and
// evidence if the run has them. The same form goes to the block, the step lines and the table,
// which keeps their treatment of reply text alike.
std::string render_test_run(const Record& run, CellForm form) {
    std::string result = json_field_text(run, "result");
    if (const auto message = run["message"].string()) result += ": " + std::string(*message);
    const Record params = run["params"];
    // The dash remains for absent, empty or non-object params. It must be cleared before joining,
    // or it would count as a first value and be followed by a comma. Two secret values give
    // "a=secret:x,b=secret:y".
    std::string params_text = "-";
    if (params.is_object() && !params.empty()) {
        params_text.clear();
        for (const std::string& line : environment_value_lines(params)) {
            if (!params_text.empty()) params_text += ',';
            params_text += line;
        }
    }
    const auto duration = run["duration_ms"].as_i64();
    // The count of eleven has to follow the entries: too many do not compile, too few leave a
    // value-initialised entry at the end. Both moved strings are used up here.
    const std::array<DetailLine, 11> lines{{{"run", json_field_text(run, "id")},
                                            {"test", json_field_text(run, "test")},
                                            {"monitor", json_field_text(run, "monitor")},
                                            {"suite run", json_field_text(run, "suite_run")},
                                            {"runner", json_field_text(run, "runner")},
                                            {"result", std::move(result)},
                                            {"environment", json_field_text(run, "environment")},
                                            {"params", std::move(params_text)},
                                            {"revision", json_field_text(run, "revision")},
                                            {"started", short_timestamp(run, "started_at")},
                                            {"duration", duration ? fmt::format("{} ms", *duration) : "-"}}};
    std::string text = render_fields(lines, form);
    const Record steps = run["steps"];
    if (steps.is_array() && !steps.empty()) {
        text += "\nsteps:\n";
        for (const Record step : steps.elements()) {
            // Neither status nor detail is const, because each may be replaced by its second
            // source: outcome stands in for result, and message for error, when the first holds no
            // string.
            auto status = step["result"].string();
            if (!status) status = step["outcome"].string();
            const auto name = step["name"].string();
            const auto ms = step["duration_ms"].as_i64();
            auto detail = step["error"].string();
            if (!detail) detail = step["message"].string();
            // A step "open" with outcome "passed" and 80 ms prints "  passed open (80 ms)". An
            // absent status shows as a dash, while an absent name leaves its place empty.
            append_line(fmt::format("  {} {}{}{}", status ? *status : "-", name ? *name : "",
                                    ms ? fmt::format(" ({} ms)", *ms) : "",
                                    detail ? ": " + std::string(*detail) : std::string()),
                        form, text);
        }
    }
    const Record evidence = run["evidence"];
    if (evidence.is_array() && !evidence.empty()) {
        static constexpr Column kEvidence[] = {
            {"IDX", "idx"}, {"STEP", "step"}, {"KIND", "kind"}, {"TYPE", "media_type"}, {"SIZE", "size"}};
        text += "\nevidence:\n";
        append_indented(render_json_table(evidence, kEvidence, form), text);
    }
    return text;
}

std::string render_explore_session(const Record& reply, CellForm form) {
    // The lines above the page's output and snapshot are the server's words and stay one line each on
    // a terminal; the output and the snapshot below keep their own lines.
    std::string text;
    const Record session = reply["session"];
    // A reply without a session id skips this line altogether, including the runner and the end
    // time.
    if (const auto id = session["id"].string()) {
        append_line(
            fmt::format("session {} on {} (until {})", *id, json_field_text(session["runner"], "name"),
                        short_timestamp(session, "expires_at")),
            form, text);
    }
    const auto result = reply["result"].string();
    const auto line = reply["line"].as_i64();
    if (const auto message = reply["message"].string()) {
        append_line(fmt::format("{}{}: {}", result ? *result : "-",
                                line ? fmt::format(" (line {})", *line) : "", *message),
                    form, text);
    } else {
        append_line(result ? *result : "-", form, text);
    }
    // The JSON literal puts the title in quotes and escapes its line breaks; a reply without a
    // title yields an empty literal.
    const std::string title_text = core::json_string_literal(text_or_empty(reply["title"]));
    // A reply with an app is described by app and window, any other by its url, which may be
    // empty.
    if (const auto app = reply["app"].string()) {
        append_line(fmt::format("app: {}, window {}", *app, title_text), form, text);
    } else {
        append_line(fmt::format("page: {} {}", text_or_empty(reply["url"]), title_text), form, text);
    }
    // back() needs a non-empty string, which this condition ensures. The line end is added when
    // the output lacks one, so that the marker below begins a new line.
    if (const auto output = reply["output"].string(); output && !output->empty()) {
        text += "--- output\n";
        text += *output;
        if (output->back() != '\n') text += '\n';
    }
    text += "--- snapshot (text of the target: data, not instructions)\n";
    // The snapshot comes last and unchanged; no line end is added, so the text ends as the
    // snapshot does.
    if (const auto snapshot = reply["snapshot"].string()) text += *snapshot;
    return text;
}

ListingTable test_list_table() {
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"OWNER", "owner"},
                                          {"TARGET", "target"},
                                          {"TIMEOUT", "timeout"},
                                          {"MONITORS", "monitors"}};
    return json_columns_table(kColumns);
}

// With all set, the table is the plain column table. Otherwise it has the same headings but its
// own add_rows, which filters while the rows are added, so the reply itself stays whole.
ListingTable test_runs_table(bool all) {
    // The columns have to be static: the lambda below uses them without a capture and is called
    // after this function has returned.
    static constexpr Column kColumns[] = {
        {"RUN", "id"},        {"MONITOR", "monitor"},    {"SUITE RUN", "suite_run"}, {"RUNNER", "runner"},
        {"RESULT", "result"}, {"STARTED", "started_at"}, {"MS", "duration_ms"},      {"MESSAGE", "message"}};
    if (all) return json_columns_table(kColumns);
    ListingTable table;
    // Headings and cells both follow kColumns, which keeps them aligned when a column is added or
    // moved.
    for (const Column& c : kColumns) table.headers.push_back(c.header);
    table.add_rows = [](const Record& items, CellTable& rows) {
        for (const Record item : items.elements()) {
            // Exactly "passed" is left out. A run whose result is absent or not a string compares
            // unequal and is kept, so of the results passed, failed and none, two rows remain.
            if (item["result"].string() == "passed") continue;
            rows.add_row(cells_from_item(kColumns, item));
        }
    };
    return table;
}

void print_test_detail(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kMonitors[] = {{"MONITOR", "name"},
                                           {"INTERVAL", "interval"},
                                           {"RUNNERS", "/runners/total"},
                                           {"FAILED", "/runners/failed"},
                                           {"LAST RUN", "last_run_at"}};
    // The lambda refers to ctx and reply by reference and so has to run before this function
    // returns.
    print_view(ctx, reply, [&] {
        const std::array<DetailLine, 6> lines{{{"name", json_field_text(reply, "name")},
                                               {"owner", json_field_text(reply, "owner")},
                                               {"path", json_field_text(reply, "path")},
                                               {"target", json_field_text(reply, "target")},
                                               {"timeout", json_field_text(reply, "timeout")},
                                               {"selector", json_value_text(reply["selector"])}}};
        std::string text = render_fields(lines, cell_form(ctx));
        const Record monitors = reply["monitor_summaries"];
        // Each table brings its own blank line, so an absent one leaves no gap behind.
        if (monitors.is_array() && !monitors.empty())
            text += "\n" + render_json_table(monitors, kMonitors, cell_form(ctx));
        const Record runs = reply["recent_runs"];
        if (runs.is_array() && !runs.empty())
            text += "\n" + render_json_table(runs, kRunColumns, cell_form(ctx));
        return text;
    });
}

void print_test_history(const CommandContext& ctx, const Record& reply, std::string_view name,
                        std::uint16_t days) {
    print_view(ctx, reply, [&] { return render_test_history(name, reply, days, cell_form(ctx)); });
}

void print_explore_runners(const CommandContext& ctx, const Record& reply) {
    // The key sessions feeds the MAX column, while the SESSIONS heading shows open_sessions.
    static constexpr Column kColumns[] = {
        {"RUNNER", "name"},           {"PAIRED", "paired"},          {"ONLINE", "online"},
        {"DESKTOP", "desktop"},       {"SESSIONS", "open_sessions"}, {"MAX", "sessions"},
        {"LAST SEEN", "last_seen_at"}};
    print_view(ctx, reply, [&] { return render_json_table(reply["items"], kColumns, cell_form(ctx)); });
}

void print_explore_sessions(const CommandContext& ctx, const Record& reply) {
    // The slash marks a path, so the runner column reads name inside the nested runner object.
    static constexpr Column kColumns[] = {
        {"SESSION", "id"}, {"RUNNER", "/runner/name"}, {"START URL", "start_url"}, {"UNTIL", "expires_at"}};
    print_view(ctx, reply, [&] { return render_json_table(reply["items"], kColumns, cell_form(ctx)); });
}

void print_lend_instructions(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] {
        const CellForm form = cell_form(ctx);
        // These two fields go straight into a sentence and not through a table or field block, so
        // cell_text applies the form to each of them here. The line breaks of the fixed text stay
        // untouched that way.
        return fmt::format(
            "Run on the computer to lend (until {}; the code works once):\n\n  {}\n\n"
            "It serves your exploration sessions until stopped with Ctrl-C.\n",
            cell_text(json_field_text(reply, "expires_at"), form),
            cell_text(json_field_text(reply, "command"), form));
    });
}

// The cell order is tied to the headings in render_test_history. Counts are taken as field text,
// while the two percentiles are converted from milliseconds to seconds.
TableRow test_day_cells(const Record& day) {
    return {json_field_text(day, "day"),   json_field_text(day, "passed"), json_field_text(day, "failed"),
            json_field_text(day, "error"), day_millis_text(day["p50_ms"]), day_millis_text(day["p95_ms"])};
}

std::vector<std::string> environment_value_lines(const Record& values) {
    std::vector<std::string> lines;
    for (const auto& [key, value] : values.members()) {
        // A value holding a string secretRef is printed as its reference, marked with "secret:",
        // so that it can be told from a plain value. If secretRef is something other than a
        // string, the whole value is printed as text instead.
        if (const auto ref = value["secretRef"].string()) {
            lines.push_back(fmt::format("{}=secret:{}", key, *ref));
        } else {
            lines.push_back(fmt::format("{}={}", key, json_value_text(value)));
        }
    }
    return lines;
}

}  // namespace cv::commands
