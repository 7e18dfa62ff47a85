/*
 * Runs the settings rules for one section at a time, since the section word decides what is
 * checked: a pollInterval of 5s passes under logstash but is too short under alloy. Each test
 * hands a section and a body to one helper, which reads the body, runs the rules and returns the
 * findings as rows. The rows are compared in order, so the tables also fix the sequence in which
 * fields are reported.
 */
#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

// Nothing is put in front of the body, so an empty body reaches the rules as an empty section, as
// the tests, usage and assistant cases need.
std::vector<Row> settings_rows(std::string_view section, std::string_view body) {
    return rules_testing::check_rows<SettingsSpec>("Settings", body, check_settings_rules, section);
}

TEST(SettingsRules, TapLimitsCarryTheSectionWord) {
    struct Case {
        std::string section;
        std::string body;
        std::vector<Row> want;
    };
    // Both limits are tried on each side: 1 and 300 seconds and 1 and 500 events pass, while 0,
    // 301 and 501 fail. The finding's code starts with the section word but its path does not. The
    // logstash list holds two empty keys and still gives one redact row, so that rule reports per
    // list and not per key.
    const Case cases[] = {
        {"telegraf", "tap = { maxSeconds = 1, maxEvents = 500 }", {}},
        {"telegraf", "tap = { maxSeconds = 300, maxEvents = 1 }", {}},
        {"telegraf",
         "tap = { maxSeconds = 0 }",
         {{"telegraf.tap_seconds", "spec.tap.maxSeconds", "tap.maxSeconds must be 1 to 300"}}},
        {"vector",
         "tap = { maxSeconds = 301, maxEvents = 501 }",
         {{"vector.tap_seconds", "spec.tap.maxSeconds", "tap.maxSeconds must be 1 to 300"},
          {"vector.tap_events", "spec.tap.maxEvents", "tap.maxEvents must be 1 to 500"}}},
        {"logstash",
         "tap = { maxEvents = 0, redact = [\"a\", \"\", \"b\", \"\"] }",
         {{"logstash.tap_events", "spec.tap.maxEvents", "tap.maxEvents must be 1 to 500"},
          {"logstash.tap_redact", "spec.tap.redact", "tap.redact holds non-empty keys"}}},
        {"alloy",
         "tap = { redact = [\"\"] }",
         {{"alloy.tap_redact", "spec.tap.redact", "tap.redact holds non-empty keys"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings_rows(c.section, c.body), c.want) << c.section << ": " << c.body;
}

TEST(SettingsRules, DurationsMinimumsAndTelemetry) {
    // One row covers two causes. 1500ms is not whole seconds, while 301s is whole but one second
    // over 5m. 30000ms passes because it equals 30s, whatever unit it is written in.
    const Row telemetry{"settings.telemetry_interval", "spec.telemetry.interval",
                        "telemetry.interval must be whole seconds from 15s to 5m"};
    // The minimum applies to text that parses, so "often" gives the duration finding alone. 9.5s
    // must fail, which it would not if the value were rounded up to 10s first.
    const Row alloy_poll{"alloy.poll_interval", "spec.pollInterval",
                         "pollInterval must be 10s or more (Alloy's minimum poll_frequency)"};
    struct Case {
        std::string section;
        std::string body;
        std::vector<Row> want;
    };
    // Under retention, 23h59m59.9s lies a tenth of a second below one day and must still be
    // refused, so the comparison has to keep fractions. The last retention case lists diagnostics
    // before silentAgents but expects the rows the other way round: the order comes from the
    // rules, not from the body.
    const Case cases[] = {
        {"telegraf", "telemetry = { interval = \"30000ms\" }\nwatchInterval = \"5s\"\nheartbeat = {}", {}},
        {"telegraf",
         "telemetry = { interval = \"1500ms\" }\nwatchInterval = \"x\"\nheartbeat = { interval = \"y\" }",
         {telemetry,
          {"spec.invalid_duration", "spec.watchInterval", "invalid duration \"x\""},
          {"spec.invalid_duration", "spec.heartbeat.interval", "invalid duration \"y\""}}},
        {"vector",
         "telemetry = { interval = \"301s\" }\npollInterval = \"1x\"",
         {telemetry, {"spec.invalid_duration", "spec.pollInterval", "invalid duration \"1x\""}}},
        {"logstash",
         "pollInterval = \"5s\"\nheartbeat = { interval = \"bad\" }",
         {{"spec.invalid_duration", "spec.heartbeat.interval", "invalid duration \"bad\""}}},
        {"alloy", "pollInterval = \"10s\"", {}},
        {"alloy", "pollInterval = \"5s\"", {alloy_poll}},
        {"alloy", "pollInterval = \"9.5s\"", {alloy_poll}},
        {"alloy",
         "pollInterval = \"often\"",
         {{"spec.invalid_duration", "spec.pollInterval", "invalid duration \"often\""}}},
        {"elastic-agent", "pollTimeout = \"1m\"\nupgradeSourceUri = \"https://\"", {}},
        {"elastic-agent",
         "pollTimeout = \"-\"\nupgradeSourceUri = \"http://artifacts\"",
         {{"spec.invalid_duration", "spec.pollTimeout", "invalid duration \"-\""},
          {"settings.upgrade_source", "spec.upgradeSourceUri",
           "upgradeSourceUri \"http://artifacts\" is not an https:// URL"}}},
        {"retention", "silentAgents = \"1d\"\nstatusEvents = \"30d\"", {}},
        {"retention",
         "silentAgents = \"12h\"",
         {{"settings.silent_agents", "spec.silentAgents", "silentAgents \"12h\" is shorter than 1d"}}},
        {"retention",
         "silentAgents = \"23h59m59.9s\"",
         {{"settings.silent_agents", "spec.silentAgents",
           "silentAgents \"23h59m59.9s\" is shorter than 1d"}}},
        {"retention",
         "agentLogs = \"a\"\ndiagnostics = \"b\"\nsilentAgents = \"c\"",
         {{"spec.invalid_duration", "spec.agentLogs", "invalid duration \"a\""},
          {"spec.invalid_duration", "spec.silentAgents", "invalid duration \"c\""},
          {"spec.invalid_duration", "spec.diagnostics", "invalid duration \"b\""}}},
        {"tests", "", {}},
        {"usage", "", {}},
        {"assistant", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings_rows(c.section, c.body), c.want) << c.section << ": " << c.body;
}

TEST(SettingsRules, AlertingLabels) {
    // A single leading underscore is accepted, even as the whole name; the next case shows that
    // two are not.
    EXPECT_EQ(settings_rows("alerting", "labels = [\"team\", \"_x\", \"_\"]"), std::vector<Row>{});
    const auto got = settings_rows("alerting", R"(labels = ["team", "team", "__name", "team"]
requiredTags = ["1x"]
requiredAnyTags = [""]
forbiddenTags = ["ok"]
forbiddenAlertLabels = ["a-b"])");
    // "team" appears three times but gives one row, and that row points at spec.labels. Bad names
    // point at spec, whichever list they came from, so the quoted name is what tells them apart.
    const std::vector<Row> want = {
        {"settings.alerting", "spec.labels", "labels must be distinct"},
        {"settings.alerting", "spec", "\"__name\" is not a label name"},
        {"settings.alerting", "spec", "\"1x\" is not a label name"},
        {"settings.alerting", "spec", "\"\" is not a label name"},
        {"settings.alerting", "spec", "\"a-b\" is not a label name"},
    };
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace cv::spec
