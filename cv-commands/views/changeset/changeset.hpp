// Views of the change-set replies, with the rows of the change-set table.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-core/diagnostic.hpp"

namespace cv::commands {

// One `diagnostic_line` per diagnostic of the change set's `validation` object (each with a line
// feed), then "CS-{}: validation passed|failed".
std::string render_validation_summary(const Record& change_set, bool passed, CellForm form);

// The detail text of `changeset show`: nine label lines, then the sections validation, impact,
// requirements and reviews, each only when it has something to show. Table cells printed in `form`.
std::string render_changeset(const Record& change_set, const Record& reviews, std::string_view link,
                             CellForm form);

ListingTable changeset_list_table();
void print_changeset_validation(const CommandContext& ctx, const Record& reply, bool passed);
// "CS-{} draft reverting r{}: {} file(s)", then the web link.
void print_revert_draft(const CommandContext& ctx, const Record& reply, std::int64_t revision,
                        std::string_view link);
// "{decision} CS-{} as {acting teams}".
void print_review_done(const CommandContext& ctx, const Record& reply, const Record& change_set);
// "merged CS-{} as r{}", then "rollout RO-{} ({}) {}" per rollout started.
void print_merged(const CommandContext& ctx, const Record& reply, const Record& change_set);
// The diagnostics, "CS-{} {state}[, approved]", then the web link.
void print_submitted(const CommandContext& ctx, const Record& reply, std::string_view link);

// CHANGE SET, STATE, APPROVED, VALIDATED, AUTHOR, BASE, TITLE.
TableRow changeset_row(const Record& change_set);

// The items that read as a Diagnostic, in order; the others are left out silently.
std::vector<core::Diagnostic> collect_diagnostics(std::span<const nlohmann::json> items);

// The same over a reply member: an array's items; nothing for any other value.
std::vector<core::Diagnostic> collect_diagnostics(const Record& items);

}  // namespace cv::commands
