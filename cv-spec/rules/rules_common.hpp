// Small rules shared by the per-kind checks of spec files: instance keys of raw agent
// configuration, run parameters and their environment, the telemetry interval, and the value forms
// of Kubernetes-facing fields.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/agent_kind.hpp"
#include "cv-spec/rules/findings.hpp"

namespace cv::spec {

// The "."-separated parts of an instance key ("" gives one empty part, "a..b" three).
std::vector<std::string_view> split_instance_key(std::string_view key);

// Whether an instance key fits the agent kind's configuration layout: nothing when it does, else
// the message naming the fault ("instance key \"x\": section must be one of ...").
std::optional<std::string> check_raw_sections(core::AgentKind kind, std::string_view key);

// The environment a Monitor or Suite runs in and its run parameters. `prefix` is "monitor" or
// "suite", the first word of the codes.
void check_environment_values(std::string_view prefix, const std::optional<std::string>& environment,
                              const std::map<std::string, nlohmann::json>& params, Findings& out);

// A Settings section's telemetry interval: whole seconds from 15s to 5m. `interval` is the
// `telemetry.interval` text when both the table and the key are present.
void check_telemetry_interval(Findings& out, const std::optional<std::string>& interval);

// 1 to `max_len` of a-z, 0-9 and "-", neither first nor last "-".
bool is_dns_label(std::string_view text, std::size_t max_len) noexcept;
// 1 to 253 characters of dot-separated DNS labels of at most 63 characters.
bool is_dns_name(std::string_view text) noexcept;
// A non-negative decimal number with an optional Ki/Mi/Gi/Ti/m/k/M/G/T suffix ("500m", "1Gi", "1e3").
bool is_quantity(std::string_view text) noexcept;
// 1 to 253 of A-Z a-z 0-9 . _ -, and neither "." nor "..".
bool is_object_key(std::string_view text) noexcept;
// At most 4096 RFC 6265 cookie-octets (the empty value included).
bool is_cookie_value(std::string_view text) noexcept;

}  // namespace cv::spec
