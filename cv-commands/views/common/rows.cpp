#include "cv-commands/views/common/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/workcopy/unified_diff.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

std::string compact_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool string_equals(const json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

json path_value(const std::string& path, json content) {
    return json{{"path", path}, {"content", std::move(content)}};
}

}  // namespace

std::vector<TableRow> history_rows(const Record& items, bool with_path) {
    std::vector<TableRow> rows;
    rows.reserve(items.is_array() ? items.size() : 0);
    for (const Record item : items.elements()) {
        TableRow row;
        row.reserve(with_path ? 6 : 5);
        row.push_back("r" + item["revision"].compact_text());
        row.push_back(short_timestamp(item, "created_at"));
        row.push_back(json_field_text(item, "created_by"));
        const auto change_set = item["change_set"].as_i64();
        row.push_back(change_set ? fmt::format("CS-{}", *change_set) : std::string("-"));
        if (with_path) row.push_back(json_field_text(item, "change"));
        row.push_back(json_field_text(item, "message"));
        rows.push_back(std::move(row));
    }
    return rows;
}

TableRow suite_test_row(const Record& test, std::string entry) {
    return {json_field_text(test, "name"), std::move(entry), json_field_text(test, "owner"),
            json_field_text(test, "path")};
}

void indented_lines(std::span<const std::string> texts, CellForm form, std::string& out) {
    for (const std::string& t : texts) {
        out += "  ";
        append_line(t, form, out);
    }
}

std::vector<std::string> collect_value_texts(std::span<const json> values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const json& v : values) {
        if (v.is_string()) {
            texts.push_back(v.get<std::string>());
        } else if (v.is_boolean()) {
            texts.emplace_back(v.get<bool>() ? "true" : "false");
        } else {
            texts.push_back(compact_text(v));
        }
    }
    return texts;
}

std::vector<std::string> key_values_text(const std::map<std::string, std::vector<json>>& matrix) {
    std::vector<std::string> lines;
    lines.reserve(matrix.size());
    for (const auto& [key, values] : matrix) {
        lines.push_back(fmt::format("{}=[{}]", key, fmt::join(collect_value_texts(values), ",")));
    }
    return lines;
}

std::vector<std::string> waiting_group_lines(std::span<const WaitingGroup> groups,
                                             std::unordered_set<std::string>& seen) {
    std::vector<std::string> lines;
    lines.reserve(groups.size());
    for (const WaitingGroup& g : groups) {
        seen.insert(g.key);
        if (g.cases.size() == 1) {
            lines.push_back(fmt::format("{}: {}", g.cases.front(), g.message));
        } else {
            lines.push_back(fmt::format("{} cases {}", g.cases.size(), g.message));
        }
    }
    return lines;
}

json module_file_values(std::span<const std::pair<std::string, std::string>> files) {
    json out = json::array();
    for (const auto& [path, content] : files) out.push_back(path_value(path, content));
    return out;
}

json file_change_values(const Overlay& overlay) {
    json out = json::array();
    for (const auto& [path, text] : overlay)
        out.push_back(path_value(path, text ? json(*text) : json(nullptr)));
    return out;
}

json status_entry_values(const Overlay& overlay, const SpecFileMap& base) {
    json out = json::array();
    for (const auto& [path, text] : overlay) {
        out.push_back(json{{"path", path}, {"change", change_kind(base, path, text)}});
    }
    return out;
}

json diff_entry_values(const Overlay& overlay, const SpecFileMap& base) {
    json out = status_entry_values(overlay, base);
    auto entry = out.begin();
    for (const auto& [path, text] : overlay) {
        const auto [old_text, new_text] = change_texts(base, path, text);
        (*entry)["unified"] = unified_file_diff(path, old_text, new_text);
        ++entry;
    }
    return out;
}

json serialize_typed_literals(std::span<const TypedValue> values) {
    json out = json::array();
    for (const TypedValue& v : values) {
        out.push_back(json{{"line", v.line}, {"selector", v.selector}, {"length", v.length}});
    }
    return out;
}

std::vector<json> json_table_rows(std::vector<json> elements) {
    for (const json& e : elements) {
        if (!e.is_object()) throw Error("a JSON table is an array of objects");
    }
    return elements;
}

void drop_passed_items(json& items) {
    if (!items.is_array()) return;
    auto& array = items.get_ref<json::array_t&>();
    std::erase_if(array,
                  [](const json& item) { return string_equals(json_member(item, "result"), "passed"); });
}

void retain_agents_of_kind(json& agents, std::optional<std::string_view> kind) {
    if (!kind || !agents.is_array()) return;
    auto& array = agents.get_ref<json::array_t&>();
    std::erase_if(array,
                  [&](const json& agent) { return !string_equals(json_member(agent, "kind"), *kind); });
}

std::optional<VersionCount> version_group_count(const json& group) {
    const json& version = json_member(json_member(group, "key"), "version");
    if (!version.is_string() || version.get_ref<const std::string&>().empty()) return std::nullopt;
    return VersionCount{core::json_as_i64(json_member(group, "count")).value_or(0),
                        version.get<std::string>()};
}

std::optional<VersionCount> max_version_group(std::optional<VersionCount> best, const json& group) {
    auto candidate = version_group_count(group);
    if (!candidate) return best;
    if (!best || candidate->count > best->count ||
        (candidate->count == best->count && !(candidate->version < best->version))) {
        return candidate;
    }
    return best;
}

std::optional<std::string> agent_kind_version(std::string_view kind, const Record& bundle) {
    const auto version = bundle["version"].string();
    if (bundle["agent_kind"].string() != kind || !version) return std::nullopt;
    return std::string(*version);
}

bool match_action_id(std::string_view id, const json& record) {
    return string_equals(json_member(record, "action_id"), id);
}

bool by_file_name(const std::filesystem::directory_entry& a, const std::filesystem::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
}

}  // namespace cv::commands
