// Records of RolloutPolicy, ApprovalPolicy and Placement specs. In-class initialisers are the
// values of absent keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cv-core/agent_kind.hpp"
#include "cv-core/selector.hpp"

namespace cv::spec {

struct AppliesTo {
    std::vector<core::AgentKind> agent_kinds;
    bool operator==(const AppliesTo&) const = default;
};

struct Window {
    std::vector<std::string> days;
    std::string from;
    std::string to;
    std::string time_zone;
    bool operator==(const Window&) const = default;
};

struct Stage {
    std::string name;
    core::Selector selector;
    std::optional<std::string> bake_time;
    std::vector<Window> windows;
    bool approval = false;
    bool operator==(const Stage&) const = default;
};

struct Guardrails {
    std::optional<double> min_in_sync_ratio;
    std::optional<double> max_health_regression;
    std::optional<double> max_not_reporting;
    bool operator==(const Guardrails&) const = default;
};

// The `spec` table of a RolloutPolicy document.
struct RolloutPolicy {
    AppliesTo applies_to;
    std::vector<Stage> stages;
    Guardrails guardrails;
    bool operator==(const RolloutPolicy&) const = default;
};

// The `spec` table of an ApprovalPolicy document.
struct ApprovalPolicy {
    core::Selector any_host;
    bool require_external_ref = false;
    std::optional<std::string> external_ref_pattern;
    bool operator==(const ApprovalPolicy&) const = default;
};

// The `spec` table of a Placement document.
struct Placement {
    core::Selector among;
    std::uint32_t count = 0;
    std::optional<std::string> spread;
    std::map<std::string, std::string> label;
    std::optional<std::string> grace;
    bool operator==(const Placement&) const = default;
};

}  // namespace cv::spec
