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
std::vector<std::size_t> progress_column_widths(const Record& run, CellForm form = CellForm::bytes);

// One progress row: each cell but the last padded to the larger of its width and its own length,
// plus two blanks; trailing blanks trimmed; a line feed.
std::string padded_row(std::span<const std::string> cells, std::span<const std::size_t> widths);

// Appends the header row the first time ("header" joins `keys`).
void progress_header_once(const Record& run, ShownKeys& keys, std::span<const std::size_t> widths,
                          std::string& text);

// The progress lines of a reply not shown before: "{name} {outcome} (try {n} of {m}), retrying[: msg]"
// per new try, the padded row of each newly finished case (its cells printed in `form`).
std::string suite_progress_lines(const Record& run, ShownKeys& keys, std::span<const std::size_t> widths,
                                 CellForm form = CellForm::bytes);

// The waiting lines of a reply, one per new reason: "{case}: {message}" or "{n} cases {message}".
std::vector<std::string> suite_waiting_lines(const Record& run, ShownKeys& keys);

}  // namespace cv::commands
