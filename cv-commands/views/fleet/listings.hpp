// Views of the fleet replies: placements, hosts, the agent list with its summary and pipelines, and
// the rows of those tables.
#pragma once

#include <span>
#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

// The agent table (HOST, KIND, VERSION, HEALTH, SYNC, DESIRED, APPLIED, FLAGS) of an array of agent
// instances; the header line alone for anything else. Cells printed in `form`.
std::string render_agent_table(const Record& agents, CellForm form);

// PLACEMENT, OWNER, LABEL, SPREAD, PICKED, SHORTFALL, HOSTS: one row per group of each placement.
std::vector<TableRow> placement_rows(const Record& items);

void print_placements(const CommandContext& ctx, const Record& reply);
// The tables of the host and agent listings.
ListingTable host_list_table();
ListingTable agent_list_table();
// The host block, then its label sources, agents and matching spec objects as indented tables. In
// json mode the host reply alone.
void print_host_detail(const CommandContext& ctx, const Record& host, const Record& matches);
void print_host_labels(const CommandContext& ctx, const Record& reply);
void print_host_availability(const CommandContext& ctx, const Record& reply);
void print_owner_changed(const CommandContext& ctx, const Record& reply);
void print_agents_pipelines(const CommandContext& ctx, const Record& reply);
// Headers: the grouping keys as typed, then "AGENTS"; then "total: {}".
void print_agents_summary(const CommandContext& ctx, const Record& reply, std::span<const std::string> keys);

// HOST, KIND, HEALTH (of the element's `agent`), VALUE, COMPONENT.
TableRow pipeline_record_row(const Record& item);

std::vector<TableRow> collect_pipeline_rows(const Record& items);

// One cell per grouping key (the member of the group's `key`), then the cell text of `count`.
TableRow summary_row(const Record& group, std::span<const std::string> keys);

std::vector<TableRow> collect_summary_rows(const Record& groups, std::span<const std::string> keys);

// The string items of an owner change's host array, in order; other items give nothing.
std::vector<std::string> collect_owner_hosts(const Record& array);

// HOST, KIND, VERSION, HEALTH, SYNC, DESIRED, APPLIED, FLAGS of one agent instance, added to
// `rows` as one row; `cell` is the caller's buffer for each cell, kept from one row to the next.
void add_agent_instance_cells(const Record& agent, CellTable& rows, std::string& cell);

// Appends "  {}\n" per text, the text printed as a cell is in `form`.
void indented_lines(std::span<const std::string> texts, CellForm form, std::string& out);

}  // namespace cv::commands
