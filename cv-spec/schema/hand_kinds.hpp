// The `spec` tables of Layer, Route and Template documents, read field by field in a fixed order
// with messages of their own, and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cv-core/agent_kind.hpp"
#include "cv-core/selector.hpp"
#include "cv-spec/schema/instances.hpp"
#include "cv-spec/schema/schema_settings.hpp"
#include "cv-spec/schema/schema_suite.hpp"
#include "cv-spec/schema/schema_test_kinds.hpp"
#include "cv-spec/schema/typed_fields.hpp"

namespace cv::spec {

struct LayerSpec {
    std::int64_t precedence = 0;
    core::AgentKind agent_kind = core::AgentKind::Telegraf;
    std::optional<AgentVersions> agent_versions;
    std::vector<std::string> routes;
    core::Selector selector;
    TextMap tags;
    TextMap tags_from_labels;  // tag name to label key
    std::optional<std::string> upgrade_to;
    UseDefaults use_defaults;
    std::map<std::string, Use> uses;
    InstanceMap instances;
    bool operator==(const LayerSpec&) const = default;
};

struct RouteSpec {
    core::AgentKind agent_kind = core::AgentKind::Telegraf;
    std::vector<std::string> usable_by;  // team names
    nlohmann::json output = nlohmann::json::object();
    bool operator==(const RouteSpec&) const = default;
};

struct TemplateSpec {
    core::AgentKind agent_kind = core::AgentKind::Telegraf;
    std::vector<std::string> usable_by;  // team names
    std::optional<std::string> use_tag;
    std::map<std::string, Param> params;
    TemplateInstanceMap instances;
    std::map<std::string, Alert> alerts;
    bool operator==(const TemplateSpec&) const = default;
};

// Read the `spec` value of a Layer, Route or Template (borrowed; an absent spec is an empty
// table). Each throws cv::Error with the first fault; the texts are the ones below, without the
// document's "spec: " prefix.
//
// Layer, checked in this order: "expected a table", "unknown field {key quoted}",
// "missing or non-integer precedence", "missing agentKind", "unknown AgentKind {}",
// "agentKind corvalith-agent is configured by Test, Monitor and Usage objects",
// "agentVersions must be a string", "agentVersions {text quoted}: {fault}",
// "missing selector (use selector = {} for every host)", "selector: {}", "tags must be a table",
// "tags.{name} must be a string", "tagsFromLabels: {} (a table of tag name = label key)",
// "tag {name} is both in tags and tagsFromLabels", "upgradeTo must be a string",
// "upgradeTo is for elastic-agent layers", "upgradeTo {text quoted} is not a version like 9.5.6",
// "useDefaults: {}", "uses: {}", "routes: {}", then the messages of parse_instances.
LayerSpec parse_layer_spec(const nlohmann::json& spec);
// Route: known keys, agentKind, usableBy (usable_by_teams' messages), then
// "route needs an [spec.output] table".
RouteSpec parse_route_spec(const nlohmann::json& spec);
// Template: known keys, agentKind, "useTag must be a string", "params: {}", "alerts: {}",
// usableBy, then the messages of parse_template_instances.
TemplateSpec parse_template_spec(const nlohmann::json& spec);

// JSON forms of the `spec` tables. Never fail.
nlohmann::json layer_spec_to_json(const LayerSpec& spec);
nlohmann::json route_spec_to_json(const RouteSpec& spec);
nlohmann::json template_spec_to_json(const TemplateSpec& spec);

}  // namespace cv::spec
