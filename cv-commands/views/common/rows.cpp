/*
 * Maps the items of a reply array to rows or strings in their order, and a single revision to its
 * cell text.
 */
#include "cv-commands/views/common/rows.hpp"

#include <nlohmann/json.hpp>

namespace cv::commands {

using nlohmann::json;

std::vector<TableRow> rows_of(const json& items, TableRow (*row_of)(const json&)) {
    std::vector<TableRow> rows;
    if (!items.is_array()) return rows;
    rows.reserve(items.size());
    for (const json& item : items) rows.push_back(row_of(item));
    return rows;
}

std::vector<TableRow> rows_of(const Record& items, TableRow (*row_of)(const Record&)) {
    std::vector<TableRow> rows;
    // The size is asked only of an array; for another value nothing is reserved.
    rows.reserve(items.is_array() ? items.size() : 0);
    for (const Record item : items.elements()) rows.push_back(row_of(item));
    return rows;
}

std::string revision_text(const Record& revision) {
    // Tested first so that the "r" goes only before a present value: 12 gives "r12", null gives
    // "-".
    if (revision.is_null()) return "-";
    return "r" + json_value_text(revision);
}

std::vector<std::string> collect_str_items(const Record& array) {
    std::vector<std::string> out;
    for (const Record item : array.elements()) {
        if (const auto text = item.string()) out.emplace_back(*text);
    }
    return out;
}

}  // namespace cv::commands
