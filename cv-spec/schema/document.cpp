/*
 * Converts between a whole spec document and a SpecObject. Reading goes through the top-level
 * keys, apiVersion, kind, metadata and spec in that order, and the first fault throws. Kind and
 * metadata must come before the spec, because the kind picks the reader in parse_kind_spec and the
 * name picks the section of a Settings document. Writing picks the writer by the type held in the
 * variant, not by SpecObject::kind, so code that builds a SpecObject by hand must keep the two in
 * agreement.
 */
#include "cv-spec/schema/document.hpp"

#include <algorithm>

#include "cv-core/text.hpp"
#include "cv-spec/schema/schema.hpp"

namespace cv::spec {

namespace {

using json = nlohmann::json;

// Reads a copy of `value` as T, rendering a failure with its path.
template <class T>
KindSpec typed(const json& value) {
    return KindSpec(parse_spec_value<T>(value));
}

// The index of an alternative in KindSpec must equal its SpecKind value. These two asserts pin one
// position in the middle and the last one, so an alternative inserted ahead of them without its
// enumerator stops the build; the order of the others is kept by hand.
static_assert(
    std::is_same_v<std::variant_alternative_t<std::size_t(SpecKind::Template), KindSpec>, TemplateSpec>);
static_assert(
    std::is_same_v<std::variant_alternative_t<std::size_t(SpecKind::Environment), KindSpec>, Environment>);

}  // namespace

KindSpec parse_kind_spec(SpecKind kind, std::string_view name, const json& spec) {
    // Without a default label, a compiler that warns about unhandled enumerators can point here
    // when a SpecKind is added. The throw after the switch is reached by a value that matches no
    // case.
    switch (kind) {
        case SpecKind::Layer:
            return parse_layer_spec(spec);
        case SpecKind::Route:
            return parse_route_spec(spec);
        case SpecKind::Template:
            return parse_template_spec(spec);
        case SpecKind::Secret:
            return typed<Secret>(spec);
        case SpecKind::Test:
            return typed<Test>(spec);
        case SpecKind::TestModule:
            return typed<TestModule>(spec);
        case SpecKind::Monitor:
            return typed<Monitor>(spec);
        case SpecKind::Suite:
            return typed<Suite>(spec);
        case SpecKind::Usage:
            return typed<Usage>(spec);
        case SpecKind::Workload:
            return typed<Workload>(spec);
        case SpecKind::RolloutPolicy:
            return typed<RolloutPolicy>(spec);
        case SpecKind::ApprovalPolicy:
            return typed<ApprovalPolicy>(spec);
        case SpecKind::Settings:
            // The one case that uses the name.
            return parse_settings_spec(name, spec);
        case SpecKind::Placement:
            return typed<Placement>(spec);
        case SpecKind::Targets:
            return typed<Targets>(spec);
        case SpecKind::Pipeline:
            return typed<Pipeline>(spec);
        case SpecKind::Attachment:
            return typed<Attachment>(spec);
        case SpecKind::Environment:
            return typed<Environment>(spec);
    }
    throw Error("unknown SpecKind");
}

SpecObject parse_spec_document(const json& document) {
    if (!document.is_object()) throw Error("document must be a table");
    static constexpr std::array<std::string_view, 4> top_keys = {"apiVersion", "kind", "metadata", "spec"};
    // Runs before any field is read, so a misspelt "Spec" is named as unknown rather than passing
    // for an absent spec.
    for (const auto& [key, value] : document.get_ref<const json::object_t&>()) {
        if (std::find(top_keys.begin(), top_keys.end(), key) == top_keys.end())
            throw Error("unknown top-level key " + cv::quoted(key));
    }
    const auto api = document.find("apiVersion");
    // A value of the wrong type gets the same message as an absent key: apiVersion = 1 reports
    // "missing apiVersion". The kind below is treated alike.
    if (api == document.end() || !api->is_string()) throw Error("missing apiVersion");
    if (const auto& v = api->get_ref<const std::string&>(); v != "v1") {
        throw Error("unsupported apiVersion " + cv::quoted(v) + ", expected " + cv::quoted("v1"));
    }
    const auto kind_value = document.find("kind");
    if (kind_value == document.end() || !kind_value->is_string()) throw Error("missing kind");
    SpecObject object;
    object.kind = spec_kind_from_str(kind_value->get_ref<const std::string&>());
    const auto meta = document.find("metadata");
    if (meta == document.end()) throw Error("missing [metadata]");
    object.metadata = with_context("metadata", [&] { return read_metadata(*meta); });
    const auto spec = document.find("spec");
    // An absent spec is read as an empty table, so the kind's reader reports what is required: a
    // Layer gives "spec: missing or non-integer precedence". As a named const object it also lets
    // the conditional below yield a reference instead of copying the spec.
    const json empty = json::object();
    object.spec = with_context("spec", [&] {
        return parse_kind_spec(object.kind, object.metadata.name, spec == document.end() ? empty : *spec);
    });
    return object;
}

json spec_to_json(const KindSpec& spec) {
    return std::visit(
        [](const auto& s) -> json {
            using S = std::decay_t<decltype(s)>;
            // The types with a writer of their own must be listed here; any other type falls to
            // the generic write_spec_part.
            if constexpr (std::is_same_v<S, LayerSpec>) {
                return layer_spec_to_json(s);
            } else if constexpr (std::is_same_v<S, RouteSpec>) {
                return route_spec_to_json(s);
            } else if constexpr (std::is_same_v<S, TemplateSpec>) {
                return template_spec_to_json(s);
            } else if constexpr (std::is_same_v<S, SettingsSpec>) {
                return settings_spec_to_json(s);
            } else {
                return write_spec_part(s);
            }
        },
        spec);
}

json spec_object_to_json(const SpecObject& object) {
    json out = json::object();
    // Written as a constant, since SpecObject does not keep the version and the reader accepts no
    // other.
    out["apiVersion"] = "v1";
    out["kind"] = std::string(spec_kind_name(object.kind));
    out["metadata"] = metadata_to_json(object.metadata);
    out["spec"] = spec_to_json(object.spec);
    return out;
}

}  // namespace cv::spec
