/*
 * Builds the PromQL text of an alert rule by pasting strings together; nothing is parsed here. It
 * first settles the labels to group by, then writes a base query that has a result only where the
 * template version was applied within the window. An `absent` alert keeps the base groups for
 * which the given series is missing. Otherwise the alert's own expression gets its window and
 * parameter references filled in and is multiplied by the base, which restricts it and adds the
 * extra labels.
 */
#include "cv-spec/promql/alert_expr.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cv-core/text.hpp"

namespace cv::spec {
namespace {

constexpr std::string_view kPrefix = "corvalith_use";
constexpr std::string_view kParamMarker = "$param.";
constexpr std::string_view kWindowMarker = "$window";

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

bool is_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The last value of `series` per group over the window.
std::string series_max(std::string_view by, std::string_view series, std::string_view matcher,
                       std::string_view window) {
    // With by "host", series "applied" and window "5m" this gives `max by (host)
    // (max_over_time(corvalith_use_applied{...}[5m]))`.
    return fmt::format("max by ({}) (max_over_time({}_{}{}[{}]))", by, kPrefix, series, matcher, window);
}

}  // namespace

std::string promql_string_literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // A single pass, so an added backslash is not escaped again: `a"b` becomes `"a\"b"`.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string to_snake_case(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Each capital counts alone: maxLoad gives max_load, but CPU gives c_p_u.
        if (c >= 'A' && c <= 'Z') {
            if (i > 0) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> alert_param_refs(std::string_view expr) {
    std::vector<std::string> names;
    for (std::size_t at = expr.find(kParamMarker); at != std::string_view::npos;
         at = expr.find(kParamMarker, at + kParamMarker.size())) {
        std::size_t end = at + kParamMarker.size();
        while (end < expr.size() && is_name_char(expr[end])) ++end;
        names.emplace_back(expr.substr(at + kParamMarker.size(), end - at - kParamMarker.size()));
    }
    return names;
}

std::string render_use_rules(std::string_view template_name, std::string_view template_version,
                             const AlertTemplateScope& scope, const AlertCondition& alert,
                             std::span<const std::string> extra_labels) {
    // After host come the use tag and the first `forEach` tag that is set; later ones are ignored.
    std::vector<std::string> grouping{"host"};
    if (scope.use_tag) grouping.push_back(*scope.use_tag);
    const auto tagged = std::find_if(scope.for_each_tags.begin(), scope.for_each_tags.end(),
                                     [](const std::optional<std::string>& t) { return t.has_value(); });
    if (tagged != scope.for_each_tags.end()) grouping.push_back(**tagged);

    std::vector<std::string> extra;
    for (const std::string& label : extra_labels) {
        // The grouping goes into `on` and the extra labels into `group_left`, and PromQL refuses a
        // label that stands in both.
        if (std::find(grouping.begin(), grouping.end(), label) == grouping.end()) extra.push_back(label);
    }
    std::vector<std::string> all = grouping;
    all.insert(all.end(), extra.begin(), extra.end());

    const std::string by = join(grouping);
    const std::string all_text = join(all);
    const std::string extra_text = join(extra);
    const std::string matcher =
        fmt::format("{{template={},template_version={}}}", promql_string_literal(template_name),
                    promql_string_literal(template_version));
    const std::string_view window = alert.window;

    std::string base = series_max(all_text, "applied", matcher, window);
    if (!extra.empty()) {
        // Keep, per group, only the applied series seen last within the window, so the extra labels
        // of the most recently applied use win.
        base = fmt::format(
            "({}\nand on ({}) topk by ({}) (1, max by ({}) (max_over_time(timestamp({}_applied{})[{}:]))))",
            base, all_text, by, all_text, kPrefix, matcher, window);
    }

    if (alert.absent) {
        return fmt::format("{}\nunless on ({}) max_over_time({}[{}])", base, by, *alert.absent, window);
    }

    std::string expr = alert.expr.value_or(std::string());
    // The search resumes after the inserted window, so inserted text is not scanned again.
    for (std::size_t at = expr.find(kWindowMarker); at != std::string::npos;
         at = expr.find(kWindowMarker, at + window.size())) {
        expr.replace(at, kWindowMarker.size(), window);
    }
    // References are replaced in order of appearance, so the first hit of the key is the one at
    // hand: in `$param.a + $param.ab` the shorter is gone before ab is looked up. A repeated name
    // is listed, and so replaced, as often as it occurs.
    for (const std::string& name : alert_param_refs(expr)) {
        const std::string key = fmt::format("{}{}", kParamMarker, name);
        const std::string value = series_max(by, to_snake_case(name), matcher, window);
        // The replacement begins with a matching clause, so a reference has to stand right after a
        // binary operator, as in `x > $param.limit`.
        const std::string replacement = fmt::format("on ({}) group_left () {}", by, value);
        const std::size_t at = expr.find(key);
        if (at != std::string::npos) expr.replace(at, key.size(), replacement);
    }
    return fmt::format("({})\n* on ({}) group_left ({})\n{}", trim_unicode(expr), by, extra_text, base);
}

}  // namespace cv::spec
