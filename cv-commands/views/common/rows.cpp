#include "cv-commands/views/common/rows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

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
    rows.reserve(items.is_array() ? items.size() : 0);
    for (const Record item : items.elements()) rows.push_back(row_of(item));
    return rows;
}

std::string revision_text(const Record& revision) {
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

json zip_row_members(std::span<const std::string> names, std::span<const std::string> cells) {
    json row = json::object();
    const std::size_t n = std::min(names.size(), cells.size());
    for (std::size_t i = 0; i < n; ++i) row[names[i]] = cells[i];
    return row;
}

std::vector<json> parse_table_rows(std::string_view text, std::span<const std::string> columns) {
    std::vector<json> rows;
    std::size_t row_number = 1;
    std::vector<std::string> cells;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (trim_unicode(line).empty()) continue;
        ++row_number;
        cells.clear();
        for (std::string_view cell : split_table_cells(line)) cells.emplace_back(cell);
        if (cells.size() != columns.size()) {
            throw Error(
                fmt::format("row {}: {} cells for {} columns", row_number, cells.size(), columns.size()));
        }
        rows.push_back(zip_row_members(columns, cells));
    }
    return rows;
}

std::vector<std::string_view> split_table_cells(std::string_view line) {
    std::vector<std::string_view> cells;
    for (std::size_t start = 0;;) {
        const std::size_t comma = line.find(',', start);
        cells.push_back(
            trim_unicode(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) return cells;
        start = comma + 1;
    }
}

std::vector<std::pair<const std::string*, const std::set<std::string>*>> type_conflict_entries(
    const FieldKinds& kinds) {
    std::vector<std::pair<const std::string*, const std::set<std::string>*>> out;
    for (const auto& [field, set] : kinds) {
        if (set.size() >= 2) out.emplace_back(&field, &set);
    }
    return out;
}

}  // namespace cv::commands
