// Layer, Route and Template spec tables: read field by field in a fixed order, written back key
// by key.
#include "cv-spec/schema/hand_kinds.hpp"

#include <array>

#include "cv-core/json_util.hpp"
#include "cv-core/selector_table.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/schema/schema.hpp"

namespace cv::spec {

namespace {

using json = nlohmann::json;

// The pointer leads into the table and is valid as long as the table is. A key present with a null
// value still gives a non-null pointer. get_ref throws the JSON library's own error for a
// non-object, so the parsers call check_known_fields first, which reports "expected a table".
const json* find_key(const json& table, const char* key) {
    const auto& obj = table.get_ref<const json::object_t&>();
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

// A new field must be added to its list here as well as to the reader and writer; otherwise
// check_known_fields refuses the document before the field is read.
constexpr std::array<std::string_view, 11> layer_keys = {
    "precedence",     "agentKind", "agentVersions", "routes", "selector", "tags",
    "tagsFromLabels", "upgradeTo", "useDefaults",   "uses",   "instances"};
constexpr std::array<std::string_view, 3> route_keys = {"agentKind", "usableBy", "output"};
constexpr std::array<std::string_view, 6> template_keys = {"agentKind", "usableBy",  "useTag",
                                                           "params",    "instances", "alerts"};

// Stops at the first value that is not a string; numbers and booleans are not converted, so tags =
// { port = 1 } throws "tags.port must be a string". The end hint suits keys that arrive in sorted
// order and affects only speed.
TextMap read_tags(const json& value) {
    if (!value.is_object()) throw Error("tags must be a table");
    TextMap out;
    for (const auto& [name, text] : value.get_ref<const json::object_t&>()) {
        if (!text.is_string()) throw Error("tags." + name + " must be a string");
        out.emplace_hint(out.end(), name, text.get<std::string>());
    }
    return out;
}

// The record holds a flat list of teams while the document nests it: ["a", "b"] becomes { "teams":
// ["a", "b"] }.
json usable_by_json(const std::vector<std::string>& teams) {
    json out = json::object();
    out["teams"] = teams;
    return out;
}

}  // namespace

// The order of the steps decides which message a spec with several faults gets, and the header
// documents it. Some steps also lean on earlier ones: the shared-tag test needs both tag maps, and
// upgradeTo needs the agent kind.
LayerSpec parse_layer_spec(const json& spec) {
    check_known_fields(spec, layer_keys);
    LayerSpec out;
    const json* precedence = find_key(spec, "precedence");
    // An absent key and a value that json_as_i64 does not accept both end as an empty optional,
    // hence the joint message. The test below is on the optional and not on the number, so a
    // precedence of 0 is valid.
    const auto value = precedence == nullptr ? std::nullopt : core::json_as_i64(*precedence);
    if (!value) throw Error("missing or non-integer precedence");
    out.precedence = *value;
    out.agent_kind = read_agent_kind_field(spec);
    if (const json* versions = find_key(spec, "agentVersions")) {
        if (!versions->is_string()) throw Error("agentVersions must be a string");
        out.agent_versions = parse_agent_versions_entry(versions->get_ref<const std::string&>());
    }
    const json* selector = find_key(spec, "selector");
    // An absent selector is an error rather than a match for every host; that has to be asked for
    // with an empty table.
    if (selector == nullptr) throw Error("missing selector (use selector = {} for every host)");
    out.selector = with_context("selector", [&] { return core::parse_selector_table(*selector); });
    if (const json* tags = find_key(spec, "tags")) out.tags = read_tags(*tags);
    if (const json* from_labels = find_key(spec, "tagsFromLabels")) {
        // Caught by hand because the message gets a hint after it as well as a prefix, and
        // with_context supplies just the prefix.
        try {
            out.tags_from_labels = read_typed_text_map(*from_labels);
        } catch (const Error& e) {
            throw Error("tagsFromLabels: " + e.full_text() + " (a table of tag name = label key)");
        }
    }
    // A tag cannot have both a fixed value and one taken from a label. With tags = { env = "prod"
    // } and tagsFromLabels = { env = "stage" }, the name env is in both maps and the layer is
    // refused, whatever the values are.
    if (const auto shared = first_shared_key(out.tags_from_labels, out.tags))
        throw Error("tag " + *shared + " is both in tags and tagsFromLabels");
    if (const json* upgrade = find_key(spec, "upgradeTo")) {
        if (!upgrade->is_string()) throw Error("upgradeTo must be a string");
        // Tested before the version text, so upgradeTo = "abc" on a telegraf layer is reported as
        // the wrong agent kind, not as a bad version.
        if (out.agent_kind != core::AgentKind::ElasticAgent)
            throw Error("upgradeTo is for elastic-agent layers");
        const auto& text = upgrade->get_ref<const std::string&>();
        // Parsing serves as a test here; the text is stored as it was written, and
        // layer_spec_to_json gives it back unchanged.
        if (!core::try_parse_version(text))
            throw Error("upgradeTo " + cv::quoted(text) + " is not a version like 9.5.6");
        out.upgrade_to = text;
    }
    if (const json* defaults = find_key(spec, "useDefaults"))
        out.use_defaults = with_context("useDefaults", [&] { return read_typed_use_defaults(*defaults); });
    if (const json* uses = find_key(spec, "uses"))
        out.uses = with_context("uses", [&] { return read_typed_use_map(*uses); });
    out.routes = read_routes_field(spec);
    // An absent key reaches parse_instances as a null pointer, which it has to accept; the
    // optional fields above are skipped instead.
    out.instances = parse_instances(find_key(spec, "instances"));
    return out;
}

RouteSpec parse_route_spec(const json& spec) {
    check_known_fields(spec, route_keys);
    RouteSpec out;
    out.agent_kind = read_agent_kind_field(spec);
    out.usable_by = usable_by_teams(spec);
    const json* output = find_key(spec, "output");
    // Absent and non-table outputs share this message, while an empty table passes. The content is
    // copied as it is, with no check of its keys here.
    if (output == nullptr || !output->is_object()) throw Error("route needs an [spec.output] table");
    out.output = *output;
    return out;
}

// Alerts are read before usableBy and instances, so the order differs from both template_keys and
// the writer; it settles which fault is reported first. Nothing here compares the parts with each
// other, for example an alert with the params.
TemplateSpec parse_template_spec(const json& spec) {
    check_known_fields(spec, template_keys);
    TemplateSpec out;
    out.agent_kind = read_agent_kind_field(spec);
    if (const json* tag = find_key(spec, "useTag")) {
        if (!tag->is_string()) throw Error("useTag must be a string");
        out.use_tag = tag->get<std::string>();
    }
    if (const json* params = find_key(spec, "params"))
        out.params = with_context("params", [&] { return read_typed_param_map(*params); });
    if (const json* alerts = find_key(spec, "alerts"))
        out.alerts = with_context("alerts", [&] { return read_typed_alert_map(*alerts); });
    out.usable_by = usable_by_teams(spec);
    out.instances = parse_template_instances(find_key(spec, "instances"));
    return out;
}

// Precedence, agentKind and selector are written unconditionally because parse_layer_spec demands
// them. Empty or unset fields are left out, and since the reader leaves absent ones at their
// defaults, an explicit tags = {} disappears from the output without changing the record.
json layer_spec_to_json(const LayerSpec& spec) {
    json out = json::object();
    out["precedence"] = core::json_int(spec.precedence);
    out["agentKind"] = std::string(core::agent_kind_name(spec.agent_kind));
    if (spec.agent_versions) out["agentVersions"] = spec.agent_versions->text;
    if (!spec.routes.empty()) out["routes"] = write_spec_part(spec.routes);
    out["selector"] = core::selector_to_json(spec.selector);
    if (!spec.tags.empty()) out["tags"] = write_spec_part(spec.tags);
    if (!spec.tags_from_labels.empty()) out["tagsFromLabels"] = write_spec_part(spec.tags_from_labels);
    if (spec.upgrade_to) out["upgradeTo"] = *spec.upgrade_to;
    // Tested member by member: a new member of UseDefaults must join this condition, or it is lost
    // whenever it is the only one set.
    if (!spec.use_defaults.tags.empty() || !spec.use_defaults.alert_labels.empty())
        out["useDefaults"] = write_spec_part(spec.use_defaults);
    if (!spec.uses.empty()) out["uses"] = write_spec_part(spec.uses);
    if (!spec.instances.empty()) out["instances"] = instances_to_json(spec.instances);
    return out;
}

json route_spec_to_json(const RouteSpec& spec) {
    json out = json::object();
    out["agentKind"] = std::string(core::agent_kind_name(spec.agent_kind));
    if (!spec.usable_by.empty()) out["usableBy"] = usable_by_json(spec.usable_by);
    // The member can hold any JSON value when a RouteSpec is built in code. Anything but an object
    // is written as an empty table, since the reader refuses other types.
    out["output"] = spec.output.is_object() ? spec.output : json::object();
    return out;
}

json template_spec_to_json(const TemplateSpec& spec) {
    json out = json::object();
    out["agentKind"] = std::string(core::agent_kind_name(spec.agent_kind));
    if (!spec.usable_by.empty()) out["usableBy"] = usable_by_json(spec.usable_by);
    // Presence decides, not content: a useTag set to an empty string is still written, unlike the
    // empty maps and lists around it.
    if (spec.use_tag) out["useTag"] = *spec.use_tag;
    if (!spec.params.empty()) out["params"] = write_spec_part(spec.params);
    if (!spec.instances.empty()) out["instances"] = template_instances_to_json(spec.instances);
    if (!spec.alerts.empty()) out["alerts"] = write_spec_part(spec.alerts);
    return out;
}

}  // namespace cv::spec
