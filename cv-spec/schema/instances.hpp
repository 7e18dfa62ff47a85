// The named instances of layers and templates (`spec.instances`): options, merge directives, raw
// text, notes, `ensure`, and a template instance's `forEach`; read with messages naming the
// instance, and written back as JSON.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cv-spec/schema/schema_suite.hpp"

namespace cv::spec {

// A merge path: the segments of a dotted key path.
using MergePath = std::vector<std::string>;

struct Instance {
    bool absent = false;                                // `ensure = "absent"`
    nlohmann::json options = nlohmann::json::object();  // always a table
    std::set<MergePath> merge;                          // each with the directive "append"
    std::optional<std::string> raw;
    std::optional<std::string> notes;
    bool operator==(const Instance&) const = default;
};

using InstanceMap = std::map<std::string, Instance>;

// An instance of a template: never absent, no merge paths.
struct TemplateInstance {
    Instance instance;
    std::optional<ForEach> for_each;
    bool operator==(const TemplateInstance&) const = default;
};

using TemplateInstanceMap = std::map<std::string, TemplateInstance>;

// Reads a layer's `instances` value (null pointer: the key is absent, giving the empty map).
// Throws cv::Error with the first fault, the instance name in quoted form:
// "instances must be a table", "instances.{}: {}" (with the quoted-key hint where it applies),
// "instances.{}.ensure must be \"present\" or \"absent\"", "instances.{}.options must be a table",
// "instances.{}.merge must be a table", "instances.{}.merge.{}: the only directive is append",
// "instances.{}.merge: {}", "instances.{}.raw must be a string", "instances.{}.notes must be a
// string".
InstanceMap parse_instances(const nlohmann::json* value);

// Reads a template's `instances` value (null pointer: absent). Throws cv::Error: "instances must
// be a table", "instances.{} must be a table", "instances.{}.forEach: {}", "instances.{}:
// template instances take no ensure" (or merge), then any message of parse_instances.
TemplateInstanceMap parse_template_instances(const nlohmann::json* value);

// The message for an instance refused by the known-keys check (`message`), with the hint to
// quote a dotted name when the table looks like one written without quotes.
std::string unknown_instance_key_error(const nlohmann::json& value, std::string_view name,
                                       std::string_view message);

// JSON forms; a template's instances carry their `forEach`. Never fail.
nlohmann::json instances_to_json(const InstanceMap& instances);
nlohmann::json template_instances_to_json(const TemplateInstanceMap& instances);

}  // namespace cv::spec
