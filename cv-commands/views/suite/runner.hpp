// Views of the runner replies, with the cells of the runner table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

// The cells of the runner table, each from one agent record of kind corvalith-agent.
std::string runner_online_text(const Record& agent);
std::string runner_api_text(const Record& agent);
std::string runner_load_text(const Record& agent, std::string_view entry);
std::string runner_cases_text(const Record& agent);
std::string runner_desktop_text(const Record& agent);
std::string runner_trust_text(const Record& agent);
std::string runner_drain_text(const Record& agent);

// The group text (the runner's label of that key, "-" without it; empty without a key) and the
// row: with a key the group text first, then HOST, ONLINE, VERSION, API, CASES, DESKTOP, TRUST,
// DRAIN.
std::pair<std::string, TableRow> runner_row(const Record& agent, const std::optional<std::string>& group_key);
// "{name}={value}" per label in key order; a value that is not a string shows as empty.
std::vector<std::string> runner_label_texts(const Record& agent);
// The runner table of `runner_row` pairs, rows sorted by group ("-" last), then by their cells;
// cells printed in `form`.
std::string runner_rows_table(std::vector<std::pair<std::string, TableRow>> pairs,
                              const std::optional<std::string>& group_key, CellForm form);

// The runner view of `runner show`: host, id, version, test api, online, health, browser, slots,
// the desktop lines when it has one enabled, explores, paired, drain, quarantined and labels.
std::string render_runner(const Record& agent, CellForm form);

void print_runner_drained(const CommandContext& ctx, const Record& reply, std::string_view runner);

}  // namespace cv::commands
