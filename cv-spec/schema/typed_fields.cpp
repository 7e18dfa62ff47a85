// Field readers shared by the hand-read spec kinds.
#include "cv-spec/schema/typed_fields.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "cv-core/text.hpp"
#include "cv-spec/schema/schema.hpp"

namespace cv::spec {

using TextList = std::vector<std::string>;

namespace {

using json = nlohmann::json;

// Gives null both for a missing key and for a `table` that is not an object, so callers treat the
// two alike. A key whose value is JSON null is present and yields a pointer. The result points
// into `table` and must not outlive it or a change to it.
const json* find_key(const json& table, std::string_view key) {
    if (!table.is_object()) return nullptr;
    const auto& obj = table.get_ref<const json::object_t&>();
    const auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &it->second;
}

// Starts from a copy of the defaults and lets each own entry overwrite. Defaults {a: 1, b: 2} with
// own {b: 3} give {a: 1, b: 3}. An own entry can replace a default, even with an empty text, but
// cannot remove it.
TextMap effective(const TextMap& defaults, const TextMap& own) {
    TextMap out = defaults;
    for (const auto& [key, value] : own) out.insert_or_assign(key, value);
    return out;
}

}  // namespace

std::vector<std::string> read_typed_text_list(const json& value) {
    return parse_spec_value<TextList>(value);
}
TextMap read_typed_text_map(const json& value) {
    return parse_spec_value<TextMap>(value);
}
std::map<std::string, Use> read_typed_use_map(const json& value) {
    return parse_spec_value<std::map<std::string, Use>>(value);
}
std::map<std::string, Alert> read_typed_alert_map(const json& value) {
    return parse_spec_value<std::map<std::string, Alert>>(value);
}
std::map<std::string, Param> read_typed_param_map(const json& value) {
    return parse_spec_value<std::map<std::string, Param>>(value);
}
UseDefaults read_typed_use_defaults(const json& value) {
    return parse_spec_value<UseDefaults>(value);
}

// Checks names only: an allowed key may be missing, and an empty table passes. The result is the
// argument itself, not a copy, so it must not be kept when `value` was a temporary.
const json& check_known_fields(const json& value, std::span<const std::string_view> allowed) {
    if (!value.is_object()) throw Error("expected a table");
    for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(key)) == allowed.end())
            throw Error("unknown field " + cv::quoted(key));
    }
    return value;
}

// An absent `usableBy`, an empty table and an empty `teams` list all give an empty result. A
// `usableBy` that is null or a list is present, so it fails in check_known_fields, which runs
// outside with_context.
std::vector<std::string> usable_by_teams(const json& spec) {
    const json* usable_by = find_key(spec, "usableBy");
    if (usable_by == nullptr) return {};
    static constexpr std::array<std::string_view, 1> allowed = {"teams"};
    check_known_fields(*usable_by, allowed);
    const json* teams = find_key(*usable_by, "teams");
    if (teams == nullptr) return {};
    return with_context("usableBy.teams", [&] { return read_typed_text_list(*teams); });
}

std::vector<std::string> read_routes_field(const json& spec) {
    const json* routes = find_key(spec, "routes");
    if (routes == nullptr) return {};
    return with_context("routes", [&] { return read_typed_text_list(*routes); });
}

// A `spec` that is not a table also ends in "missing agentKind", because find_key gives null for
// it.
core::AgentKind read_agent_kind_field(const json& spec) {
    const json* value = find_key(spec, "agentKind");
    if (value == nullptr || !value->is_string()) throw Error("missing agentKind");
    const core::AgentKind kind = core::agent_kind_from_str(value->get_ref<const std::string&>());
    // The name parses as a known kind, so it has to be refused here, after the conversion.
    if (kind == core::AgentKind::CorvalithAgent)
        throw Error("agentKind corvalith-agent is configured by Test, Monitor and Usage objects");
    return kind;
}

// Keeps the text beside the parsed requirement, so two spellings of one requirement are unequal
// under AgentVersions' operator==. A parse fault is caught and thrown again with the offending
// text in front.
AgentVersions parse_agent_versions_entry(std::string_view text) {
    try {
        return AgentVersions{std::string(text), core::parse_version_req(text)};
    } catch (const Error& e) {
        throw Error("agentVersions " + cv::quoted(text) + ": " + e.full_text());
    }
}

// Walks `first` in its key order, so the smallest shared key wins: {a, b, c} against {c, b} gives
// b. Values are not compared.
std::optional<std::string> first_shared_key(const TextMap& first, const TextMap& second) {
    if (second.empty()) return std::nullopt;
    for (const auto& [key, value] : first) {
        if (second.contains(key)) return key;
    }
    return std::nullopt;
}

// The argument order decides who wins: defaults first, the use's own second. Both are TextMaps, so
// swapping them would still compile.
TextMap effective_use_tags(const Use& use, const UseDefaults& defaults) {
    return effective(defaults.tags, use.tags);
}

TextMap effective_use_alert_labels(const Use& use, const UseDefaults& defaults) {
    return effective(defaults.alert_labels, use.alert_labels);
}

}  // namespace cv::spec
