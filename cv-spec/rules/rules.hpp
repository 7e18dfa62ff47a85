// The rules of each spec object kind beyond what reading the document checks. Each entry appends
// its findings, in the order its rules run, to the file's Findings; none fails, none stops early,
// none changes the object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cv-core/duration.hpp"
#include "cv-spec/rules/findings.hpp"
#include "cv-spec/schema/schema_misc.hpp"
#include "cv-spec/schema/schema_policy.hpp"
#include "cv-spec/schema/schema_settings.hpp"
#include "cv-spec/schema/schema_suite.hpp"
#include "cv-spec/schema/schema_test_kinds.hpp"
#include "cv-spec/schema/schema_workload.hpp"

namespace cv::spec {

// Suite: environment and parameters, retries, maxParallel, tests, setup/teardown, quarantine,
// matrix (at most 32 combinations) and its exclusions, cases (at most 64), schedule, time zone,
// notifications.
void check_suite_rules(const Suite& spec, Findings& out);

// Usage: interval of whole hours at least, port above 1023, unmapped apps, products, web domains.
void check_usage_rules(const Usage& spec, Findings& out);

// RolloutPolicy: stages, bake times, guardrail ratios.
void check_rollout_policy_rules(const RolloutPolicy& spec, Findings& out);
// Placement: the one label it sets, grace, spread key.
void check_placement_rules(const Placement& spec, Findings& out);

// Settings: the rules of the document's one section.
void check_settings_rules(const SettingsSpec& spec, Findings& out);
// The tap limits of an agent section; `section` is the agent kind's word ("telegraf", "vector",
// "logstash", "alloy") that begins the codes. An absent tap gives nothing.
void check_tap(Findings& out, std::string_view section, const std::optional<Tap>& tap);

// Pipeline: published inputs (name, source instance key, http(s) URL, user name).
void check_pipeline_rules(const Pipeline& spec, Findings& out);
// Attachment: pipeline and input, measurements, agent kind.
void check_attachment_rules(const Attachment& spec, Findings& out);

// Environment: value names and value forms.
void check_environment_rules(const Environment& spec, Findings& out);

// Workload: the ordered rows of a Vector deployment's rules, the volume rules among them.
// `name` is the document's metadata.name.
void check_workload(std::string_view name, const Workload& spec, Findings& out);
// The volume step of check_workload: names, one source, source details, object names, mount
// paths outside the directories the Vector pod uses.
void check_workload_volumes(const Workload& spec, Findings& out);

// Test: timeout, script size, imports, browser or desktop, secrets, parameters, files,
// environments.
void check_test_rules(const Test& spec, Findings& out);
// TestModule: script size.
void check_test_module_rules(const TestModule& spec, Findings& out);
// Monitor: environment and parameters, interval, timeout, the test it runs.
void check_monitor_rules(const Monitor& spec, Findings& out);

// Browser and desktop sections of a Test.
//
// The check of a parameter reference, bound to a test: (parameter name, key path, findings).
using ParamRefCheck = std::function<void(std::string_view, const std::string&, Findings&)>;

// A reference to a test parameter: `test.param_ref` when `name` is not a parameter of `test`, or
// not a string parameter.
void check_param_ref(const Test& test, std::string_view name, const std::string& path, Findings& out);

// A string setting of the browser section at `field` (below spec.browser): a literal that
// `accepts` rejects gives "{field}: {literal:?} {expectation}"; a reference is checked by
// `param_ref`, and a format without "{}" is reported.
void check_browser_string(const ParamRefCheck& param_ref, std::string_view field, const ParamString& value,
                          const std::function<bool(std::string_view)>& accepts, std::string_view expectation,
                          Findings& out);

// The start URL and allowHosts of `test.browser`, then check_test_browser. Nothing when the test
// has no browser section.
void check_browser_urls(const Test& test, Findings& out);
// The other browser settings: viewport, locale, time zone, colour scheme, permissions,
// geolocation, cookies, httpAuth.
void check_test_browser(const std::map<std::string, TestSecret>& secrets, const TestBrowser& browser,
                        const ParamRefCheck& param_ref, Findings& out);
// The desktop section: app, args, allowHosts.
void check_test_desktop(const Test& test, const TestDesktop& desktop, Findings& out);

// Value forms shared by the rules above.
//
// A parameter or matrix identifier: 1 to 63 bytes, [A-Za-z_$] then [A-Za-z0-9_$].
bool is_param_identifier(std::string_view text) noexcept;
// A string, number or boolean, or an array of only those (the empty array too).
bool is_scalar_or_scalar_list(const nlohmann::json& value) noexcept;
// Whether the decoded text holds a control character: below U+0020, or U+007F to U+009F.
bool has_control_char(std::string_view text) noexcept;
// Whether the decoded text holds a Unicode White_Space character.
bool has_unicode_space(std::string_view text) noexcept;
// The duration `text` reads as, or none when it does not read.
std::optional<core::Duration> read_duration(std::string_view text);
// Whether `d` is longer than `seconds` whole seconds (more seconds, or as many and a fraction).
bool duration_exceeds(const core::Duration& d, std::uint64_t seconds) noexcept;

}  // namespace cv::spec
