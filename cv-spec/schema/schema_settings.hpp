// Records of Settings documents (one per section, chosen by the document's name), of agent
// heartbeat, telemetry and tap settings, and of a Layer's `useDefaults`. In-class initialisers are
// the values of absent keys.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-core/selector.hpp"

namespace cv::spec {

enum class StabilityLevel : std::uint8_t { Experimental, PublicPreview, GenerallyAvailable };
enum class HostTag : std::uint8_t { Lowercase, Inventory, Agent };

struct Tap {
    bool enabled = false;
    std::optional<std::uint32_t> max_seconds;
    std::optional<std::uint32_t> max_events;
    std::vector<std::string> redact;
    bool operator==(const Tap&) const = default;
};

struct AgentTelemetry {
    bool enabled = true;
    std::optional<std::string> interval;
    std::optional<core::Selector> selector;
    bool operator==(const AgentTelemetry&) const = default;
};

struct Heartbeat {
    std::optional<std::string> interval;
    std::optional<std::string> log_level;
    std::optional<std::uint32_t> log_limit;
    bool operator==(const Heartbeat&) const = default;
};

struct HeartbeatStatus {
    std::optional<std::string> fail;
    std::optional<std::string> warn;
    bool operator==(const HeartbeatStatus&) const = default;
};

struct LogstashHeartbeat {
    std::optional<std::string> interval;
    std::optional<std::string> ca_file;
    bool operator==(const LogstashHeartbeat&) const = default;
};

struct TelegrafSettings {
    std::optional<std::string> watch_interval;
    std::optional<Heartbeat> heartbeat;
    std::optional<HeartbeatStatus> status;
    std::optional<AgentTelemetry> telemetry;
    std::vector<std::string> projected_labels;
    std::optional<HostTag> host_tag;
    std::optional<Tap> tap;
    bool operator==(const TelegrafSettings&) const = default;
};

struct ElasticSettings {
    std::optional<std::string> poll_timeout;
    std::vector<std::string> projected_labels;
    std::optional<std::string> upgrade_source_uri;
    bool operator==(const ElasticSettings&) const = default;
};

struct VectorSettings {
    std::optional<std::string> poll_interval;
    std::optional<Heartbeat> heartbeat;
    std::vector<std::string> projected_labels;
    std::optional<AgentTelemetry> telemetry;
    std::optional<Tap> tap;
    bool operator==(const VectorSettings&) const = default;
};

struct LogstashSettings {
    std::optional<std::string> poll_interval;
    std::optional<LogstashHeartbeat> heartbeat;
    std::vector<std::string> projected_labels;
    std::optional<Tap> tap;
    bool operator==(const LogstashSettings&) const = default;
};

struct AlloySettings {
    std::optional<std::string> poll_interval;
    std::optional<StabilityLevel> stability_level;
    bool community_components = false;
    std::optional<Heartbeat> heartbeat;
    std::vector<std::string> projected_labels;
    std::optional<Tap> tap;
    bool operator==(const AlloySettings&) const = default;
};

struct TestSettings {
    std::vector<std::string> metric_labels;
    std::optional<std::uint32_t> failed_runs_kept;
    std::optional<std::uint32_t> passed_runs_kept;
    std::optional<std::uint32_t> suite_runs_kept;
    bool operator==(const TestSettings&) const = default;
};

struct UsageSettings {
    std::vector<std::string> metric_labels;
    bool operator==(const UsageSettings&) const = default;
};

struct RetentionSettings {
    std::optional<std::string> status_events;
    std::optional<std::string> agent_logs;
    std::optional<std::string> secret_deliveries;
    std::optional<std::string> artifacts_unreferenced;
    std::optional<std::string> silent_agents;
    std::optional<std::string> diagnostics;
    bool operator==(const RetentionSettings&) const = default;
};

struct AssistantSettings {
    std::optional<std::string> default_model;
    std::optional<std::string> prompt_addendum;
    bool mcp = false;
    bool operator==(const AssistantSettings&) const = default;
};

struct AlertingSettings {
    std::vector<std::string> labels;
    std::vector<std::string> required_tags;
    std::vector<std::string> required_any_tags;
    std::vector<std::string> forbidden_tags;
    std::vector<std::string> forbidden_alert_labels;
    bool operator==(const AlertingSettings&) const = default;
};

// The `useDefaults` table of a Layer.
struct UseDefaults {
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> alert_labels;
    bool operator==(const UseDefaults&) const = default;
};

// The `spec` of a Settings document: one section, in the order of the section names.
using SettingsSpec =
    std::variant<TelegrafSettings, ElasticSettings, VectorSettings, LogstashSettings, AlloySettings,
                 TestSettings, UsageSettings, RetentionSettings, AssistantSettings, AlertingSettings>;

// Reads a copy of a Settings document's `spec` value as the section that `name` (the document's
// name, byte for byte) picks. Throws cv::Error "unknown Settings object {name quoted}; expected
// one of telegraf, …, alerting", or the rendered reading failure.
SettingsSpec parse_settings_spec(std::string_view name, const nlohmann::json& spec);

// The section's JSON form.
nlohmann::json settings_spec_to_json(const SettingsSpec& spec);

}  // namespace cv::spec
