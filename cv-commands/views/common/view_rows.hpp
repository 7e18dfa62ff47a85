// Row builders of command views: reply records to the rows, cells and lines that views print, and
// local maps to the JSON lists that requests send. Only the CSV table reader can fail.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/output/print.hpp"

namespace cv::commands {

// The BROWSER text of a runner's "browser" object: its string `product` and `version` joined by a
// blank; when `available` is true that text (or "available" when empty), otherwise
// "{} (not available)" (or "-" when empty).
std::string runner_browser_text(const nlohmann::json& browser);
std::string runner_browser_text(const Record& browser);

// Copies of the runner records with "browser" replaced by its `runner_browser_text` (added when
// missing). A value that is not an array gives an empty array.
nlohmann::json runner_browser_cells(const nlohmann::json& runners);

// One row per group of an agents-impact reply: the text of key.{k} for each group key k, then the
// text of "count", or of "agents" when "count" is missing, or "-".
std::vector<TableRow> count_agents_rows(const nlohmann::json& groups,
                                        std::span<const std::string> group_keys);

// Appends one cell per attribute key: the target's attrs.{key} when it is a string (unchanged,
// "" included), "-" otherwise.
void target_attr_column(std::span<const std::string> attr_keys, const nlohmann::json& target, TableRow& row);

// One row per target: the texts of "key", "address" and "name", then the attribute cells.
std::vector<TableRow> key_address_name_rows(const nlohmann::json& targets,
                                            std::span<const std::string> attr_keys);

// "{runner.name}={state}" per runner entry of a waiting case.
std::vector<std::string> runner_state_cells(const nlohmann::json& runners);
std::vector<std::string> runner_state_cells(const Record& runners);

// "{name}=secret:{ref}" for a value holding a string "secretRef", else "{name}={value text}", per
// member in key order.
std::vector<std::string> environment_value_lines(const nlohmann::json& values);
std::vector<std::string> environment_value_lines(const Record& values);

// [{"path": ..., "content": ...}] per entry, in path order.
nlohmann::json serialize_map_rows(const std::map<std::string, std::string>& files);
// The same with content null for a file without text (a deletion).
nlohmann::json serialize_map_rows_2(const std::map<std::string, std::optional<std::string>>& files);

// Copies of the agent records whose runner reports a usage (present, not null). A value that is
// not an array gives an empty array.
nlohmann::json agent_usage_rows(const nlohmann::json& items);

// One object of string members pairing names and cells by position, up to the shorter list.
nlohmann::json zip_row_members(std::span<const std::string> names, std::span<const std::string> cells);

// The data rows of a CSV table, given the text after its header line and the header's column
// names. Lines end at a line feed (a carriage return before it is dropped); blank lines are
// skipped; cells are split at every "," with no quoting, each trimmed of Unicode white space. A row with
// another cell count fails with "row {}: {} cells for {} columns", rows counted from 2 over non-blank lines.
std::vector<nlohmann::json> parse_table_rows(std::string_view text, std::span<const std::string> columns);

}  // namespace cv::commands
