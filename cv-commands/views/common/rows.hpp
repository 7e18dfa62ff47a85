// Row builders every group's views share: reply records to the rows and texts of tables, and the
// CSV table reader. Only the CSV table reader can fail.
#pragma once

#include <nlohmann/json_fwd.hpp>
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

// The cell texts of the items of an array (none for any other value).
std::vector<std::string> collect_item_texts(const Record& array);

}  // namespace cv::commands
