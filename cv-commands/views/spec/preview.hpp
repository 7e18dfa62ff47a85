// The views of the preview commands (validate, explain, impact), of `log` (with its rows), and of a
// dry-run push: each a text built from the reply alone, and a print function that shows the reply
// as JSON in json output mode and that text otherwise, in one write.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

// The diagnostics of a validate reply (those with a file outside `filter` left out, their errors
// counted), then "{ok|failed}: {} file(s) changed, {} artifact(s) rendered[ for {versions}]
// [; {} error(s) in other files]\n". An absent or empty filter selects every file. Each line is
// printed as a cell is in `form`.
std::string validate_summary_text(const Record& reply, const std::optional<std::set<std::string>>& filter,
                                  bool ok, CellForm form);
void print_validate_summary(const CommandContext& ctx, const Record& reply,
                            const std::optional<std::set<std::string>>& filter, bool ok);

// The resolution trace of an explain reply's entries, the server's texts in it printed as cells
// are in `form`.
std::string explain_text(const Record& reply, CellForm form);
void print_explain(const CommandContext& ctx, const Record& reply);

// The agents impact of an impact reply, grouped by `by`.
void print_impact(const CommandContext& ctx, const Record& reply, std::span<const std::string> by);

// REVISION, CREATED, AUTHOR, CHANGE SET, [CHANGE,] MESSAGE: the CHANGE column only when the
// history of one path was asked for. Cells printed in `form`.
std::string spec_log_text(const Record& reply, bool with_path, CellForm form);
void print_spec_log(const CommandContext& ctx, const Record& reply, const std::optional<std::string>& path);

// The effect text of a dry-run push, then, when it `would_be_held`, the line
// "would be held: exceeds {exceeded} (decided by {approver})".
std::string push_effect_text(const Record& reply, bool would_be_held, CellForm form);
void print_push_effect(const CommandContext& ctx, const Record& reply, bool would_be_held);

// The rows of the `log` table, one per item of a revision log: "r{revision}", CREATED, AUTHOR,
// "CS-{change_set}" (or "-"), CHANGE only when a path was given, MESSAGE. A value that is not an
// array gives no rows.
std::vector<TableRow> history_rows(const Record& items, bool with_path);

}  // namespace cv::commands
