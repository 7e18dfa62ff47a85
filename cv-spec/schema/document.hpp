// The envelope of a spec document (`apiVersion`, `kind`, `metadata`, `spec`) read into a
// SpecObject with the kind's typed record, and the SpecObject's JSON form.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "cv-spec/schema/hand_kinds.hpp"
#include "cv-spec/schema/kinds.hpp"
#include "cv-spec/schema/schema_misc.hpp"
#include "cv-spec/schema/schema_policy.hpp"
#include "cv-spec/schema/schema_settings.hpp"
#include "cv-spec/schema/schema_suite.hpp"
#include "cv-spec/schema/schema_test_kinds.hpp"
#include "cv-spec/schema/schema_workload.hpp"

namespace cv::spec {

// The `metadata` table of every spec document.
struct Metadata {
    std::string name;
    std::string owner;
    std::optional<std::string> description;
    std::map<std::string, std::string> labels;
    bool operator==(const Metadata&) const = default;
};

// The typed `spec` of a document: one alternative for each SpecKind, in the order of SpecKind (the
// alternative's index is the kind's value).
using KindSpec = std::variant<LayerSpec, RouteSpec, Secret, Test, TestModule, Monitor, Suite, Usage, Workload,
                              RolloutPolicy, ApprovalPolicy, SettingsSpec, Placement, TemplateSpec, Targets,
                              Pipeline, Attachment, Environment>;

struct SpecObject {
    SpecKind kind = SpecKind::Layer;
    Metadata metadata;
    KindSpec spec;
    bool operator==(const SpecObject&) const = default;
};

// Reads the metadata table (a table or an array of its four fields). Throws cv::Error with the
// reading error's text; no path is given.
Metadata read_metadata(const nlohmann::json& value);
nlohmann::json metadata_to_json(const Metadata& metadata);

// Reads `spec` (borrowed) as the record of `kind`; a Settings document's section is chosen by
// `name`. Layer, Route and Template are read by their hand readers (hand_kinds.hpp) with their
// own messages; every other kind throws cv::Error with the rendered reading failure
// ("{path}: {error}", or the error alone when the spec table itself is at fault).
KindSpec parse_kind_spec(SpecKind kind, std::string_view name, const nlohmann::json& spec);

// Reads a document as parse_spec_text gives it. Throws cv::Error with the first failure:
// "document must be a table", "unknown top-level key {}", "missing apiVersion",
// "unsupported apiVersion {}, expected \"v1\"", "missing kind", "unknown SpecKind {}",
// "missing [metadata]", "metadata: {}", "spec: {}".
SpecObject parse_spec_document(const nlohmann::json& document);

// The JSON form: `apiVersion` "v1", `kind`, `metadata` and `spec`. Never fails.
nlohmann::json spec_object_to_json(const SpecObject& object);
nlohmann::json spec_to_json(const KindSpec& spec);

}  // namespace cv::spec
