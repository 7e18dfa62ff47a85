/*
 * Shapes runner, agent, target and environment records into the cells, lines and JSON rows of
 * views, and reads comma-separated text into JSON objects. The json builders that walk a list or a
 * map test the outer value first and return an empty result for another type, while members inside
 * an item are read through helpers that accept a missing one. Where a function has a json and a
 * Record overload, both follow the same rules and must change together, or the text would depend
 * on how the reply was held. Table reading runs from parse_table_rows through split_table_cells to
 * zip_row_members.
 */
#include "cv-commands/views/common/view_rows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/views/common/lists.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

std::string runner_browser_text(const json& browser) {
    std::string text;
    for (std::string_view key : {"product", "version"}) {
        if (const std::string* s = json_string_member(browser, key)) {
            // The blank is added only after earlier text, so a record with a version but no
            // product does not start with one.
            if (!text.empty()) text += ' ';
            text += *s;
        }
    }
    const json& available = json_member(browser, "available");
    // Only the boolean true counts as available; a missing member or the string "true" does not.
    // Product "P" and version "1" give "P 1" when available, else "P 1 (not available)".
    if (available.is_boolean() && available.get<bool>()) return text.empty() ? "available" : text;
    return text.empty() ? "-" : text + " (not available)";
}

std::string runner_browser_text(const Record& browser) {
    std::string text;
    for (std::string_view key : {"product", "version"}) {
        if (const auto s = browser[key].string()) {
            if (!text.empty()) text += ' ';
            text += *s;
        }
    }
    if (browser["available"].is_true()) return text.empty() ? "available" : text;
    return text.empty() ? "-" : text + " (not available)";
}

json runner_browser_cells(const json& runners) {
    json out = json::array();
    if (!runners.is_array()) return out;
    for (const json& runner : runners) {
        json copy = runner;
        // Assigning through [] adds a missing "browser", but on a string, number or array it would
        // throw, so items that are not objects are copied as they are.
        if (copy.is_object()) copy["browser"] = runner_browser_text(json_member(runner, "browser"));
        out.push_back(std::move(copy));
    }
    return out;
}

std::vector<TableRow> count_agents_rows(const json& groups, std::span<const std::string> group_keys) {
    std::vector<TableRow> rows;
    if (!groups.is_array()) return rows;
    for (const json& group : groups) {
        TableRow row;
        row.reserve(group_keys.size() + 1);
        const json& key = json_member(group, "key");
        for (const std::string& k : group_keys) row.push_back(json_value_text(json_member(key, k)));
        // `group` is const, and [] on a const json needs the key to exist, so contains is asked
        // first. A "count" that is present but null still wins over "agents".
        if (group.is_object() && group.contains("count")) {
            row.push_back(json_value_text(group["count"]));
        } else if (group.is_object() && group.contains("agents")) {
            row.push_back(json_value_text(group["agents"]));
        } else {
            row.emplace_back("-");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void target_attr_column(std::span<const std::string> attr_keys, const json& target, TableRow& row) {
    const json& attrs = json_member(target, "attrs");
    // Each key adds exactly one cell, found or not, so the cells after it stay under their
    // headers.
    for (const std::string& key : attr_keys) {
        const std::string* value = json_string_member(attrs, key);
        row.push_back(value != nullptr ? *value : std::string("-"));
    }
}

// The attribute cells follow the three fixed ones in the order of `attr_keys`; the headers printed
// with these rows must keep that order.
std::vector<TableRow> key_address_name_rows(const json& targets, std::span<const std::string> attr_keys) {
    std::vector<TableRow> rows;
    if (!targets.is_array()) return rows;
    rows.reserve(targets.size());
    for (const json& target : targets) {
        TableRow row;
        row.reserve(3 + attr_keys.size());
        for (const char* field : {"key", "address", "name"}) row.push_back(json_field_text(target, field));
        target_attr_column(attr_keys, target, row);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> runner_state_cells(const json& runners) {
    std::vector<std::string> cells;
    if (!runners.is_array()) return cells;
    for (const json& entry : runners) {
        // The name sits one level down, in the entry's "runner" object, while the state is on the
        // entry itself: name "r1" and state "busy" give "r1=busy".
        cells.push_back(fmt::format("{}={}", json_field_text(json_member(entry, "runner"), "name"),
                                    json_field_text(entry, "state")));
    }
    return cells;
}

std::vector<std::string> runner_state_cells(const Record& runners) {
    std::vector<std::string> cells;
    for (const Record entry : runners.elements()) {
        cells.push_back(
            fmt::format("{}={}", json_field_text(entry["runner"], "name"), json_field_text(entry, "state")));
    }
    return cells;
}

std::vector<std::string> environment_value_lines(const Record& values) {
    std::vector<std::string> lines;
    for (const auto& [key, value] : values.members()) {
        // The reference is printed in place of the whole object: a member A holding {"secretRef":
        // "db"} gives "A=secret:db". A "secretRef" that is not a string makes the value print like
        // any other.
        if (const auto ref = value["secretRef"].string()) {
            lines.push_back(fmt::format("{}=secret:{}", key, *ref));
        } else {
            lines.push_back(fmt::format("{}={}", key, json_value_text(value)));
        }
    }
    return lines;
}

std::vector<std::string> environment_value_lines(const json& values) {
    std::vector<std::string> lines;
    // Needed before the loop, because it.key() throws on an iterator over anything but an object.
    if (!values.is_object()) return lines;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (const std::string* ref = json_string_member(it.value(), "secretRef")) {
            lines.push_back(fmt::format("{}=secret:{}", it.key(), *ref));
        } else {
            lines.push_back(fmt::format("{}={}", it.key(), json_value_text(it.value())));
        }
    }
    return lines;
}

json serialize_map_rows(const std::map<std::string, std::string>& files) {
    json out = json::array();
    // Inner lists of two values that each begin with a string make nlohmann build an object here
    // instead of an array of arrays.
    for (const auto& [path, text] : files) out.push_back(json{{"path", path}, {"content", text}});
    return out;
}

json serialize_map_rows_2(const std::map<std::string, std::optional<std::string>>& files) {
    return file_change_values(files);
}

json agent_usage_rows(const json& items) {
    json out = json::array();
    if (!items.is_array()) return out;
    for (const json& agent : items) {
        // A missing "runner", a missing "usage" and a null "usage" all read as null, so one test
        // covers the three.
        if (!json_member(json_member(agent, "runner"), "usage").is_null()) out.push_back(agent);
    }
    return out;
}

json zip_row_members(std::span<const std::string> names, std::span<const std::string> cells) {
    json row = json::object();
    const std::size_t n = std::min(names.size(), cells.size());
    // A repeated name keeps its last cell: names a, b, a with cells 1, 2, 3 give {"a": "3", "b":
    // "2"}.
    for (std::size_t i = 0; i < n; ++i) row[names[i]] = cells[i];
    return row;
}

std::vector<json> parse_table_rows(std::string_view text, std::span<const std::string> columns) {
    std::vector<json> rows;
    // Stands for the header line, which the caller has already taken off `text`; it is raised
    // before use, so the first data row is number 2.
    std::size_t row_number = 1;
    std::vector<std::string> cells;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Blank lines leave before the count is raised, so the number in an error can be lower
        // than the line's place in the file. A line such as ",," is not blank: it gives three
        // empty cells.
        if (trim_unicode(line).empty()) continue;
        ++row_number;
        cells.clear();
        for (std::string_view cell : split_table_cells(line)) cells.emplace_back(cell);
        // Must come before zip_row_members, which would silently drop the surplus of the longer
        // list. The line "a,b" as first data row under three columns fails with "row 2: 2 cells
        // for 3 columns".
        if (cells.size() != columns.size()) {
            throw Error(
                fmt::format("row {}: {} cells for {} columns", row_number, cells.size(), columns.size()));
        }
        rows.push_back(zip_row_members(columns, cells));
    }
    return rows;
}

}  // namespace cv::commands
