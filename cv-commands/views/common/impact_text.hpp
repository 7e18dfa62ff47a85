// Change-impact texts: what a push would do or did to targets, hosts and agents, and which agents a
// change reaches with the approvals it needs. Plain functions of the server's reply records; a missing or
// mistyped member shows as "-" in labelled lines and cells and as an empty text in list lines.
#pragma once

#include <span>
#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

// The effect of a targets or inventory push: a target-set write when `targets` is an object,
// otherwise a record push (hosts, labels, keys, members, problems). Every line ends with "\n".
std::string render_target_impact(const Record& effect, CellForm form);

// The agents impact of a preview or a change set: the counts, the groups table (key columns from
// `group_keys`, else from the first group's `key`; cells printed in `form`), and the approval
// requirements.
std::string render_agents_impact(const Record& impact, std::span<const std::string> group_keys,
                                 CellForm form);

// One row per group of an agents-impact reply: the text of key.{k} for each group key k, then the
// text of "count", or of "agents" when "count" is missing, or "-".
std::vector<TableRow> count_agents_rows(const nlohmann::json& groups,
                                        std::span<const std::string> group_keys);

}  // namespace cv::commands
