// Alert rules of templates: turning one alert's condition into the PromQL text of the finished
// rule, restricted to the hosts where the template version is applied.
//
// Two families of series carry what the rule needs: "corvalith_use_applied" marks where a
// template version is applied, and "corvalith_use_<param in snake case>" carries the per-host
// value of an alert parameter. Both are selected by the labels "template" and "template_version".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::spec {

// What rendering reads of a template.
struct AlertTemplateScope {
    // The template's `useTag`, when set.
    std::optional<std::string> use_tag;
    // The `forEach` tag of each instance, in byte order of the instance names; nullopt for an
    // instance without a `forEach` or whose `forEach` has no `tag`.
    std::vector<std::optional<std::string>> for_each_tags;
};

// The condition of one alert: exactly one of `expr` and `absent` is normally set.
struct AlertCondition {
    std::string window;  // a duration as written, such as 5m
    std::optional<std::string> expr;
    std::optional<std::string> absent;
};

// The PromQL text of the rule for `alert` of the given template version. `extra_labels` are the
// further labels the rule carries over from the applied series. Never fails; the caller checks the
// result with check_promql.
std::string render_use_rules(std::string_view template_name, std::string_view template_version,
                             const AlertTemplateScope& scope, const AlertCondition& alert,
                             std::span<const std::string> extra_labels);

// The names after each "$param." in `expr`, in order of appearance, repeats kept (a name is the
// longest run of ASCII letters, digits and underscores, possibly empty).
std::vector<std::string> alert_param_refs(std::string_view expr);

// `text` as a PromQL double-quoted string: backslashes doubled, then double quotes escaped.
std::string promql_string_literal(std::string_view text);

// Each ASCII capital lower-cased and, unless it is the first character, preceded by "_".
std::string to_snake_case(std::string_view name);

}  // namespace cv::spec
