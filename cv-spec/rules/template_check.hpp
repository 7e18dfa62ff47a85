// The rules of Template objects: parameters and their marker fields, instances and the references
// inside them, forEach tags, useTag, and alert rules.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-spec/rules/findings.hpp"
#include "cv-spec/schema/hand_kinds.hpp"

namespace cv::spec {

// A reference inside a template instance's table.
struct ReferenceForm {
    enum class Kind { Param, Each, Component, TagKeys } kind = Kind::Param;
    std::string name;                   // Param: the parameter; Component: the instance key
    std::optional<std::string> format;  // Param and Each
    std::vector<std::string> keys;      // TagKeys
    bool operator==(const ReferenceForm&) const = default;
};

// The reference a table stands for, trying Param, Each, Component and TagKeys in this order, or
// nothing for ordinary data.
std::optional<ReferenceForm> reference_form(const nlohmann::json& value);

// The messages of the bad references of one instance, in depth-first search order.
std::vector<std::string> check_instance_references(const nlohmann::json& table, const TemplateSpec& spec,
                                                   std::string_view key, const TemplateInstance& instance,
                                                   bool telegraf);

// The field of an alert parameter in the marker series: "fooBar" gives "foo_bar".
std::string marker_field_name(std::string_view param);

// All rules of a Template's spec.
void check_template(const TemplateSpec& spec, Findings& out);

}  // namespace cv::spec
