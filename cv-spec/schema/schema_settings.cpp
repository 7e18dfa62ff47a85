// Field tables of the Settings sections, agent heartbeat, telemetry and tap records and layer
// defaults, and the choice of the section by the document's name.
#include "cv-spec/schema/schema_settings.hpp"

#include "cv-core/text.hpp"
#include "cv-spec/schema/schema_engine.hpp"

namespace cv::spec::schema {

// The strings stand in the order of the enumerators: PublicPreview has the value 1 and
// "public-preview" is at index 1. The compiler does not compare the two lists, so reorder or
// extend them together. An array longer than its initialiser is filled up with empty views.
template <>
struct Schema<StabilityLevel> {
    static constexpr std::string_view name = "StabilityLevel";
    static constexpr std::array<std::string_view, 3> names = {"experimental", "public-preview",
                                                              "generally-available"};
};
// An absent `hostTag` is an empty optional in TelegrafSettings, so it stays distinct from
// "lowercase", whose enumerator has the value 0.
template <>
struct Schema<HostTag> {
    static constexpr std::string_view name = "HostTag";
    static constexpr std::array<std::string_view, 3> names = {"lowercase", "inventory", "agent"};
};

// A tap table that sets only `maxSeconds` is present but holds enabled = false, the initialiser.
// Both limits are optionals, so an absent limit differs from a given 0.
template <>
struct Schema<Tap> {
    static constexpr std::string_view name = "Tap";
    static constexpr auto fields =
        std::make_tuple(always<&Tap::enabled>("enabled"), opt<&Tap::max_seconds>("maxSeconds"),
                        opt<&Tap::max_events>("maxEvents"), opt<&Tap::redact>("redact"));
};

// The initialiser of `enabled` is true here, the reverse of Tap: an empty telemetry table yields
// enabled = true, while no table at all leaves the owner's optional empty.
template <>
struct Schema<AgentTelemetry> {
    static constexpr std::string_view name = "AgentTelemetry";
    static constexpr auto fields = std::make_tuple(always<&AgentTelemetry::enabled>("enabled"),
                                                   opt<&AgentTelemetry::interval>("interval"),
                                                   opt<&AgentTelemetry::selector>("selector"));
};

// Shared by the Telegraf, Vector and Alloy sections, so a key added or renamed here changes all
// three. The interval is held as text, and its member type says nothing about the format.
template <>
struct Schema<Heartbeat> {
    static constexpr std::string_view name = "Heartbeat";
    static constexpr auto fields =
        std::make_tuple(opt<&Heartbeat::interval>("interval"), opt<&Heartbeat::log_level>("logLevel"),
                        opt<&Heartbeat::log_limit>("logLimit"));
};

template <>
struct Schema<HeartbeatStatus> {
    static constexpr std::string_view name = "HeartbeatStatus";
    static constexpr auto fields =
        std::make_tuple(opt<&HeartbeatStatus::fail>("fail"), opt<&HeartbeatStatus::warn>("warn"));
};

// Kept apart from Heartbeat because the keys differ: this one has `caFile` and neither `logLevel`
// nor `logLimit`.
template <>
struct Schema<LogstashHeartbeat> {
    static constexpr std::string_view name = "LogstashHeartbeat";
    static constexpr auto fields = std::make_tuple(opt<&LogstashHeartbeat::interval>("interval"),
                                                   opt<&LogstashHeartbeat::ca_file>("caFile"));
};

// The nested records are optionals, so a missing `heartbeat` and an empty one remain
// distinguishable. `projectedLabels` is a plain vector, where a missing key and an empty list both
// end as no elements.
template <>
struct Schema<TelegrafSettings> {
    static constexpr std::string_view name = "TelegrafSettings";
    static constexpr auto fields = std::make_tuple(
        opt<&TelegrafSettings::watch_interval>("watchInterval"),
        opt<&TelegrafSettings::heartbeat>("heartbeat"), opt<&TelegrafSettings::status>("status"),
        opt<&TelegrafSettings::telemetry>("telemetry"),
        opt<&TelegrafSettings::projected_labels>("projectedLabels"),
        opt<&TelegrafSettings::host_tag>("hostTag"), opt<&TelegrafSettings::tap>("tap"));
};

template <>
struct Schema<ElasticSettings> {
    static constexpr std::string_view name = "ElasticSettings";
    static constexpr auto fields =
        std::make_tuple(opt<&ElasticSettings::poll_timeout>("pollTimeout"),
                        opt<&ElasticSettings::projected_labels>("projectedLabels"),
                        opt<&ElasticSettings::upgrade_source_uri>("upgradeSourceUri"));
};

template <>
struct Schema<VectorSettings> {
    static constexpr std::string_view name = "VectorSettings";
    static constexpr auto fields = std::make_tuple(
        opt<&VectorSettings::poll_interval>("pollInterval"), opt<&VectorSettings::heartbeat>("heartbeat"),
        opt<&VectorSettings::projected_labels>("projectedLabels"),
        opt<&VectorSettings::telemetry>("telemetry"), opt<&VectorSettings::tap>("tap"));
};

template <>
struct Schema<LogstashSettings> {
    static constexpr std::string_view name = "LogstashSettings";
    static constexpr auto fields = std::make_tuple(
        opt<&LogstashSettings::poll_interval>("pollInterval"), opt<&LogstashSettings::heartbeat>("heartbeat"),
        opt<&LogstashSettings::projected_labels>("projectedLabels"), opt<&LogstashSettings::tap>("tap"));
};

// `communityComponents` is a plain bool, so absence reads as false and cannot be told from an
// explicit false. `stabilityLevel` is an optional and does keep that difference.
template <>
struct Schema<AlloySettings> {
    static constexpr std::string_view name = "AlloySettings";
    static constexpr auto fields = std::make_tuple(
        opt<&AlloySettings::poll_interval>("pollInterval"),
        opt<&AlloySettings::stability_level>("stabilityLevel"),
        opt<&AlloySettings::community_components>("communityComponents"),
        opt<&AlloySettings::heartbeat>("heartbeat"), opt<&AlloySettings::projected_labels>("projectedLabels"),
        opt<&AlloySettings::tap>("tap"));
};

// The three run counts have no default number: an absent one stays empty, which is not the same as
// 0, and code that uses the record has to handle that case.
template <>
struct Schema<TestSettings> {
    static constexpr std::string_view name = "TestSettings";
    static constexpr auto fields = std::make_tuple(opt<&TestSettings::metric_labels>("metricLabels"),
                                                   opt<&TestSettings::failed_runs_kept>("failedRunsKept"),
                                                   opt<&TestSettings::passed_runs_kept>("passedRunsKept"),
                                                   opt<&TestSettings::suite_runs_kept>("suiteRunsKept"));
};

template <>
struct Schema<UsageSettings> {
    static constexpr std::string_view name = "UsageSettings";
    static constexpr auto fields = std::make_tuple(opt<&UsageSettings::metric_labels>("metricLabels"));
};

// Each of the six values is independent text in an optional. Leaving out `agentLogs`, for
// instance, yields an empty optional and not a fallback period.
template <>
struct Schema<RetentionSettings> {
    static constexpr std::string_view name = "RetentionSettings";
    static constexpr auto fields =
        std::make_tuple(opt<&RetentionSettings::status_events>("statusEvents"),
                        opt<&RetentionSettings::agent_logs>("agentLogs"),
                        opt<&RetentionSettings::secret_deliveries>("secretDeliveries"),
                        opt<&RetentionSettings::artifacts_unreferenced>("artifactsUnreferenced"),
                        opt<&RetentionSettings::silent_agents>("silentAgents"),
                        opt<&RetentionSettings::diagnostics>("diagnostics"));
};

template <>
struct Schema<AssistantSettings> {
    static constexpr std::string_view name = "AssistantSettings";
    static constexpr auto fields = std::make_tuple(opt<&AssistantSettings::default_model>("defaultModel"),
                                                   opt<&AssistantSettings::prompt_addendum>("promptAddendum"),
                                                   opt<&AssistantSettings::mcp>("mcp"));
};

// All five members are vectors, so a record cannot show whether a key was left out or given as an
// empty list.
template <>
struct Schema<AlertingSettings> {
    static constexpr std::string_view name = "AlertingSettings";
    static constexpr auto fields = std::make_tuple(
        opt<&AlertingSettings::labels>("labels"), opt<&AlertingSettings::required_tags>("requiredTags"),
        opt<&AlertingSettings::required_any_tags>("requiredAnyTags"),
        opt<&AlertingSettings::forbidden_tags>("forbiddenTags"),
        opt<&AlertingSettings::forbidden_alert_labels>("forbiddenAlertLabels"));
};

// Not an alternative of SettingsSpec: this record belongs to a Layer. Its two keys are spelled
// like the `tags` and `alertLabels` of a template use, so keep the spellings in step.
template <>
struct Schema<UseDefaults> {
    static constexpr std::string_view name = "UseDefaults";
    static constexpr auto fields =
        std::make_tuple(opt<&UseDefaults::tags>("tags"), opt<&UseDefaults::alert_labels>("alertLabels"));
};

}  // namespace cv::spec::schema

namespace cv::spec {

namespace {

// The position is the link between a name and its type: "vector" at index 2 selects
// VectorSettings, alternative 2 of SettingsSpec. The array takes its size from the variant, so a
// surplus name does not compile, but a missing one leaves an empty view at the end, which would
// match an empty document name.
constexpr std::array<std::string_view, std::variant_size_v<SettingsSpec>> section_names = {
    "telegraf", "elastic-agent", "vector",    "logstash",  "alloy",
    "tests",    "usage",         "retention", "assistant", "alerting"};

template <std::size_t... I>
SettingsSpec read_section(std::size_t index, const nlohmann::json& spec, std::index_sequence<I...>) {
    // Starts as a default TelegrafSettings, the first alternative. An index beyond the variant
    // would return that unchanged, so callers must pass one below its size.
    SettingsSpec out;
    ((index == I ? (out = parse_spec_value<std::variant_alternative_t<I, SettingsSpec>>(spec), 0) : 0), ...);
    return out;
}

}  // namespace

// The document's name alone decides the type; the content of `spec` plays no part in the choice. A
// failure while reading the chosen section passes through to the caller.
SettingsSpec parse_settings_spec(std::string_view name, const nlohmann::json& spec) {
    for (std::size_t i = 0; i < section_names.size(); ++i) {
        // The comparison is exact, so "Telegraf" or "elastic_agent" matches nothing and ends in
        // the error below.
        if (section_names[i] == name) {
            return read_section(i, spec, std::make_index_sequence<std::variant_size_v<SettingsSpec>>{});
        }
    }
    // Built from the same array as the lookup, so a new section shows up in the message without
    // another edit.
    std::string list;
    for (const std::string_view n : section_names) {
        if (!list.empty()) list += ", ";
        list += n;
    }
    throw Error("unknown Settings object " + cv::quoted(name) + "; expected one of " + list);
}

// The visitor receives only the active alternative, not a section name such as "telegraf". A
// caller that wants to read the result back must keep the document's name beside it.
nlohmann::json settings_spec_to_json(const SettingsSpec& spec) {
    return std::visit([](const auto& section) { return write_spec_part(section); }, spec);
}

// The entries come after the tables because an explicit specialisation must be declared before the
// first use that would instantiate it. Nested records such as Tap and Heartbeat have no entry of
// their own here.
CV_SPEC_SCHEMA_ENTRY(TelegrafSettings);
CV_SPEC_SCHEMA_ENTRY(ElasticSettings);
CV_SPEC_SCHEMA_ENTRY(VectorSettings);
CV_SPEC_SCHEMA_ENTRY(LogstashSettings);
CV_SPEC_SCHEMA_ENTRY(AlloySettings);
CV_SPEC_SCHEMA_ENTRY(TestSettings);
CV_SPEC_SCHEMA_ENTRY(UsageSettings);
CV_SPEC_SCHEMA_ENTRY(RetentionSettings);
CV_SPEC_SCHEMA_ENTRY(AssistantSettings);
CV_SPEC_SCHEMA_ENTRY(AlertingSettings);
CV_SPEC_SCHEMA_ENTRY(UseDefaults);

}  // namespace cv::spec
