#include "cv-commands/views/suite/rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/view_rows.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

std::int64_t i64_or(const json& value, std::int64_t fallback) {
    return core::json_as_i64(value).value_or(fallback);
}

bool has_retries(const json& run) {
    return i64_or(json_member(run, "retries"), 0) >= 1;
}

}  // namespace

std::string case_outcome_text(const json& attempt) {
    if (const std::string* r = json_string_member(attempt, "result")) return *r;
    if (const std::string* s = json_string_member(attempt, "state")) return *s;
    return "-";
}

std::string case_outcome_with_marks(const json& attempt) {
    std::vector<std::string_view> marks;
    if (core::json_is_true(json_member(attempt, "flaky"))) marks.emplace_back("flaky");
    if (core::json_is_true(json_member(attempt, "quarantined"))) marks.emplace_back("quarantined");
    if (marks.empty()) return case_outcome_text(attempt);
    return fmt::format("{} ({})", case_outcome_text(attempt), fmt::join(marks, ", "));
}

std::string suite_case_name(const json& suite_case) {
    std::string name = string_or_empty(json_member(suite_case, "test"));
    if (const std::string* v = json_string_member(suite_case, "variant"); v != nullptr && !v->empty()) {
        name = fmt::format("{} [{}]", name, *v);
    }
    if (const std::string* phase = json_string_member(suite_case, "phase")) {
        if (*phase == "teardown") return "[teardown] " + name;
        if (*phase == "setup") return "[setup] " + name;
    }
    return name;
}

std::string suite_run_trigger_text(const json& run) {
    if (const std::string* name = json_string_member(json_member(run, "requested_by"), "display_name"))
        return *name;
    if (const std::string* trigger = json_string_member(run, "trigger");
        trigger != nullptr && *trigger == "schedule") {
        return "schedule";
    }
    return "-";
}

std::vector<std::string> case_tries_headers(const json& run) {
    if (has_retries(run)) return {"TEST", "RESULT", "TRY", "RUNNER", "DURATION", "MESSAGE"};
    return {"TEST", "RESULT", "RUNNER", "DURATION", "MESSAGE"};
}

TableRow case_status_text(std::string name, const json& attempt, std::string outcome, const json& run) {
    TableRow row;
    row.reserve(6);
    row.push_back(std::move(name));
    row.push_back(std::move(outcome));
    if (has_retries(run)) row.push_back(try_of_text(attempt, run));
    row.push_back(json_field_text(attempt, "/runner/name"));
    const auto ms = core::json_as_i64(json_member(attempt, "duration_ms"));
    row.push_back(ms ? fmt::format("{:.1f}s", static_cast<double>(*ms) / 1000.0) : std::string("-"));
    row.push_back(attempt_message_text(attempt));
    return row;
}

std::string try_of_text(const json& attempt, const json& run) {
    const auto retries = core::json_as_i64(json_member(run, "retries"));
    const std::int64_t total = retries && *retries < INT64_MAX ? *retries + 1 : 1;
    return fmt::format("{} of {}", i64_or(json_member(attempt, "try"), 1), total);
}

std::string attempt_message_text(const json& attempt) {
    if (const std::string* m = json_string_member(attempt, "message")) return *m;
    if (const std::string* w = json_string_member(json_member(attempt, "waiting"), "message")) return *w;
    return "-";
}

std::vector<TableRow> case_try_rows(const json& suite_case, const std::string& name, const json& run) {
    std::vector<TableRow> rows;
    const json& tries = json_member(suite_case, "tries");
    if (!tries.is_array()) return rows;
    for (const json& t : tries) rows.push_back(case_status_text(name, t, case_outcome_text(t), run));
    return rows;
}

std::vector<TableRow> suite_case_row(const json& suite_case, const json& run) {
    std::string name = suite_case_name(suite_case);
    std::vector<TableRow> rows = case_try_rows(suite_case, name, run);
    rows.push_back(case_status_text(std::move(name), suite_case, case_outcome_with_marks(suite_case), run));
    return rows;
}

std::vector<TableRow> run_case_rows(const json& run) {
    std::vector<TableRow> rows;
    const json& cases = json_member(run, "cases");
    if (!cases.is_array()) return rows;
    for (const json& c : cases) {
        for (TableRow& row : suite_case_row(c, run)) rows.push_back(std::move(row));
    }
    return rows;
}

std::string render_case_tries_table(const json& run) {
    const std::vector<std::string> headers = case_tries_headers(run);
    return render_table(std::span<const std::string>(headers), run_case_rows(run));
}

std::string suite_run_summary(const json& run) {
    std::vector<std::string> head;
    const std::string* suite = json_string_member(run, "suite");
    head.push_back(suite != nullptr ? "suite " + *suite : std::string("tests"));
    head.push_back("r" + json_field_text(run, "/source/revision"));
    if (const std::string* t = json_string_member(run, "trigger"); t != nullptr && *t == "schedule") {
        head.emplace_back("scheduled");
    }
    if (const std::string* kind = json_string_member(json_member(run, "source"), "kind");
        kind == nullptr || *kind != "revision") {
        head.push_back(json_field_text(run, "/source/kind") + " (unreviewed)");
    }
    if (const std::string* env = json_string_member(run, "environment"))
        head.push_back("environment " + *env);
    if (const std::string* ref = json_string_member(run, "ref")) head.push_back("ref " + *ref);

    const json& counts = json_member(run, "counts");
    const std::int64_t total = i64_or(json_member(counts, "cases"), 0);
    std::vector<std::string> parts{fmt::format("{} case(s)", total)};
    for (const char* key : {"passed", "flaky", "failed", "error", "cancelled", "unknown", "quarantined"}) {
        const std::int64_t n = i64_or(json_member(counts, key), 0);
        if (n >= 1) parts.push_back(fmt::format("{} {}", n, key));
    }
    const json& cases = json_member(run, "cases");
    const std::string* state = json_string_member(run, "state");
    if (cases.is_array() && (state == nullptr || *state != "finished")) {
        std::int64_t finished = 0;
        for (const json& c : cases) {
            const std::string* s = json_string_member(c, "state");
            if (s != nullptr && *s == "finished") ++finished;
        }
        const std::int64_t not_ended = total >= finished ? total - finished : 0;
        parts.push_back(fmt::format("{} not ended", not_ended));
    }
    const json& excluded = json_member(run, "excluded");
    if (excluded.is_array() && !excluded.empty())
        parts.push_back(fmt::format("{} excluded", excluded.size()));
    return fmt::format("{} suite run {} ({}): {}", case_outcome_text(run), json_field_text(run, "id"),
                       fmt::join(head, ", "), fmt::join(parts, ", "));
}

TableRow suite_run_row(const json& run) {
    return {json_field_text(run, "id"),
            json_field_text(run, "suite"),
            case_outcome_text(run),
            json_field_text(run, "environment"),
            json_field_text(run, "/source/kind"),
            "r" + json_field_text(run, "/source/revision"),
            json_field_text(run, "ref"),
            json_field_text(run, "/counts/cases"),
            json_field_text(run, "/counts/flaky"),
            suite_run_trigger_text(run),
            short_timestamp(run, "created_at")};
}

std::string render_suite_runs_table(const json& reply) {
    const json& items = json_member(reply, "items");
    std::vector<TableRow> rows;
    if (items.is_array()) {
        rows.reserve(items.size());
        for (const json& run : items) rows.push_back(suite_run_row(run));
    }
    return render_table(
        {"RUN", "SUITE", "RESULT", "ENV", "SOURCE", "REVISION", "REF", "CASES", "FLAKY", "BY", "CREATED"},
        rows);
}

TableRow suite_run_case_cells(std::string name, const json& run, const json& attempt, std::string state,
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

std::string json_string_list_text(const json& object, std::string_view key) {
    const json& items = json_member(object, key);
    std::string out;
    bool any = false;
    if (items.is_array()) {
        for (const json& item : items) {
            if (!item.is_string()) continue;
            if (any) out += ", ";
            out += item.get_ref<const std::string&>();
            any = true;
        }
    }
    return any ? out : std::string("-");
}

std::optional<std::string> suite_run_comparison_text(const json& run) {
    const json& compared = json_member(run, "compared_with");
    if (!compared.is_object()) return std::nullopt;
    const std::string* other = json_string_member(compared, "run");
    return fmt::format(
        "compared with suite run {}: new failures: {}; fixed: {}; still failing: {}",
        other != nullptr ? *other : std::string("-"), json_string_list_text(compared, "new_failures"),
        json_string_list_text(compared, "fixed"), json_string_list_text(compared, "still_failing"));
}

void append_excluded_lines(std::string& out, std::span<const json> records) {
    for (const json& record : records) {
        out += "excluded: ";
        out += json_field_text(record, "test");
        out += " (";
        out += json_field_text(record, "reason");
        out += ")\n";
    }
}

std::string excluded_lines_text(const json& run) {
    std::string out;
    const json& excluded = json_member(run, "excluded");
    if (excluded.is_array()) append_excluded_lines(out, excluded.get_ref<const json::array_t&>());
    return out;
}

std::string render_suite_run(const json& run) {
    const auto max_parallel = core::json_as_i64(json_member(run, "max_parallel"));
    const std::string* trigger = json_string_member(run, "trigger");
    const std::string summary = suite_run_summary(run);
    const auto counts_at = summary.find("): ");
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
         {"trigger", trigger != nullptr ? *trigger : std::string("manual")},
         {"by", suite_run_trigger_text(run)},
         {"created", short_timestamp(run, "created_at")},
         {"finished", short_timestamp(run, "finished_at")},
         {"counts", counts_at == std::string::npos ? std::string() : summary.substr(counts_at + 3)}}};
    std::string text = render_fields(lines);
    const json& files = json_member(json_member(run, "source"), "files");
    if (files.is_array() && !files.empty()) text += "files: " + json_value_text(files) + "\n";
    text += '\n';

    std::vector<TableRow> rows;
    const json& cases = json_member(run, "cases");
    if (cases.is_array()) {
        for (const json& c : cases) {
            const std::string name = suite_case_name(c);
            const json& tries = json_member(c, "tries");
            if (tries.is_array()) {
                for (const json& t : tries)
                    rows.push_back(suite_run_case_cells(name, run, t, "finished", case_outcome_text(t)));
            }
            const json& result = json_member(c, "result");
            rows.push_back(
                suite_run_case_cells(name, run, c, json_field_text(c, "state"),
                                     result.is_null() ? std::string("-") : case_outcome_with_marks(c)));
        }
    }
    text +=
        render_table({"TEST", "STATE", "RESULT", "TRY", "RUNNER", "ATTEMPT", "MS", "RUN", "MESSAGE"}, rows);
    text += excluded_lines_text(run);
    if (auto comparison = suite_run_comparison_text(run)) {
        text += *comparison;
        text += '\n';
    }
    return text;
}

std::vector<const json*> case_attempt_values(const json& suite_case) {
    std::vector<const json*> out;
    const json& tries = json_member(suite_case, "tries");
    if (tries.is_array()) {
        for (const json& t : tries) out.push_back(&t);
    }
    out.push_back(&suite_case);
    return out;
}

std::vector<AttemptRun> failed_attempt_runs(std::span<const json* const> attempts) {
    std::vector<AttemptRun> out;
    for (const json* a : attempts) {
        const std::string* result = json_string_member(*a, "result");
        const std::string* run = json_string_member(*a, "test_run");
        if (result == nullptr || run == nullptr) continue;
        if (*result != "error" && *result != "failed" && *result != "unknown") continue;
        out.push_back({i64_or(json_member(*a, "try"), 1), *run});
    }
    return out;
}

std::vector<const json*> waiting_runner_values(const json& waiting) {
    std::vector<const json*> out;
    const json& runners = json_member(waiting, "runners");
    if (runners.is_array()) {
        for (const json& r : runners) out.push_back(&r);
    }
    return out;
}

json changed_file_bodies(const std::map<std::string, std::string>& files) {
    return serialize_map_rows(files);
}

std::vector<std::string> collect_str_values(std::span<const json* const> values) {
    std::vector<std::string> out;
    for (const json* v : values) {
        if (v != nullptr && v->is_string()) out.push_back(v->get<std::string>());
    }
    return out;
}

std::vector<const std::string*> sorted_text_refs(const std::set<std::string>& texts) {
    std::vector<const std::string*> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(&t);
    return out;
}

std::string vector_config_env_line() {
    return "VECTOR_CONFIG=/etc/vector/corvalith.toml\n";
}

}  // namespace cv::commands
