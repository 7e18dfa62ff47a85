// Rows of the tables whose cells are computed from a reply rather than copied one field each:
// rollouts, change sets, pins, the spec log, agent pipelines and summaries, plug-in options, agent
// instances, rollout stages and daily test statistics; and the small collectors the views use to
// turn a reply array into texts. All are plain functions: they keep the order of their input, never
// fail and never skip an element.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

// A row builder of reply records that may be called like a function, or handed on as one.
template <TableRow (*RowOf)(const Record&)>
struct RecordRowBuilder {
    TableRow operator()(const Record& item) const { return RowOf(item); }
    using Function = TableRow (*)(const Record&);
    constexpr operator Function() const noexcept { return RowOf; }
};

// The text of `value` when it is a string, else the empty text.
std::string string_or_empty(const Record& value);
// "(all hosts)" for a selector without terms, the compact JSON text of any other value that reads
// as a selector, the cell text of a value that does not.
std::string selector_json_text(const Record& value);

// The element of the rollout's `stages` array that its integer `current_stage` indexes; nothing
// when there is no such element.
std::optional<Record> current_rollout_stage(const Record& rollout);
// ROLLOUT, AGENT KIND, STATE, REVISIONS, STAGE, CREATED.
TableRow rollout_row(const Record& rollout);
std::vector<TableRow> collect_rollout_rows(const Record& items);
// CHANGE SET, STATE, APPROVED, VALIDATED, AUTHOR, BASE, TITLE.
TableRow changeset_row(const Record& change_set);
std::vector<TableRow> collect_changeset_rows(const Record& items);
// ID, REVISION, TARGET, AGENTS, ACTIVE, FROM, UNTIL, REASON.
TableRow pin_row(const Record& pin);
std::vector<TableRow> collect_pin_rows(const Record& items);
// The rows of the `log` table: REVISION, CREATED, AUTHOR, CHANGE SET, CHANGE (only with a path),
// MESSAGE.
std::vector<TableRow> collect_log_rows(const Record& items, const std::optional<std::string>& path);
// HOST, KIND, HEALTH (of the element's `agent`), VALUE, COMPONENT.
TableRow pipeline_record_row(const Record& item);
inline constexpr RecordRowBuilder<pipeline_record_row> pipeline_row{};
std::vector<TableRow> collect_pipeline_rows(const Record& items);
// One cell per grouping key (the member of the group's `key`), then the cell text of `count`.
TableRow summary_row(const Record& group, std::span<const std::string> keys);
std::vector<TableRow> collect_summary_rows(const Record& groups, std::span<const std::string> keys);
// OPTION, TYPE, REQUIRED, DEFAULT, DESCRIPTION of one member of a plug-in's `properties`.
TableRow option_row(std::string_view name, const Record& option, std::span<const std::string> required);
// One row per member of `properties`, in name order.
std::vector<TableRow> collect_option_rows(const Record& properties, std::span<const std::string> required);

// "{output_id}={sent_events_total}" of one output of an agent component.
std::string output_counter_text(const Record& output);
std::vector<std::string> collect_output_counters(const Record& outputs);

// The cell texts of the items of an array (none for any other value).
std::vector<std::string> collect_item_texts(const Record& array);
// The string items of an array, in order; other items and other values give nothing.
std::vector<std::string> collect_str_items(const Record& array);
std::vector<std::string> collect_owner_hosts(const Record& array);

// HOST, KIND, VERSION, HEALTH, SYNC, DESIRED, APPLIED, FLAGS of one agent instance, added to
// `rows` as one row.
void add_agent_instance_cells(const Record& agent, CellTable& rows);
// The same cells as a row.
TableRow agent_instance_record_row(const Record& agent);
inline constexpr RecordRowBuilder<agent_instance_record_row> agent_instance_row{};
// "r" and the cell text of a revision number; "-" when it is missing or null.
std::string revision_text(const Record& revision);
// "{from} → {to}" of a rollout's `from_revision` and `to_revision`, each as `revision_text`.
std::string rollout_revisions_text(const Record& rollout);
// #, STAGE, STATE, APPLIED, BAKE, GUARDRAILS of one rollout stage.
TableRow rollout_stage_row(const Record& stage);
// "{name} {value:.2f}/{threshold} {ok|BREACHED|?}" of one guardrail.
std::string guardrail_text(const Record& guardrail);
// "CS-{}" with the compact JSON text of each element.
std::vector<std::string> change_set_labels(const Record& change_sets);
// DAY, PASSED, FAILED, ERROR, P50, P95 of one day of test statistics.
TableRow test_day_cells(const Record& day);

// The rows of each element of an array (none for any other value).
std::vector<TableRow> rows_of(const nlohmann::json& items, TableRow (*row_of)(const nlohmann::json&));
std::vector<TableRow> rows_of(const Record& items, TableRow (*row_of)(const Record&));

}  // namespace cv::commands
