// Records of Suite specs and of the template uses, alerts and instance loops that Layer and
// Template documents hold. In-class initialisers are the values of absent keys.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cv-core/selector.hpp"

namespace cv::spec {

enum class SuiteNotifyKind : std::uint8_t { Webhook, Github, Gitlab };

// "webhook", "github", "gitlab".
std::string_view suite_notify_kind_name(SuiteNotifyKind kind) noexcept;

using JsonMap = std::map<std::string, nlohmann::json>;

struct SuiteCaseRow {
    std::string name;
    JsonMap params;
    bool operator==(const SuiteCaseRow&) const = default;
};

struct SuiteNotify {
    SuiteNotifyKind kind = SuiteNotifyKind::Webhook;
    std::string url;
    std::vector<std::string> on;
    std::optional<std::string> secret_ref;
    std::optional<std::string> repo;
    std::optional<std::string> context;
    bool operator==(const SuiteNotify&) const = default;
};

// The `spec` table of a Suite document.
struct Suite {
    std::vector<std::string> tests;
    std::optional<core::Selector> test_selector;
    std::optional<std::string> setup;
    std::optional<std::string> teardown;
    std::optional<core::Selector> selector;
    std::optional<std::string> environment;
    JsonMap params;
    std::map<std::string, std::vector<nlohmann::json>> matrix;
    std::vector<JsonMap> matrix_exclude;
    std::vector<SuiteCaseRow> cases;
    std::vector<std::string> quarantine;
    std::uint32_t retries = 0;
    std::optional<std::uint32_t> max_parallel;
    bool fail_fast = false;
    std::optional<std::string> schedule;
    std::optional<std::string> timezone;
    std::vector<SuiteNotify> notify;
    bool operator==(const Suite&) const = default;
};

// One use of a template by a Layer (a value of its `uses` table).
struct Use {
    std::string template_name;  // `template`
    JsonMap with;
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> alert_labels;
    std::optional<std::string> notes;
    bool operator==(const Use&) const = default;
};

// One alert of a Template (a value of its `alerts` table).
struct Alert {
    std::optional<std::string> expr;
    std::optional<std::string> absent;
    std::string window;
    std::string for_duration;  // `for`
    std::optional<std::string> summary;
    std::optional<std::string> description;
    std::map<std::string, std::string> labels;
    bool operator==(const Alert&) const = default;
};

// The `forEach` of one template instance.
struct ForEach {
    std::string param;
    std::optional<std::string> tag;
    bool operator==(const ForEach&) const = default;
};

}  // namespace cv::spec
