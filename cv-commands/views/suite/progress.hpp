// What `suite run` shows of each reply while it follows a run: the progress lines of finished cases
// and retried tries (a header first, each line once for the whole follow), and the waiting lines that
// say why cases still wait (each reason once). The key sets live as long as one follow.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

using ShownKeys = std::unordered_set<std::string>;

// The column widths of the progress table, computed once from the first record: each title's width,
// TEST widened to the longest case name, RESULT at least 14, TRY wide enough for "{n} of {n}"; the
// case names counted as printed in `form`.
std::vector<std::size_t> progress_column_widths(const Record& run, CellForm form);

// The progress lines of a reply not shown before: "{name} {outcome} (try {n} of {m}), retrying[: msg]"
// per new try, the padded row of each newly finished case (its cells printed in `form`).
std::string suite_progress_lines(const Record& run, ShownKeys& keys, std::span<const std::size_t> widths,
                                 CellForm form);

// The waiting lines of a reply, one per new reason: "{case}: {message}" or "{n} cases {message}".
std::vector<std::string> suite_waiting_lines(const Record& run, ShownKeys& keys);

// A group of suite cases waiting for the same reason.
struct WaitingGroup {
    std::string key;
    std::string message;
    std::vector<std::string> cases;
};

// One line per group: "{case}: {message}" for a single case, "{n} cases {message}" otherwise. Each
// group's key is added to `seen`.
std::vector<std::string> waiting_group_lines(std::span<const WaitingGroup> groups,
                                             std::unordered_set<std::string>& seen);

// "{runner.name}={state}" per runner entry of a waiting case.
std::vector<std::string> runner_state_cells(const Record& runners);

}  // namespace cv::commands
