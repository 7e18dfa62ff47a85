// Field readers shared by the hand-read spec kinds (Layer, Route, Template, Settings): one value
// read as a typed record, list or map with the path of its first fault in the message, the
// known-keys check, `usableBy`, `routes`, `agentKind`, `agentVersions`, and the tag lookups.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/agent_kind.hpp"
#include "cv-core/semver.hpp"
#include "cv-spec/schema/schema_settings.hpp"
#include "cv-spec/schema/schema_suite.hpp"
#include "cv-spec/schema/schema_test_kinds.hpp"

namespace cv::spec {

using TextMap = std::map<std::string, std::string>;

// Typed readers of one field value (read from a copy). Each throws cv::Error with the reading
// error alone when the value as a whole is at fault, else "{path}: {error}" ("web.with: …",
// "[2]: …").
std::vector<std::string> read_typed_text_list(const nlohmann::json& value);
TextMap read_typed_text_map(const nlohmann::json& value);
std::map<std::string, Use> read_typed_use_map(const nlohmann::json& value);
std::map<std::string, Alert> read_typed_alert_map(const nlohmann::json& value);
std::map<std::string, Param> read_typed_param_map(const nlohmann::json& value);
UseDefaults read_typed_use_defaults(const nlohmann::json& value);

// Returns `value` when it is a table whose keys are all in `allowed` (byte for byte). Throws
// cv::Error "expected a table", or "unknown field {key quoted}" for the first other key in byte
// order.
const nlohmann::json& check_known_fields(const nlohmann::json& value,
                                         std::span<const std::string_view> allowed);

// The team names of the `usableBy` table of a spec table (empty when absent). Throws cv::Error:
// "expected a table", "unknown field {}" (no prefix), "usableBy.teams: {reader's text}".
std::vector<std::string> usable_by_teams(const nlohmann::json& spec);

// The `routes` list of a spec table (empty when absent). Throws cv::Error "routes: {reader's
// text}".
std::vector<std::string> read_routes_field(const nlohmann::json& spec);

// The `agentKind` of a spec table. Throws cv::Error "missing agentKind" (absent or not a string),
// "unknown AgentKind {}", or "agentKind corvalith-agent is configured by Test, Monitor and Usage
// objects".
core::AgentKind read_agent_kind_field(const nlohmann::json& spec);

// A Layer's `agentVersions`: the text as given and the requirement it states.
struct AgentVersions {
    std::string text;
    core::VersionReq requirement;
    bool operator==(const AgentVersions&) const = default;
};

// Reads one `agentVersions` text. Throws cv::Error "agentVersions {text quoted}: {fault}".
AgentVersions parse_agent_versions_entry(std::string_view text);

// The first key of `first` (byte order) that `second` also holds.
std::optional<std::string> first_shared_key(const TextMap& first, const TextMap& second);

// The tags / alert labels a use of a layer ends up with: the layer's defaults, overridden key by
// key by the use's own.
TextMap effective_use_tags(const Use& use, const UseDefaults& defaults);
TextMap effective_use_alert_labels(const Use& use, const UseDefaults& defaults);

}  // namespace cv::spec
