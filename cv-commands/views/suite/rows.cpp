/*
 * Turns the records of suite runs into cells, rows, tables and summary lines. Small text functions
 * read one or two members and fall back to "-" or a default; row builders line their results up in
 * column order, and the render functions add headers and join the blocks. Headers and rows are
 * built apart, so a column must be added, moved or removed in both. Nothing is kept between calls:
 * all text comes from the record passed in and the requested cell form.
 */
#include "cv-commands/views/suite/rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

std::int64_t run_i64_or(const Record& value, std::int64_t fallback) {
    return value.as_i64().value_or(fallback);
}

// Decides the TRY column for both case_tries_headers and case_status_text; if the two tested
// differently, the cells would slip under the wrong titles.
bool has_retries(const Record& run) {
    return run_i64_or(run["retries"], 0) >= 1;
}

// A value that is not a string matches no text, so a negated test is true for a missing member as
// well.
bool rows_string_is(const Record& value, std::string_view text) {
    const auto s = value.string();
    return s && *s == text;
}

}  // namespace

std::string case_outcome_text(const Record& attempt) {
    if (const auto r = attempt["result"].string()) return std::string(*r);
    if (const auto s = attempt["state"].string()) return std::string(*s);
    return "-";
}

// Only a true member adds a mark, giving for example "passed (flaky)" or "failed (flaky,
// quarantined)".
std::string case_outcome_with_marks(const Record& attempt) {
    std::vector<std::string_view> marks;
    if (attempt["flaky"].is_true()) marks.emplace_back("flaky");
    if (attempt["quarantined"].is_true()) marks.emplace_back("quarantined");
    if (marks.empty()) return case_outcome_text(attempt);
    return fmt::format("{} ({})", case_outcome_text(attempt), fmt::join(marks, ", "));
}

// Test "login" with variant "de" in phase "setup" becomes "[setup] login [de]". An empty variant
// adds no brackets, and other phases add no prefix. The progress keys are built from this name
// too, so its form also decides which cases count as the same one.
std::string suite_case_name(const Record& suite_case) {
    std::string name = string_or_empty(suite_case["test"]);
    if (const auto v = suite_case["variant"].string(); v && !v->empty())
        name = fmt::format("{} [{}]", name, *v);
    if (const auto phase = suite_case["phase"].string()) {
        if (*phase == "teardown") return "[teardown] " + name;
        if (*phase == "setup") return "[setup] " + name;
    }
    return name;
}

// A display name wins even for a scheduled run.
std::string suite_run_trigger_text(const Record& run) {
    if (const auto name = run["requested_by"]["display_name"].string()) return std::string(*name);
    if (rows_string_is(run["trigger"], "schedule")) return "schedule";
    return "-";
}

std::vector<std::string> case_tries_headers(const Record& run) {
    if (has_retries(run)) return {"TEST", "RESULT", "TRY", "RUNNER", "DURATION", "MESSAGE"};
    return {"TEST", "RESULT", "RUNNER", "DURATION", "MESSAGE"};
}

// Returns six cells with TRY and five without, in the order of case_tries_headers. The caller
// passes the outcome because tries are shown plain and the case itself with its marks.
TableRow case_status_text(std::string name, const Record& attempt, std::string outcome, const Record& run) {
    TableRow row;
    row.reserve(6);
    row.push_back(std::move(name));
    row.push_back(std::move(outcome));
    if (has_retries(run)) row.push_back(try_of_text(attempt, run));
    row.push_back(json_field_text(attempt, "/runner/name"));
    const auto ms = attempt["duration_ms"].as_i64();
    // Milliseconds become seconds with one decimal, so 1540 prints as "1.5s"; without an integer
    // duration the cell is "-".
    row.push_back(ms ? fmt::format("{:.1f}s", static_cast<double>(*ms) / 1000.0) : std::string("-"));
    row.push_back(attempt_message_text(attempt));
    return row;
}

std::string try_of_text(const Record& attempt, const Record& run) {
    const auto retries = run["retries"].as_i64();
    // Retries come on top of the first try: with 2 retries, the second try reads "2 of 3". Without
    // an integer `retries` the total is 1, and so it is for the largest 64-bit value, where adding
    // one would overflow.
    const std::int64_t total = retries && *retries < INT64_MAX ? *retries + 1 : 1;
    return fmt::format("{} of {}", run_i64_or(attempt["try"], 1), total);
}

std::string attempt_message_text(const Record& attempt) {
    if (const auto m = attempt["message"].string()) return std::string(*m);
    // Lets a case that has no message of its own show why it waits.
    if (const auto w = attempt["waiting"]["message"].string()) return std::string(*w);
    return "-";
}

std::vector<TableRow> case_try_rows(const Record& suite_case, const std::string& name, const Record& run) {
    std::vector<TableRow> rows;
    for (const Record t : suite_case["tries"].elements())
        rows.push_back(case_status_text(name, t, case_outcome_text(t), run));
    return rows;
}

std::vector<TableRow> suite_case_row(const Record& suite_case, const Record& run) {
    std::string name = suite_case_name(suite_case);
    std::vector<TableRow> rows = case_try_rows(suite_case, name, run);
    // The case's own row closes its tries and is the last use of `name`, which is why it may be
    // moved only here.
    rows.push_back(case_status_text(std::move(name), suite_case, case_outcome_with_marks(suite_case), run));
    return rows;
}

std::vector<TableRow> run_case_rows(const Record& run) {
    std::vector<TableRow> rows;
    for (const Record c : run["cases"].elements()) {
        for (TableRow& row : suite_case_row(c, run)) rows.push_back(std::move(row));
    }
    return rows;
}

std::string render_case_tries_table(const Record& run, CellForm form) {
    const std::vector<std::string> headers = case_tries_headers(run);
    return render_table(std::span<const std::string>(headers), run_case_rows(run), form);
}

// Joins the outcome, the id, a bracketed list about the origin and the counts. render_suite_run
// finds the counts by the "): " between the last two, so a change to that punctuation must be made
// there as well.
std::string suite_run_summary(const Record& run, CellForm form) {
    std::vector<std::string> head;
    const auto suite = run["suite"].string();
    head.push_back(suite ? "suite " + std::string(*suite) : std::string("tests"));
    head.push_back(revision_text(run["source"]["revision"]));
    if (rows_string_is(run["trigger"], "schedule")) head.emplace_back("scheduled");
    // Every source kind other than "revision", a missing one included, is marked as unreviewed.
    if (!rows_string_is(run["source"]["kind"], "revision"))
        head.push_back(json_field_text(run, "/source/kind") + " (unreviewed)");
    if (const auto env = run["environment"].string()) head.push_back("environment " + std::string(*env));
    if (const auto ref = run["ref"].string()) head.push_back("ref " + std::string(*ref));

    const Record counts = run["counts"];
    const std::int64_t total = run_i64_or(counts["cases"], 0);
    std::vector<std::string> parts{fmt::format("{} case(s)", total)};
    // Counts below one are left out, while the total above is printed even when it is 0. The array
    // order is the print order, and each key doubles as the printed word.
    for (const char* key : {"passed", "flaky", "failed", "error", "cancelled", "unknown", "quarantined"}) {
        const std::int64_t n = run_i64_or(counts[key], 0);
        if (n >= 1) parts.push_back(fmt::format("{} {}", n, key));
    }
    const Record cases = run["cases"];
    // Only a run that has not finished gets this part. The total comes from `counts` and the
    // finished ones are counted from the array: 5 cases with 3 finished give "2 not ended". If the
    // array holds more finished cases than the total, the result is 0 instead of a negative
    // number.
    if (cases.is_array() && !rows_string_is(run["state"], "finished")) {
        std::int64_t finished = 0;
        for (const Record c : cases.elements()) {
            if (rows_string_is(c["state"], "finished")) ++finished;
        }
        const std::int64_t not_ended = total >= finished ? total - finished : 0;
        parts.push_back(fmt::format("{} not ended", not_ended));
    }
    const Record excluded = run["excluded"];
    if (excluded.is_array() && !excluded.empty())
        parts.push_back(fmt::format("{} excluded", excluded.size()));
    return cell_text(fmt::format("{} suite run {} ({}): {}", case_outcome_text(run),
                                 json_field_text(run, "id"), fmt::join(head, ", "), fmt::join(parts, ", ")),
                     form);
}

// The eleven cells follow the order of the titles in suite_runs_headers.
TableRow suite_run_list_row(const Record& run) {
    return {json_field_text(run, "id"),
            json_field_text(run, "suite"),
            case_outcome_text(run),
            json_field_text(run, "environment"),
            json_field_text(run, "/source/kind"),
            revision_text(run["source"]["revision"]),
            json_field_text(run, "ref"),
            json_field_text(run, "/counts/cases"),
            json_field_text(run, "/counts/flaky"),
            suite_run_trigger_text(run),
            short_timestamp(run, "created_at")};
}

std::span<const std::string_view> suite_runs_headers() {
    // Static storage keeps the returned span valid after the function ends.
    static constexpr std::string_view kHeaders[] = {"RUN", "SUITE", "RESULT", "ENV", "SOURCE", "REVISION",
                                                    "REF", "CASES", "FLAKY",  "BY",  "CREATED"};
    return kHeaders;
}

std::string render_suite_runs_table(const Record& reply, CellForm form) {
    const Record items = reply["items"];
    std::vector<TableRow> rows;
    rows.reserve(items.size());
    for (const Record run : items.elements()) rows.push_back(suite_run_list_row(run));
    return render_table(suite_runs_headers(), rows, form);
}

// Unlike case_status_text, this row has a TRY cell even without retries and shows the duration in
// plain milliseconds. State and result are passed in because a try and its case derive them
// differently.
TableRow suite_run_case_cells(std::string name, const Record& run, const Record& attempt, std::string state,
                              std::string result) {
    return {std::move(name),
            std::move(state),
            std::move(result),
            try_of_text(attempt, run),
            json_field_text(attempt, "/runner/name"),
            json_field_text(attempt, "attempt"),
            json_field_text(attempt, "duration_ms"),
            json_field_text(attempt, "test_run"),
            attempt_message_text(attempt)};
}

std::string json_string_list_text(const Record& object, std::string_view key) {
    std::string out;
    // Kept apart from `out.empty()` so that an empty string still counts as an item: a list
    // holding just "" gives an empty text, not "-", and a following item still gets its comma.
    bool any = false;
    for (const Record item : object[key].elements()) {
        const auto text = item.string();
        if (!text) continue;
        if (any) out += ", ";
        out += *text;
        any = true;
    }
    return any ? out : std::string("-");
}

// The text has no line feed at the end; render_suite_run adds it.
std::optional<std::string> suite_run_comparison_text(const Record& run, CellForm form) {
    const Record compared = run["compared_with"];
    if (!compared.is_object()) return std::nullopt;
    return cell_text(
        fmt::format("compared with suite run {}: new failures: {}; fixed: {}; still failing: {}",
                    compared["run"].string_or("-"), json_string_list_text(compared, "new_failures"),
                    json_string_list_text(compared, "fixed"),
                    json_string_list_text(compared, "still_failing")),
        form);
}

namespace {

void append_excluded_records(std::string& out, const Record& records, CellForm form) {
    for (const Record record : records.elements()) {
        append_line(fmt::format("excluded: {} ({})", json_field_text(record, "test"),
                                json_field_text(record, "reason")),
                    form, out);
    }
}

}  // namespace

std::string excluded_lines_text(const Record& run, CellForm form) {
    std::string out;
    append_excluded_records(out, run["excluded"], form);
    return out;
}

std::string render_suite_run(const Record& run, CellForm form) {
    const auto max_parallel = run["max_parallel"].as_i64();
    const auto trigger = run["trigger"].string();
    // The counts line is cut from the summary as it is and printed in `form` with the other entries.
    const std::string summary = suite_run_summary(run, CellForm::bytes);
    const auto counts_at = summary.find("): ");
    // The array size is fixed, so a new detail line needs the 18 raised with it.
    const std::array<DetailLine, 18> lines{
        {{"run", json_field_text(run, "id")},
         {"suite", json_field_text(run, "suite")},
         {"state", json_field_text(run, "state")},
         {"result", json_field_text(run, "result")},
         {"environment", json_field_text(run, "environment")},
         {"params", json_field_text(run, "params")},
         {"retries", json_field_text(run, "retries")},
         {"max parallel", max_parallel ? std::to_string(*max_parallel) : std::string("no limit")},
         {"fail fast", json_field_text(run, "fail_fast")},
         {"evidence", json_field_text(run, "evidence")},
         {"source", json_field_text(run, "/source/kind")},
         {"revision", json_field_text(run, "/source/revision")},
         {"ref", json_field_text(run, "ref")},
         {"trigger", trigger ? std::string(*trigger) : std::string("manual")},
         {"by", suite_run_trigger_text(run)},
         {"created", short_timestamp(run, "created_at")},
         {"finished", short_timestamp(run, "finished_at")},
         {"counts", counts_at == std::string::npos ? std::string() : summary.substr(counts_at + 3)}}};
    std::string text = render_fields(lines, form);
    const Record files = run["source"]["files"];
    if (files.is_array() && !files.empty()) append_line("files: " + json_value_text(files), form, text);
    text += '\n';

    std::vector<TableRow> rows;
    for (const Record c : run["cases"].elements()) {
        const std::string name = suite_case_name(c);
        // The state of a try is written as "finished" and not read from the record.
        for (const Record t : c["tries"].elements())
            rows.push_back(suite_run_case_cells(name, run, t, "finished", case_outcome_text(t)));
        // STATE has its own column here, so a null result prints "-"; case_outcome_text would
        // otherwise repeat the state under RESULT.
        rows.push_back(
            suite_run_case_cells(name, run, c, json_field_text(c, "state"),
                                 c["result"].is_null() ? std::string("-") : case_outcome_with_marks(c)));
    }
    text += render_table({"TEST", "STATE", "RESULT", "TRY", "RUNNER", "ATTEMPT", "MS", "RUN", "MESSAGE"},
                         rows, form);
    text += excluded_lines_text(run, form);
    if (auto comparison = suite_run_comparison_text(run, form)) {
        text += *comparison;
        text += '\n';
    }
    return text;
}

std::vector<Record> case_attempt_values(const Record& suite_case) {
    std::vector<Record> out;
    for (const Record t : suite_case["tries"].elements()) out.push_back(t);
    out.push_back(suite_case);
    return out;
}

// Keeps the order of the input. With the results "failed", "passed" and "error", each naming a
// test run, the first and third are returned; an attempt without an integer `try` is numbered 1.
std::vector<AttemptRun> failed_attempt_runs(std::span<const Record> attempts) {
    std::vector<AttemptRun> out;
    for (const Record& a : attempts) {
        const auto result = a["result"].string();
        const auto run = a["test_run"].string();
        if (!result || !run) continue;
        if (*result != "error" && *result != "failed" && *result != "unknown") continue;
        out.push_back({run_i64_or(a["try"], 1), std::string(*run)});
    }
    return out;
}

std::vector<Record> waiting_runner_values(const Record& waiting) {
    std::vector<Record> out;
    for (const Record r : waiting["runners"].elements()) out.push_back(r);
    return out;
}

void print_suite_detail(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] {
        return fmt::format("{}\n{}\n", render_case_tries_table(reply, cell_form(ctx)),
                           suite_run_summary(reply, cell_form(ctx)));
    });
}

void print_suite_run_started(const CommandContext& ctx, const Record& reply, std::string_view run_id) {
    // The lambda holds references to this function's parameters, `run_id` among them, so it must
    // not be kept beyond this call.
    print_view(ctx, reply, [&] {
        const std::array<DetailLine, 3> lines{{{"run", json_field_text(reply, "id")},
                                               {"state", json_field_text(reply, "state")},
                                               {"cases", json_field_text(reply, "/counts/cases")}}};
        const CellForm form = cell_form(ctx);
        std::string text = render_fields(lines, form) + '\n';
        append_line(fmt::format("corvalctl suite run-show {}", run_id), form, text);
        return text;
    });
}

// Returns a string of its own, so the text stays usable after the record is gone.
std::string string_or_empty(const Record& value) {
    return std::string(value.string_or({}));
}

}  // namespace cv::commands
