// Rows and texts of the suite run views: the tries table, the summary line, the suite run list rows,
// failed attempts, waiting runners, the run detail and the started run's block, and a few list
// builders of the suite commands.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

// The run's, case's or try's string `result`, else its string `state`, else "-".
std::string case_outcome_text(const Record& attempt);
// The outcome with " (flaky, quarantined)" marks when those members are true.
std::string case_outcome_with_marks(const Record& attempt);
// "[setup] " / "[teardown] " + the case's test + " [{variant}]".
std::string suite_case_name(const Record& suite_case);
// "/requested_by/display_name" when a string, else "schedule" for a scheduled run, else "-".
std::string suite_run_trigger_text(const Record& run);
// The headers of the tries table: TRY only when the run has retries.
std::vector<std::string> case_tries_headers(const Record& run);
// "{try} of {retries + 1}": the attempt's integer `try` (1 otherwise) and the tries the run allows.
std::string try_of_text(const Record& attempt, const Record& run);
// The attempt's string `message`, else the string `message` of its `waiting`, else "-".
std::string attempt_message_text(const Record& attempt);
// One row of the tries table for an attempt (a try, or the case itself).
TableRow case_status_text(std::string name, const Record& attempt, std::string outcome, const Record& run);
// One row per try of the case, then the case's own row (with its marks).
std::vector<TableRow> suite_case_row(const Record& suite_case, const Record& run);
// One row per try of the case, under its display name.
std::vector<TableRow> case_try_rows(const Record& suite_case, const std::string& name, const Record& run);
// The rows of every case of the run, in order.
std::vector<TableRow> run_case_rows(const Record& run);
// The tries table of a suite run, its cells printed in `form`.
std::string render_case_tries_table(const Record& run, CellForm form);
// "{outcome} suite run {id} ({head}): {counts}", without a line feed, printed as a cell is in `form`.
std::string suite_run_summary(const Record& run, CellForm form);

// RUN, SUITE, RESULT, ENV, SOURCE, REVISION, REF, CASES, FLAKY, BY, CREATED.
TableRow suite_run_list_row(const Record& run);
// The headers of the runs table.
std::span<const std::string_view> suite_runs_headers();
// The runs table of a reply's `items` (the header line alone without an array), cells printed in `form`.
std::string render_suite_runs_table(const Record& reply, CellForm form);

// TEST, STATE, RESULT, TRY, RUNNER, ATTEMPT, MS, RUN, MESSAGE of one attempt in the run view.
TableRow suite_run_case_cells(std::string name, const Record& run, const Record& attempt, std::string state,
                              std::string result);
// The string items of the array member `key` joined by ", "; "-" when there are none.
std::string json_string_list_text(const Record& object, std::string_view key);
// "compared with suite run {}: new failures: {}; fixed: {}; still failing: {}" printed as a cell is
// in `form`, or nothing when the run's `compared_with` is not an object.
std::optional<std::string> suite_run_comparison_text(const Record& run, CellForm form);
// "excluded: {test} ({reason})\n" per element of the run's `excluded` array (empty without one),
// each line printed as a cell is in `form`.
std::string excluded_lines_text(const Record& run, CellForm form);
// The run view of `suite run-show`: the detail block, the files line, the case table, the excluded
// lines and the comparison line. Table cells printed in `form`.
std::string render_suite_run(const Record& run, CellForm form);

// The tries of a case, then the case itself.
std::vector<Record> case_attempt_values(const Record& suite_case);
struct AttemptRun {
    std::int64_t try_number = 1;
    std::string test_run;
    bool operator==(const AttemptRun&) const = default;
};
// The attempts whose result is "error", "failed" or "unknown" and that name a string test run.
std::vector<AttemptRun> failed_attempt_runs(std::span<const Record> attempts);
// The elements of `runners` of a case's `waiting` member.
std::vector<Record> waiting_runner_values(const Record& waiting);

// The tries table, an empty line and the summary line of a suite run.
void print_suite_detail(const CommandContext& ctx, const Record& reply);

// The started run's block and the command that shows it later.
void print_suite_run_started(const CommandContext& ctx, const Record& reply, std::string_view run_id);

// The text of `value` when it is a string, else the empty text.
std::string string_or_empty(const Record& value);

}  // namespace cv::commands
