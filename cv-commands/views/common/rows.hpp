// Row builders every group's views share: reply records to the rows and texts of tables.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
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

}  // namespace cv::commands
