/*
 * Checks the metadata shared by spec objects, then the shape of Layers and Routes, and reports
 * each fault as a finding rather than stopping. Metadata and layer checks are independent of one
 * another, so one object can collect several findings. A route is different: its agent kind picks
 * one shape test for the output table, and that test adds at most one finding. The plugin-shaped
 * outputs all go through plugin_of, which yields the plugin text or null for a table of the wrong
 * form.
 */
#include "cv-spec/rules/rules_layer.hpp"

#include <nlohmann/json.hpp>

#include "cv-core/selector.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/rules_common.hpp"
#include "cv-spec/rules/uses_check.hpp"

namespace cv::spec {

namespace {

bool is_word_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Every key is "plugin" or "options", and "plugin" holds a string.
const std::string* plugin_of(const nlohmann::json& output) {
    if (!output.is_object()) return nullptr;
    // One unknown key disqualifies the whole table, so a misspelt "option" fails even when the
    // plugin is right.
    for (const auto& [key, _] : output.items())
        if (key != "plugin" && key != "options") return nullptr;
    auto it = output.find("plugin");
    if (it == output.end() || !it->is_string()) return nullptr;
    // The pointer leads into output and is valid only while that JSON value lives unchanged.
    return &it->get_ref<const std::string&>();
}

bool is_section_plugin(const nlohmann::json& output, std::string_view section) {
    const std::string* plugin = plugin_of(output);
    if (!plugin) return false;
    std::string_view p = *plugin;
    // The length test comes before the index, so p[section.size()] is in range. For "outputs" (7
    // characters) the plugin needs at least 9: "outputs." has 8 and fails, "outputs.x" passes.
    if (!p.starts_with(section) || p.size() < section.size() + 2 || p[section.size()] != '.') return false;
    // A dot is no word character, so a third piece as in "outputs.a.b" fails.
    for (char c : p.substr(section.size() + 1))
        if (!is_word_char(c)) return false;
    return true;
}

// Two or more non-empty dot-separated pieces of word characters: "prometheus.remote_write" counts
// 2 and passes, "loki" counts 1 and fails, and "a..b" or "a." fails on its empty piece.
bool is_alloy_component(const nlohmann::json& output) {
    const std::string* plugin = plugin_of(output);
    if (!plugin) return false;
    std::size_t pieces = 0;
    std::size_t start = 0;
    const std::string_view p = *plugin;
    for (;;) {
        const std::size_t dot = p.find('.', start);
        const std::string_view piece = p.substr(start, dot == p.npos ? p.npos : dot - start);
        if (piece.empty()) return false;
        for (char c : piece)
            if (!is_word_char(c)) return false;
        ++pieces;
        if (dot == p.npos) break;
        start = dot + 1;
    }
    return pieces >= 2;
}

}  // namespace

void check_metadata_rules(SpecKind kind, const Metadata& metadata, Findings& out) {
    if (!is_valid_object_name(kind, metadata.name))
        out.add("spec.invalid_name",
                "invalid " + std::string(spec_kind_name(kind)) + " name " + cv::quoted(metadata.name),
                "metadata.name");
    if (!is_slug(metadata.owner))
        out.add("spec.invalid_owner", "owner " + cv::quoted(metadata.owner) + " is not a team slug",
                "metadata.owner");
    const std::string_view directory = spec_kind_directory(kind);
    // The fault lies in where the file sits and not in a field, so the finding carries no path.
    if (!std::string_view(out.file()).starts_with(directory))
        out.add_unpathed("spec.wrong_directory", "a " + std::string(spec_kind_name(kind)) +
                                                     " must live under " + std::string(directory));
    for (const auto& [key, value] : metadata.labels)
        if (!core::is_label_key(key) || !is_printable_text(value))
            out.add("spec.invalid_label", "invalid label " + cv::quoted(key), "metadata.labels");
}

void check_layer_rules(const LayerSpec& spec, Findings& out) {
    for (const auto& [key, instance] : spec.instances) {
        // Made only for a finding: most keys have none, and quoting each is a good part of a check.
        const auto path = [&name = key] { return quoted_key_path("spec.instances", name); };
        // The check returns a message only for a key that does not fit, and path() is built only
        // then.
        if (auto message = check_raw_sections(spec.agent_kind, key))
            out.add("spec.instance_key", *message, path());
        if (std::string_view(key).starts_with("settings.") && instance.raw)
            out.add("spec.raw_settings", "settings instances cannot be raw", path());
        // Applies only to instances that are present. A missing options.type passes; only one that
        // is there and not a string is reported.
        if (spec.agent_kind == core::AgentKind::ElasticAgent &&
            std::string_view(key).starts_with("inputs.") && !instance.absent &&
            instance.options.is_object()) {
            auto type = instance.options.find("type");
            if (type != instance.options.end() && !type->is_string())
                out.add("elastic.input_type", "options.type must be a string", path());
        }
    }
    check_uses(spec, out);
    for (const auto& [key, _] : spec.tags)
        if (key.empty()) out.add("spec.invalid_tag", "empty tag key", "spec.tags");
}

void check_route_rules(const RouteSpec& spec, Findings& out) {
    using core::AgentKind;
    const nlohmann::json& output = spec.output;
    std::string_view section;
    // Kinds that break out share the "<section>.<plugin>" test below, the others finish inside
    // their case. A new kind needs its own case, since an empty section would match only plugins
    // that begin with a dot.
    switch (spec.agent_kind) {
        case AgentKind::Telegraf:
            section = "outputs";
            break;
        case AgentKind::Vector:
            section = "sinks";
            break;
        case AgentKind::Logstash:
            section = "output";
            break;
        case AgentKind::ElasticAgent:
        case AgentKind::CorvalithAgent: {
            // The is_object test below short-circuits, so the iterator is dereferenced only when
            // it points at a real entry.
            auto type = output.is_object() ? output.find("type") : output.end();
            if (!output.is_object() || type == output.end() || !type->is_string())
                out.add("spec.invalid_route", "an elastic-agent route's output needs a type", "spec.output");
            return;
        }
        case AgentKind::Alloy:
            if (!is_alloy_component(output))
                out.add("spec.invalid_route",
                        "an alloy route's output is { plugin = \"<component type>\", options = { \u2026 } }",
                        "spec.output");
            return;
    }
    if (!is_section_plugin(output, section))
        out.add("spec.invalid_route",
                "a " + std::string(agent_kind_name(spec.agent_kind)) + " route's output is { plugin = \"" +
                    std::string(section) + ".<plugin>\", options = { \u2026 } }",
                "spec.output");
}

}  // namespace cv::spec
