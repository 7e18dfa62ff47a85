/*
 * Checks one Settings section, whichever the variant holds. check_settings_rules visits the
 * variant, and overload resolution picks the check_section for that type, which combines the
 * shared checks for durations, tap limits and telemetry interval with rules of its own. The shared
 * checks pass over fields that are not given. Adding a section type to the variant calls for a
 * matching check_section overload, even an empty one.
 */
#include <initializer_list>
#include <set>
#include <utility>
#include <variant>

#include "cv-core/text.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/rules/rules_common.hpp"

namespace cv::spec {

namespace {

using OptText = std::optional<std::string>;

// Each named duration field that is given must read as a duration.
void check_durations(Findings& out,
                     std::initializer_list<std::pair<std::string_view, const OptText*>> fields) {
    for (const auto& [name, value] : fields) {
        // The pair holds a pointer to an optional, so *value asks whether the field is given and
        // **value is its text.
        if (*value && !read_duration(**value)) {
            out.add("spec.invalid_duration", "invalid duration " + cv::quoted(**value),
                    key_path("spec", name));
        }
    }
}

// Returns a reference because callers take its address for check_durations. The static empty value
// gives an absent heartbeat something to refer to that outlives the call.
const OptText& heartbeat_interval(const std::optional<Heartbeat>& heartbeat) {
    static const OptText none;
    return heartbeat ? heartbeat->interval : none;
}

// A copy is enough here, as the result goes straight into check_telemetry_interval and no address
// is kept.
OptText telemetry_interval(const std::optional<AgentTelemetry>& telemetry) {
    return telemetry ? telemetry->interval : std::nullopt;
}

// Names starting with two underscores, such as "__name__", are refused, but a single one is fine.
// A digit may not come first: "team2" passes, "2team" fails.
bool is_label_name(std::string_view text) noexcept {
    if (text.empty() || text.starts_with("__")) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

void check_section(const TelegrafSettings& s, Findings& out) {
    check_telemetry_interval(out, telemetry_interval(s.telemetry));
    check_tap(out, "telegraf", s.tap);
    check_durations(out, {{"watchInterval", &s.watch_interval},
                          {"heartbeat.interval", &heartbeat_interval(s.heartbeat)}});
}

void check_section(const ElasticSettings& s, Findings& out) {
    check_durations(out, {{"pollTimeout", &s.poll_timeout}});
    if (s.upgrade_source_uri && !s.upgrade_source_uri->starts_with("https://")) {
        out.add("settings.upgrade_source",
                "upgradeSourceUri " + cv::quoted(*s.upgrade_source_uri) + " is not an https:// URL",
                "spec.upgradeSourceUri");
    }
}

void check_section(const VectorSettings& s, Findings& out) {
    check_telemetry_interval(out, telemetry_interval(s.telemetry));
    check_tap(out, "vector", s.tap);
    check_durations(
        out, {{"pollInterval", &s.poll_interval}, {"heartbeat.interval", &heartbeat_interval(s.heartbeat)}});
}

void check_section(const LogstashSettings& s, Findings& out) {
    check_tap(out, "logstash", s.tap);
    static const OptText none;
    // An absent heartbeat becomes an absent interval, which check_durations skips.
    const OptText& heartbeat = s.heartbeat ? s.heartbeat->interval : none;
    check_durations(out, {{"pollInterval", &s.poll_interval}, {"heartbeat.interval", &heartbeat}});
}

void check_section(const AlloySettings& s, Findings& out) {
    check_tap(out, "alloy", s.tap);
    if (s.poll_interval) {
        // Only a readable duration is held to the minimum, so 9 seconds is reported here and 10
        // passes. Unreadable text is left to check_durations below, which keeps it to one finding.
        if (const auto d = read_duration(*s.poll_interval); d && d->seconds <= 9) {
            out.add("alloy.poll_interval",
                    "pollInterval must be 10s or more (Alloy's minimum poll_frequency)", "spec.pollInterval");
        }
    }
    check_durations(
        out, {{"pollInterval", &s.poll_interval}, {"heartbeat.interval", &heartbeat_interval(s.heartbeat)}});
}

void check_section(const RetentionSettings& s, Findings& out) {
    check_durations(out, {{"statusEvents", &s.status_events},
                          {"agentLogs", &s.agent_logs},
                          {"secretDeliveries", &s.secret_deliveries},
                          {"artifactsUnreferenced", &s.artifacts_unreferenced},
                          {"silentAgents", &s.silent_agents},
                          {"diagnostics", &s.diagnostics}});
    if (s.silent_agents) {
        // A day is 86400 seconds, so 86399 is the longest value reported: 23 hours (82800) is too
        // short, 24 hours passes. Unreadable text was already reported above.
        if (const auto d = read_duration(*s.silent_agents); d && d->seconds <= 86399) {
            out.add("settings.silent_agents",
                    "silentAgents " + cv::quoted(*s.silent_agents) + " is shorter than 1d",
                    "spec.silentAgents");
        }
    }
}

void check_section(const AlertingSettings& s, Findings& out) {
    // The views point into s.labels, which outlives the set.
    std::set<std::string_view> seen;
    for (const std::string& label : s.labels) {
        // insert reports false for a label already seen; the first repeat ends the loop, so
        // duplicates give one finding.
        if (!seen.insert(label).second) {
            out.add("settings.alerting", "labels must be distinct", "spec.labels");
            break;
        }
    }
    // The loop goes over pointers so that the five lists are not copied. Unlike the duplicate
    // check, it reports each bad entry.
    for (const auto* list :
         {&s.labels, &s.required_tags, &s.required_any_tags, &s.forbidden_tags, &s.forbidden_alert_labels}) {
        for (const std::string& entry : *list) {
            if (!is_label_name(entry))
                out.add("settings.alerting", cv::quoted(entry) + " is not a label name", "spec");
        }
    }
}

// These sections have no rules here, but std::visit needs a call that compiles for each
// alternative.
void check_section(const TestSettings&, Findings&) {}
void check_section(const UsageSettings&, Findings&) {}
void check_section(const AssistantSettings&, Findings&) {}

}  // namespace

// The section name becomes the first word of the codes, as in "vector.tap_seconds", while the
// paths are the same for all sections.
void check_tap(Findings& out, std::string_view section, const std::optional<Tap>& tap) {
    if (!tap) return;
    const std::string word(section);
    // Both ends are allowed: 1 and 300 pass, 0 and 301 are reported, and an absent limit is
    // skipped.
    if (tap->max_seconds && (*tap->max_seconds < 1 || *tap->max_seconds > 300)) {
        out.add(word + ".tap_seconds", "tap.maxSeconds must be 1 to 300", "spec.tap.maxSeconds");
    }
    if (tap->max_events && (*tap->max_events < 1 || *tap->max_events > 500)) {
        out.add(word + ".tap_events", "tap.maxEvents must be 1 to 500", "spec.tap.maxEvents");
    }
    for (const std::string& key : tap->redact) {
        if (key.empty()) {
            out.add(word + ".tap_redact", "tap.redact holds non-empty keys", "spec.tap.redact");
            break;
        }
    }
}

void check_settings_rules(const SettingsSpec& spec, Findings& out) {
    std::visit([&out](const auto& section) { check_section(section, out); }, spec);
}

}  // namespace cv::spec
