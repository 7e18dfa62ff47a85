// The rules of Targets objects (where the targets of a target set come from, their attributes and
// bounds) and the reading of the `with` form that names a target set in a use.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-spec/rules/findings.hpp"
#include "cv-spec/schema/schema_misc.hpp"

namespace cv::spec {

// The kind rules of a Targets object: source form, connection name, Infoblox query fields,
// `max`, `limits.removedPercent` and `attrs`.
void check_targets_source(const Targets& spec, Findings& out);

// One condition of the `where` table of a targets parameter.
struct WhereTerm {
    std::string attribute;
    bool label = false;  // `value` names a label key of the using host
    std::string value;
    bool operator==(const WhereTerm&) const = default;
};

// One piece of a target format: a literal text or a field name.
struct FormatPiece {
    bool field = false;
    std::string text;
    bool operator==(const FormatPiece&) const = default;
};

// A `with` value that names a target set: { targets = "...", where = {...}, format = "..." }.
struct ParamTargets {
    std::string targets;
    std::vector<WhereTerm> where;  // ascending attribute order
    std::vector<FormatPiece> format;
    bool operator==(const ParamTargets&) const = default;
};

// The value is no targets form (not a table, or no `targets` key).
struct NotTargetsForm {
    bool operator==(const NotTargetsForm&) const = default;
};

// Reads a `with` value as a targets parameter: not a targets form, the error text, or the form.
using ParamTargetsResult = std::variant<NotTargetsForm, std::string, ParamTargets>;
ParamTargetsResult check_param_targets(const nlohmann::json& value);

// Reads a target format ("{address}", "{name}-{site}"; "{{" and "}}" are literal braces): its
// pieces, or the error text.
std::variant<std::vector<FormatPiece>, std::string> check_target_format(std::string_view format);

// The attribute-name rule of Infoblox extensible attributes: 1 to 128 bytes, no control
// character, none of "&,=~".
bool is_extensible_attribute_name(std::string_view name) noexcept;

}  // namespace cv::spec
