// Views of the test, test run and exploration replies, with the day table of a test's history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

// Per environment of the history reply a summary line and an indented day table, then the closing
// line; "{name}: no kept runs in the last {days} days" without items. Table cells printed in `form`.
std::string render_test_history(std::string_view name, const Record& reply, std::uint16_t days,
                                CellForm form);

// The run block (run, test, monitor, suite run, runner, result, environment, params, revision,
// started, duration), then its steps and its evidence table when it has any (cells printed in `form`).
std::string render_test_run(const Record& run, CellForm form);

// An exploration step reply: the session line, the step line, the target line, the output, the
// snapshot marker and the snapshot.
std::string render_explore_session(const Record& reply, CellForm form);

ListingTable test_list_table();
// The runs of a test; without `all` the passed runs are left out.
ListingTable test_runs_table(bool all);
// The test block, then its monitors and recent runs when it has any.
void print_test_detail(const CommandContext& ctx, const Record& reply);
void print_test_history(const CommandContext& ctx, const Record& reply, std::string_view name,
                        std::uint16_t days);
void print_explore_runners(const CommandContext& ctx, const Record& reply);
void print_explore_sessions(const CommandContext& ctx, const Record& reply);
void print_lend_instructions(const CommandContext& ctx, const Record& reply);

// DAY, PASSED, FAILED, ERROR, P50, P95 of one day of test statistics.
TableRow test_day_cells(const Record& day);

// "{name}=secret:{ref}" for a value holding a string "secretRef", else "{name}={value text}", per
// member in key order.
std::vector<std::string> environment_value_lines(const Record& values);

}  // namespace cv::commands
