// Views of the rollout, pin and release replies, with the rows of their tables.
#pragma once

#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

// The detail text of one rollout: six label lines ("rollout", "state", "revisions", "change sets",
// "policy", "created"), then, when it has stages, an empty line and the stage table.
std::string render_rollout(const Record& rollout, CellForm form);

// ROLLOUT, AGENT KIND, STATE, REVISIONS, STAGE, CREATED: a `rollout_row` per item, for cells printed
// in `form`.
ListingTable rollout_list_table(CellForm form);
// "started RO-{} ({}) r{} → r{}" (the arrow as `arrow_text` gives it).
void print_rollout_started(const CommandContext& ctx, const Record& reply);
// "RO-{}: {}".
void print_rollout_state(const CommandContext& ctx, const Record& reply);
void print_rollout_detail(const CommandContext& ctx, const Record& reply);
void print_pin_list(const CommandContext& ctx, const Record& reply);
// "pin {} to r{}: {} agent(s)".
void print_pin_created(const CommandContext& ctx, const Record& reply);
void print_release_list(const CommandContext& ctx, const Record& reply);

// "(all hosts)" for a selector without terms, the compact JSON text of any other value that reads
// as a selector, the cell text of a value that does not.
std::string selector_json_text(const Record& value);

// The element of the rollout's `stages` array that its integer `current_stage` indexes; nothing
// when there is no such element.
std::optional<Record> current_rollout_stage(const Record& rollout);

// ROLLOUT, AGENT KIND, STATE, REVISIONS, STAGE, CREATED, for cells printed in `form`.
TableRow rollout_row(const Record& rollout, CellForm form);

// ID, REVISION, TARGET, AGENTS, ACTIVE, FROM, UNTIL, REASON.
TableRow pin_row(const Record& pin);

std::vector<TableRow> collect_pin_rows(const Record& items);

// "{from} → {to}" of a rollout's `from_revision` and `to_revision`, each as `revision_text`, for text
// printed in `form` (the arrow as `arrow_text` gives it).
std::string rollout_revisions_text(const Record& rollout, CellForm form);

// #, STAGE, STATE, APPLIED, BAKE, GUARDRAILS of one rollout stage.
TableRow rollout_stage_row(const Record& stage);

// "{name} {value:.2f}/{threshold} {ok|BREACHED|?}" of one guardrail.
std::string guardrail_text(const Record& guardrail);

// "CS-{}" with the compact JSON text of each element.
std::vector<std::string> change_set_labels(const Record& change_sets);

}  // namespace cv::commands
