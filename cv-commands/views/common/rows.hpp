// Row builders every group's views share: reply records to the rows and texts of tables, the CSV
// table reader and the cells of one of its lines, and the fields a plug-in run saw with more than one
// kind of value. Only the CSV table reader can fail.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

// The string items of an array, in order; other items and other values give nothing.
std::vector<std::string> collect_str_items(const Record& array);

// "r" and the cell text of a revision number; "-" when it is missing or null.
std::string revision_text(const Record& revision);

// The rows of each element of an array (none for any other value).
std::vector<TableRow> rows_of(const nlohmann::json& items, TableRow (*row_of)(const nlohmann::json&));
std::vector<TableRow> rows_of(const Record& items, TableRow (*row_of)(const Record&));

// One object of string members pairing names and cells by position, up to the shorter list.
nlohmann::json zip_row_members(std::span<const std::string> names, std::span<const std::string> cells);

// The data rows of a CSV table, given the text after its header line and the header's column
// names. Lines end at a line feed (a carriage return before it is dropped); blank lines are
// skipped; cells are split at every "," with no quoting, each trimmed of Unicode white space. A row with
// another cell count fails with "row {}: {} cells for {} columns", rows counted from 2 over non-blank lines.
std::vector<nlohmann::json> parse_table_rows(std::string_view text, std::span<const std::string> columns);

// The cells of one line cut at every "," (no quoting), each trimmed of Unicode white space. Empty
// cells stay: n commas give n + 1 cells. The cells point into `line`.
std::vector<std::string_view> split_table_cells(std::string_view line);

// From field name to the kinds of value seen for it, in field-name order.
using FieldKinds = std::map<std::string, std::set<std::string>>;

// The fields seen with two or more kinds, in field-name order, referring into `kinds`.
std::vector<std::pair<const std::string*, const std::set<std::string>*>> type_conflict_entries(
    const FieldKinds& kinds);

}  // namespace cv::commands
