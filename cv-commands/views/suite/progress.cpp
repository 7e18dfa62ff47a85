/*
 * Turns the successive replies about one suite run into the lines a follower has not seen yet.
 * suite_progress_lines walks the cases and their tries, while suite_waiting_lines gathers waiting
 * cases by reason and lets waiting_group_lines word them. Nothing is remembered here between
 * calls: the caller's key set decides what is new, so the same set must be passed for the whole
 * follow. The widths come from progress_column_widths before the first row, because rows already
 * printed cannot be realigned.
 */
#include "cv-commands/views/suite/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/suite/rows.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// Appends the header row the first time ("header" joins `keys`), printed in `form`.
void progress_header_once(const Record& run, ShownKeys& keys, std::span<const std::size_t> widths,
                          CellForm form, std::string& text) {
    // Callers get here just after a new try or case key went in, so a reply with nothing new
    // prints no header either.
    if (!keys.insert("header").second) return;
    const std::vector<std::string> headers = case_tries_headers(run);
    table_row(widths, headers, text, form);
}

// Results arrive after the widths are fixed, so RESULT gets a floor; "passed (flaky)" fills it
// exactly.
constexpr std::size_t kResultWidth = 14;

// "{name}#{compact JSON of try}" (null when the member is absent).
std::string progress_key(const std::string& name, const Record& attempt) {
    // Tries and the case's own row share this key form: "login#1" for a retried try, then
    // "login#2" for the case that finished on its second.
    return name + "#" + json_compact_text(attempt["try"]);
}

// The reason key of a waiting case, or nothing when the case shows no line.
std::optional<std::string> waiting_key(const Record& suite_case) {
    const Record waiting = suite_case["waiting"];
    const auto reason = waiting["reason"].string();
    if (!reason) return std::nullopt;
    if (*reason == "runners") {
        for (const Record r : waiting_runner_values(waiting)) {
            const auto state = r["state"].string();
            // One ready runner is enough to drop the line for this case.
            if (state && *state == "ready") return std::nullopt;
        }
        // The key holds names and states, as in "runners:a=offline,b=busy", so a changed state
        // makes a new key and a new line.
        std::string key = "runners:";
        const std::vector<std::string> cells = runner_state_cells(waiting["runners"]);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i) key += ',';
            key += cells[i];
        }
        return key;
    }
    if (*reason == "claimed") {
        if (suite_case["runner_note"].is_null()) return std::nullopt;
        return "claimed:" + json_field_text(suite_case, "runner_note");
    }
    if (*reason == "hook") return "hook:" + json_field_text(waiting, "message");
    // Other reasons are the whole key, so a changed message alone does not show them again.
    return std::string(*reason);
}

}  // namespace

std::vector<std::size_t> progress_column_widths(const Record& run, CellForm form) {
    const std::vector<std::string> headers = case_tries_headers(run);
    std::vector<std::size_t> widths;
    widths.reserve(headers.size());
    for (const std::string& h : headers) widths.push_back(code_point_count(h));
    for (const Record c : run["cases"].elements())
        widths[0] = std::max(widths[0], cell_width(suite_case_name(c), form));
    widths[1] = std::max(widths[1], kResultWidth);
    // Index 2 is TRY only when the run has at least one retry; otherwise it is RUNNER. The upper
    // bound keeps `*r + 1` from overflowing. Two retries give "3 of 3", six wide.
    if (const auto r = run["retries"].as_i64(); r && *r >= 1 && *r < INT64_MAX) {
        widths[2] = std::max(widths[2], code_point_count(fmt::format("{0} of {0}", *r + 1)));
    }
    return widths;
}

std::string suite_progress_lines(const Record& run, ShownKeys& keys, std::span<const std::size_t> widths,
                                 CellForm form) {
    std::string text;
    for (const Record c : run["cases"].elements()) {
        const std::string name = suite_case_name(c);
        for (const Record t : c["tries"].elements()) {
            if (!keys.insert(progress_key(name, t)).second) continue;
            progress_header_once(run, keys, widths, form, text);
            const auto message = t["message"].string();
            append_line(
                fmt::format("{} {} (try {}), retrying{}", name, case_outcome_text(t), try_of_text(t, run),
                            message ? ": " + std::string(*message) : std::string()),
                form, text);
        }
        const auto state = c["state"].string();
        // Tested before the insert below, so an unfinished case does not use up its key and its
        // row still appears later.
        if (!state || *state != "finished") continue;
        if (!keys.insert(progress_key(name, c)).second) continue;
        progress_header_once(run, keys, widths, form, text);
        const TableRow row = case_status_text(name, c, case_outcome_with_marks(c), run);
        table_row(widths, row, text, form);
    }
    return text;
}

std::vector<std::string> suite_waiting_lines(const Record& run, ShownKeys& keys) {
    std::vector<WaitingGroup> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (const Record c : run["cases"].elements()) {
        std::optional<std::string> key = waiting_key(c);
        // The key is only looked up here and is inserted in waiting_group_lines. Inserting it now
        // would drop the second case of the same reason from its group.
        if (!key || keys.contains(*key)) continue;
        if (auto it = group_of.find(*key); it != group_of.end()) {
            groups[it->second].cases.push_back(suite_case_name(c));
            continue;
        }
        // Copies the key before the next line moves it away; the index stays valid when `groups`
        // grows. The first case of a group supplies its message.
        group_of.emplace(*key, groups.size());
        groups.push_back({std::move(*key), json_field_text(c["waiting"], "message"), {suite_case_name(c)}});
    }
    return waiting_group_lines(groups, keys);
}

std::vector<std::string> waiting_group_lines(std::span<const WaitingGroup> groups,
                                             std::unordered_set<std::string>& seen) {
    std::vector<std::string> lines;
    lines.reserve(groups.size());
    for (const WaitingGroup& g : groups) {
        seen.insert(g.key);
        if (g.cases.size() == 1) {
            lines.push_back(fmt::format("{}: {}", g.cases.front(), g.message));
        } else {
            lines.push_back(fmt::format("{} cases {}", g.cases.size(), g.message));
        }
    }
    return lines;
}

std::vector<std::string> runner_state_cells(const Record& runners) {
    std::vector<std::string> cells;
    for (const Record entry : runners.elements()) {
        cells.push_back(
            fmt::format("{}={}", json_field_text(entry["runner"], "name"), json_field_text(entry, "state")));
    }
    return cells;
}

}  // namespace cv::commands
