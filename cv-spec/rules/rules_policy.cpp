/*
 * Checks RolloutPolicy and Placement values that parse but may be out of range or malformed:
 * durations, ratios and labels. Optional fields are tested only when given, so leaving one out
 * yields no finding.
 */
#include <cmath>

#include "cv-core/selector.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/schema/kinds.hpp"

namespace cv::spec {

namespace {

// Both ends are included: 0.0 and 1.0 pass, while 1.01, -0.1 and NaN fail.
bool is_ratio(double v) noexcept {
    return !std::isnan(v) && v >= 0.0 && v <= 1.0;
}

}  // namespace

void check_rollout_policy_rules(const RolloutPolicy& spec, Findings& out) {
    if (spec.stages.empty()) {
        out.add("rollout.no_stages", "a RolloutPolicy needs at least one stage", "spec.stages");
    }
    for (const Stage& stage : spec.stages) {
        if (stage.bake_time && !read_duration(*stage.bake_time)) {
            out.add_unpathed("spec.invalid_duration", "invalid bakeTime " + cv::quoted(*stage.bake_time));
        }
    }
    const Guardrails& g = spec.guardrails;
    // Each guardrail given is tested separately, and all report under spec.guardrails.
    for (const std::optional<double>& ratio :
         {g.min_in_sync_ratio, g.max_health_regression, g.max_not_reporting}) {
        if (ratio && !is_ratio(*ratio)) {
            out.add("rollout.guardrail_range", "guardrails are ratios between 0 and 1", "spec.guardrails");
        }
    }
}

void check_placement_rules(const Placement& spec, Findings& out) {
    // No key and two keys are both reported. The loop still runs, so a two-key label can also be
    // reported for each bad key.
    if (spec.label.size() != 1) out.add("placement.label", "label sets exactly one key", "spec.label");
    for (const auto& [key, value] : spec.label) {
        if (!core::is_label_key(key) || !is_printable_text(value)) {
            out.add("placement.label", "invalid label " + cv::quoted(key), "spec.label");
        }
    }
    if (spec.grace && !read_duration(*spec.grace)) {
        out.add("spec.invalid_duration", "invalid grace " + cv::quoted(*spec.grace), "spec.grace");
    }
    // Spread is a label key alone, with no value to check.
    if (spec.spread && !core::is_label_key(*spec.spread)) {
        out.add("placement.spread", "invalid spread key " + cv::quoted(*spec.spread), "spec.spread");
    }
}

}  // namespace cv::spec
