/*
 * Checks each entry of an Environment's value table on its own: first the name, then the value,
 * which is either a secretRef table or a plain scalar or list. A bad name does not stop the value
 * check, so one entry can yield two findings, both under the same path.
 */
#include <nlohmann/json.hpp>

#include "cv-core/text.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/schema/kinds.hpp"

namespace cv::spec {

namespace {

// Letters, digits, _ and $ pass in any position, so "9a" is accepted here.
bool is_value_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '$';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void check_environment_rules(const Environment& spec, Findings& out) {
    for (const auto& [name, value] : spec.values) {
        const std::string path = key_path("spec.values", name);
        if (!is_value_name(name)) {
            out.add("environment.value_name", cv::quoted(name) + " is not a parameter or secret name", path);
        }
        if (value.is_object()) {
            const auto ref = value.find("secretRef");
            // The size test rejects a secretRef with other keys beside it, and is_string must hold
            // before get_ref, which throws on another type.
            if (value.size() == 1 && ref != value.end() && ref->is_string()) {
                const auto& secret = ref->get_ref<const std::string&>();
                if (!is_identifier(secret)) {
                    out.add("environment.value", "secretRef " + cv::quoted(secret) + " is not a Secret name",
                            path);
                }
            } else {
                out.add("environment.value", name + ": a table value is { secretRef = \"<Secret>\" }", path);
            }
        } else if (!is_scalar_or_scalar_list(value)) {
            out.add(
                "environment.value",
                name + ": a value is a string, number, boolean, list of them or { secretRef = \"<Secret>\" }",
                path);
        }
    }
}

}  // namespace cv::spec
