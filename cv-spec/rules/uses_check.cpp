/*
 * Checks the template uses of a layer and adds every fault to a Findings list instead of stopping
 * at the first, so one use can yield several findings. check_uses judges useDefaults by itself,
 * then each use with its effective tags and alert labels, worked out from the use and the defaults
 * together. A faulty default that a use takes over is therefore reported again under that use's
 * path. Both rounds go through check_use_tags, which keeps their rules the same.
 */
#include "cv-spec/rules/uses_check.hpp"

#include <nlohmann/json.hpp>

#include "cv-core/selector.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/rules_targets.hpp"
#include "cv-spec/schema/kinds.hpp"

namespace cv::spec {

namespace {

bool is_lower_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_use_name(std::string_view name) noexcept {
    // The empty test must come first, since front() and back() of an empty view are undefined.
    // Both ends must be a lowercase letter or digit: "a_b" passes, "_a" and "a_" do not.
    if (name.empty() || name.size() > 63 || !is_lower_alnum(name.front()) || !is_lower_alnum(name.back()))
        return false;
    for (char c : name)
        if (!is_lower_alnum(c) && c != '_' && c != '-') return false;
    return true;
}

void check_label_reference(std::string_view param, std::string_view label, Findings& out,
                           const std::string& path) {
    if (!core::is_label_key(label))
        out.add("spec.invalid_label",
                "with." + std::string(param) + ": invalid label key " + cv::quoted(label), path);
}

}  // namespace

bool is_tag_name(std::string_view name) noexcept {
    // The empty test guards name[0]. "_x" passes; "9x" and "__x" fail.
    if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_') || name.starts_with("__")) return false;
    for (char c : name)
        if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

bool is_reserved_tag(std::string_view name) noexcept {
    return name == "template_version" || name == "template" || name == "host";
}

void check_use_tags(bool telegraf, const std::string& path, const TextMap& tags, const TextMap& alert_labels,
                    Findings& out) {
    // One finding covers both maps, and the checks below still run for the other agent kinds.
    if (!telegraf && (!tags.empty() || !alert_labels.empty()))
        out.add("template.tags_telegraf", "tags and alertLabels of uses are for telegraf layers", path);
    // A bad value is reported by its key too; the message does not show the value. A key that is
    // both misspelt and carries a bad value gives one finding.
    for (const TextMap* map : {&tags, &alert_labels})
        for (const auto& [key, value] : *map)
            if (!is_tag_name(key) || !is_printable_text(value))
                out.add("spec.invalid_tag", "invalid tag or label " + cv::quoted(key), path);
    for (const TextMap* map : {&tags, &alert_labels})
        for (const auto& [key, _] : *map)
            if (is_reserved_tag(key))
                out.add("template.tag", "tag " + cv::quoted(key) + " is reserved", path);
    // At most one shared name is reported for each call, even when the maps have several in
    // common.
    if (auto shared = first_shared_key(tags, alert_labels))
        out.add("template.tag", cv::quoted(*shared) + " is both a tag and an alert label", path);
}

void check_uses(const LayerSpec& spec, Findings& out) {
    const bool telegraf = spec.agent_kind == core::AgentKind::Telegraf;
    check_use_tags(telegraf, "spec.useDefaults", spec.use_defaults.tags, spec.use_defaults.alert_labels, out);
    for (const auto& [name, use] : spec.uses) {
        const std::string path = key_path("spec.uses", name);
        if (!is_use_name(name))
            out.add("template.use_name",
                    "use name " + cv::quoted(name) + " must match [a-z0-9][a-z0-9_-]*, at most 63 characters",
                    path);
        if (!is_valid_object_name(SpecKind::Template, use.template_name))
            out.add("spec.invalid_name", "invalid template name " + cv::quoted(use.template_name), path);
        check_use_tags(telegraf, path, effective_use_tags(use, spec.use_defaults),
                       effective_use_alert_labels(use, spec.use_defaults), out);
        for (const auto& [param, value] : use.with) {
            // Exactly one key "label" with a string counts as a label reference, so { label =
            // "env", x = 1 } does not. The target-set check below runs on every value, whichever
            // way this test goes.
            if (value.is_object() && value.size() == 1 && value.contains("label") &&
                value.at("label").is_string())
                check_label_reference(param, value.at("label").get_ref<const std::string&>(), out, path);
            auto targets = check_param_targets(value);
            if (auto* error = std::get_if<std::string>(&targets)) {
                out.add("targets.ref", "with." + param + ": " + *error, path);
            } else if (auto* form = std::get_if<ParamTargets>(&targets)) {
                // A result that is neither an error text nor a ParamTargets adds no finding. Among
                // the where terms, those without the label flag are skipped, because their value
                // is not a label key.
                for (const WhereTerm& term : form->where)
                    if (term.label) check_label_reference(param, term.value, out, path);
            }
        }
    }
}

}  // namespace cv::spec
