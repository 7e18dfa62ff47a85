// Views of the fleet replies: placements, hosts, the agent list with its summary and pipelines.
#pragma once

#include <span>
#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/view.hpp"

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
void print_host_list(const CommandContext& ctx, const Record& reply);
// The host block, then its label sources, agents and matching spec objects as indented tables. In
// json mode the host reply alone.
void print_host_detail(const CommandContext& ctx, const Record& host, const Record& matches);
void print_host_labels(const CommandContext& ctx, const Record& reply);
void print_host_availability(const CommandContext& ctx, const Record& reply);
void print_owner_changed(const CommandContext& ctx, const Record& reply);
void print_agent_list(const CommandContext& ctx, const Record& reply);
void print_agents_pipelines(const CommandContext& ctx, const Record& reply);
// Headers: the grouping keys as typed, then "AGENTS"; then "total: {}".
void print_agents_summary(const CommandContext& ctx, const Record& reply, std::span<const std::string> keys);

}  // namespace cv::commands
