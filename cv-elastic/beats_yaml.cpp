// Beat configurations as YAML read the way the beat reads it, with dotted keys in nested form, and
// the key-path operations the conversion works with.
#include <nlohmann/json.hpp>

#include "cv-elastic/import.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "cv-spec/text/yaml.hpp"

namespace cv::elastic {

namespace {

using nlohmann::json;

constexpr std::size_t max_depth = 256;

struct TooDeep {};

std::vector<std::string_view> split_dots(std::string_view key) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t dot = key.find('.');
        out.push_back(key.substr(0, dot));
        if (dot == key.npos) return out;
        key.remove_prefix(dot + 1);
    }
}

// `value`, standing at `depth` of the result, expanded.
json expand(const json& value, std::size_t depth) {
    if (depth > max_depth) throw TooDeep{};
    if (value.is_array()) {
        json out = json::array();
        for (const json& item : value) out.push_back(expand(item, depth + 1));
        return out;
    }
    if (!value.is_object()) return value;
    json out = json::object();
    for (const auto& [key, item] : value.items()) {
        const std::vector<std::string_view> segments = split_dots(key);
        if (depth + segments.size() > max_depth) throw TooDeep{};
        json expanded = expand(item, depth + segments.size());
        json* table = &out;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            json& next = (*table)[std::string(segments[i])];
            if (!next.is_object()) next = json::object();
            table = &next;
        }
        json& leaf = (*table)[std::string(segments.back())];
        if (leaf.is_object() && expanded.is_object()) {
            for (auto& [k, v] : expanded.items()) leaf[k] = std::move(v);
        } else {
            leaf = std::move(expanded);
        }
    }
    return out;
}

}  // namespace

json parse_beats_yaml(std::string_view label, std::string_view text) {
    const json value = spec::read_yaml(label, text, spec::YamlScalars::beats);
    try {
        return expand(value, 0);
    } catch (const TooDeep&) {
        throw spec::ParseError(std::string(label) + ": not valid YAML: nesting deeper than 256 levels");
    }
}

std::optional<bool> beat_boolean(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"})
        if (text == t) return true;
    for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"})
        if (text == f) return false;
    return std::nullopt;
}

std::optional<json> take_key_path(json& table, std::string_view path) {
    if (!table.is_object()) return std::nullopt;
    const std::size_t dot = path.find('.');
    if (dot == path.npos) {
        const auto it = table.find(path);
        if (it == table.end()) return std::nullopt;
        json out = std::move(*it);
        table.erase(it);
        return out;
    }
    const auto it = table.find(path.substr(0, dot));
    if (it == table.end() || !it->is_object()) return std::nullopt;
    std::optional<json> out = take_key_path(*it, path.substr(dot + 1));
    if (it->empty()) table.erase(it);
    return out;
}

void set_key_path(json& table, std::string_view path, json value) {
    const std::size_t dot = path.find('.');
    if (dot == path.npos) {
        table[std::string(path)] = std::move(value);
        return;
    }
    const std::string head(path.substr(0, dot));
    auto it = table.find(head);
    if (it == table.end()) it = table.emplace(head, json::object()).first;
    if (it->is_object()) set_key_path(*it, path.substr(dot + 1), std::move(value));
}

}  // namespace cv::elastic
