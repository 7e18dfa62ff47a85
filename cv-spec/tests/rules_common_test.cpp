/*
 * Checks the helpers that rules of several document kinds share: instance keys, environment names
 * and parameter values, the telemetry interval, and the forms of names, quantities and cookie
 * values. They are called directly with C++ values, so no TOML is read here. Some helpers return
 * an optional message or a bool, while others add to a Findings object that the test creates with
 * a file name. Exact messages are compared where users see them, and plain true or false where
 * only the form matters.
 */
#include "cv-spec/rules/rules_common.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::spec {
namespace {

using core::AgentKind;
using json = nlohmann::json;

// The section is checked before the rest of the key, so "input.cpu" and the empty key get the
// section message while "inputs" alone gets the shape message. A kind with no sections refuses any
// key, with an empty list after "one of". Component ids need at least three parts and a label that
// starts with a letter or underscore: "prometheus.scrape" has two parts, and "1x" starts with a
// digit.
TEST(RawSections, InstanceKeysPerAgentKind) {
    const std::string telegraf_sections = "inputs, outputs, processors, aggregators, secretstores, settings";
    const struct {
        AgentKind kind;
        std::string key;
        std::string expected;  // "" passes
    } cases[] = {
        {AgentKind::Telegraf, "inputs.cpu", ""},
        {AgentKind::Telegraf, "outputs.influxdb_v2.main-eu", ""},
        {AgentKind::Telegraf, "inputs", "instance key \"inputs\" must be <section>.<plugin>[.<name>]"},
        {AgentKind::Telegraf, "inputs.cpu.a.b",
         "instance key \"inputs.cpu.a.b\" must be <section>.<plugin>[.<name>]"},
        {AgentKind::Telegraf, "inputs.Cpu",
         "instance key \"inputs.Cpu\" must be <section>.<plugin>[.<name>]"},
        {AgentKind::Telegraf, "input.cpu",
         "instance key \"input.cpu\": section must be one of " + telegraf_sections},
        {AgentKind::Telegraf, "settings.agent", ""},
        {AgentKind::Telegraf, "settings.agent.flush_interval", ""},
        {AgentKind::Telegraf, "settings.global",
         "instance key \"settings.global\": settings keys are settings.agent[.<part>]"},
        {AgentKind::Telegraf, "settings.agent.",
         "instance key \"settings.agent.\": settings keys are settings.agent[.<part>]"},
        {AgentKind::ElasticAgent, "inputs.system-metrics", ""},
        {AgentKind::ElasticAgent, "inputs.a.b",
         "instance key \"inputs.a.b\": elastic-agent inputs are inputs.<id>"},
        {AgentKind::ElasticAgent, "inputs.",
         "instance key \"inputs.\": elastic-agent inputs are inputs.<id>"},
        {AgentKind::ElasticAgent, "outputs.x",
         "instance key \"outputs.x\": section must be one of inputs, settings"},
        {AgentKind::ElasticAgent, "settings.x",
         "instance key \"settings.x\": settings keys are settings.agent[.<part>]"},
        {AgentKind::Vector, "sources.k8s_logs", ""},
        {AgentKind::Vector, "settings.global", ""},
        {AgentKind::Vector, "sinks.out.name_2", ""},
        {AgentKind::Vector, "settings.agent",
         "instance key \"settings.agent\": settings keys are settings.global[.<part>]"},
        {AgentKind::Logstash, "filter.grok", ""},
        {AgentKind::Logstash, "settings.x",
         "instance key \"settings.x\": section must be one of input, filter, output"},
        {AgentKind::Alloy, "prometheus.scrape.default", ""},
        {AgentKind::Alloy, "loki.source.file._x1", ""},
        {AgentKind::Alloy, "prometheus.scrape",
         "instance key \"prometheus.scrape\": alloy keys are component ids, <namespace>.<type>.<label> with "
         "a label of "
         "[a-z_][a-z0-9_]*"},
        {AgentKind::Alloy, "prometheus.scrape.1x",
         "instance key \"prometheus.scrape.1x\": alloy keys are component ids, <namespace>.<type>.<label> "
         "with a label "
         "of [a-z_][a-z0-9_]*"},
        {AgentKind::Alloy, "prometheus.Scrape.x",
         "instance key \"prometheus.Scrape.x\": alloy keys are component ids, <namespace>.<type>.<label> "
         "with a label "
         "of [a-z_][a-z0-9_]*"},
        {AgentKind::CorvalithAgent, "inputs.cpu", "instance key \"inputs.cpu\": section must be one of "},
        {AgentKind::Telegraf, "", "instance key \"\": section must be one of " + telegraf_sections},
        {AgentKind::Telegraf, "inputs.\u00e9",
         "instance key \"inputs.\u00e9\" must be <section>.<plugin>[.<name>]"},
    };
    // No message means the key is accepted, which value_or turns into the empty string that the
    // table uses for a pass.
    for (const auto& c : cases)
        EXPECT_EQ(check_raw_sections(c.kind, c.key).value_or(""), c.expected) << c.key;
}

// Flattens each finding to code|path|message so that a whole list can be compared at once; "-"
// marks a finding without a key path.
std::vector<std::string> lines(const Findings& f) {
    std::vector<std::string> out;
    for (const auto& d : f.items()) out.push_back(d.code + "|" + d.path.value_or("-") + "|" + d.message);
    return out;
}

TEST(RulesCommon, EnvironmentValues) {
    Findings f{"monitors/m.toml"};
    // The map iterates in key order, so the letter prefixes fix the order of the findings. Lists
    // may mix scalar types or be empty, but a list or table inside a list is refused, and the path
    // then names the parameter and not the element.
    const std::map<std::string, json> params = {
        {"a_int", 1},
        {"b_text", "x"},
        {"c_bool", true},
        {"d_float", 1.5},
        {"e_mixed", json::array({1, "a", false})},
        {"f_empty", json::array()},
        {"g_table", json::object({{"k", 1}})},
        {"h_nested", json::array({json::array({1})})},
        {"i_table_in_list", json::array({json::object()})},
    };
    // The first argument becomes the prefix of the codes, here monitor.environment and
    // monitor.params. The environment name is reported before the parameters.
    check_environment_values("monitor", std::string("Prod"), params, f);
    EXPECT_EQ(lines(f),
              (std::vector<std::string>{
                  "monitor.environment|spec.environment|\"Prod\" is not an environment name",
                  "monitor.params|spec.params.g_table|params.g_table: a value is a string, number, boolean "
                  "or list of them",
                  "monitor.params|spec.params.h_nested|params.h_nested: a value is a string, number, "
                  "boolean or list of them",
                  "monitor.params|spec.params.i_table_in_list|params.i_table_in_list: a value is a string, "
                  "number, boolean or list of them",
              }));
    for (const auto& d : f.items()) EXPECT_EQ(d.file, "monitors/m.toml");

    for (const auto* env : {"prod-eu"}) {
        Findings ok{"suites/s.toml"};
        check_environment_values("suite", std::string(env), {}, ok);
        EXPECT_TRUE(ok.empty());
    }
    for (const auto* env : {"prod_eu", ""}) {
        Findings bad{"suites/s.toml"};
        check_environment_values("suite", std::string(env), {}, bad);
        // ASSERT stops the test here, because the next line would index an empty list if nothing
        // was found.
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(bad.items()[0].code, "suite.environment");
    }
    // An absent environment is fine, unlike the empty string above, which is refused as a name.
    Findings none{"suites/s.toml"};
    check_environment_values("suite", std::nullopt, {}, none);
    EXPECT_TRUE(none.empty());
}

TEST(RulesCommon, TelemetryInterval) {
    // Both ends are allowed and the unit is free as long as the total is whole seconds: 300s
    // equals 5m, and 30000ms is 30 seconds.
    for (const auto* ok : {"15s", "1m", "5m", "300s", "30000ms"}) {
        Findings f{"settings/s.toml"};
        check_telemetry_interval(f, std::string(ok));
        EXPECT_TRUE(f.empty()) << ok;
    }
    // "15s500ms" lies within the range and fails only because it is not whole seconds, while "14s"
    // and "5m1s", which is 301 seconds, are whole but out of range.
    for (const auto* bad : {"14s", "301s", "5m1s", "1500ms", "15s500ms", "0", "soon"}) {
        Findings f{"settings/s.toml"};
        check_telemetry_interval(f, std::string(bad));
        ASSERT_EQ(f.size(), 1u) << bad;
        EXPECT_EQ(lines(f)[0],
                  "settings.telemetry_interval|spec.telemetry.interval|telemetry.interval must be whole "
                  "seconds from 15s to 5m");
    }
    Findings absent{"settings/s.toml"};
    check_telemetry_interval(absent, std::nullopt);
    EXPECT_TRUE(absent.empty());
}

TEST(RulesCommon, ValueForms) {
    const std::string label63(63, 'a');
    // Builds the longest DNS name allowed. Labels of 63 grow the text to 63, 127, 191 and 255
    // characters, and cutting it to 253 leaves labels of 63, 63, 63 and 61. Adding one "a" then
    // makes a last label of 62, still valid, so the check below fails on the total length alone.
    std::string name253;
    while (name253.size() < 253) name253 += name253.empty() ? label63 : "." + label63;
    name253.resize(253);
    if (name253.back() == '.') name253.back() = 'a';
    EXPECT_TRUE(is_dns_name(name253));
    EXPECT_FALSE(is_dns_name(name253 + "a"));
    EXPECT_TRUE(is_dns_label(label63, 63));
    EXPECT_FALSE(is_dns_label(label63 + "a", 63));
    EXPECT_FALSE(is_dns_label("-a", 63));
    EXPECT_FALSE(is_dns_label("a-", 63));
    EXPECT_FALSE(is_dns_name("a..b"));
    EXPECT_FALSE(is_dns_name(".a"));
    EXPECT_FALSE(is_dns_name("a."));

    // A quantity is an unsigned decimal with an optional exponent and suffix, and both may occur
    // together, as in "1E-2Ki". Forms that common number parsers accept, such as "inf", "nan",
    // "0x10" and a leading space, are refused below.
    for (const auto* q : {"500m", "1Gi", "2", "1.5", "1e3", "0", ".5", "1E-2Ki"})
        EXPECT_TRUE(is_quantity(q)) << q;
    for (const auto* q :
         {"Gi", "1GB", "-1", "1 Gi", "1e", "1Ki2", "", "inf", "nan", "0x10", " 1", "+", "1e+"})
        EXPECT_FALSE(is_quantity(q)) << q;

    // Dots are free within an object key, even doubled or leading, but the names "." and ".." are
    // refused, as they mean directories in a path.
    for (const auto* k : {"app.conf", ".hidden", "a..b", "A_b-1"}) EXPECT_TRUE(is_object_key(k)) << k;
    for (const auto* k : {".", "..", "a/b", "", "caf\u00e9"}) EXPECT_FALSE(is_object_key(k)) << k;

    EXPECT_TRUE(is_cookie_value(""));
    EXPECT_TRUE(is_cookie_value("a=b!#"));
    for (const auto* v : {"a b", "a\"b", "a,b", "a;b", "a\\b", "\u00e9"})
        EXPECT_FALSE(is_cookie_value(v)) << v;
    // The limit on a cookie value is 4096 characters, inclusive.
    EXPECT_TRUE(is_cookie_value(std::string(4096, 'x')));
    EXPECT_FALSE(is_cookie_value(std::string(4097, 'x')));
}

}  // namespace
}  // namespace cv::spec
