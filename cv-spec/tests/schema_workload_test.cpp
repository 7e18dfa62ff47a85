/*
 * Pins how a Workload is read from TOML or from a positional JSON array, and what it looks like
 * when written back. Refusals go through read_failure and are compared with the full message,
 * whose path leads down through nested tables and list indexes. Write-back cases go through
 * round_trip, which also reports whether the written JSON reads as an equal record. The messages
 * spell out the complete field list and count, so adding, renaming or moving a field in the schema
 * means updating the expectations here.
 */
#include "cv-spec/schema/schema_workload.hpp"

#include <gtest/gtest.h>

#include "cv-spec/tests/schema_test_util.hpp"

namespace cv::spec {
namespace {

using schema_testing::read_failure;
using schema_testing::round_trip;

// Holds the three required fields, so by itself it reads as a Workload with the rest at their
// defaults. It opens no table and ends in a newline, which lets appended text begin with a
// top-level key or with a header such as [[ports]].
constexpr std::string_view workload_head =
    "connector = \"c/ns\"\nagentKind = \"vector\"\nversion = \"1.0\"\n";

// Plain concatenation: top-level keys in the rest must come before its first [[table]] header, or
// TOML assigns them to that table.
std::string with_workload_head(std::string_view rest) {
    return std::string(workload_head) + std::string(rest);
}

TEST(SchemaWorkload, Refusals) {
    // Numbers fail in two ways. An integer outside the range is an invalid value: 70000 exceeds
    // the u16 limit of 65535, and -1 is below 0. A float is an invalid type even when it is whole,
    // as with 8080.0. Names must match exactly, so downwardApi is unknown beside downwardAPI, and
    // corvalith_agent is refused where corvalith-agent is listed. Unknown keys are reported ahead
    // of missing ones: the zzz row also lacks agentKind and version.
    const struct {
        std::string toml;
        // Paths use dots for fields and [n], counted from 0, for list elements. A missing field is
        // named at the table that lacks it, so an empty projected fails at volumes[0].projected
        // and not at its sources.
        const char* message;
    } cases[] = {
        {"", "missing field `connector`"},
        {"connector = \"c\"", "missing field `agentKind`"},
        {"connector = \"c\"\nagentKind = \"vector\"", "missing field `version`"},
        {"connector = \"c\"\nzzz = 1",
         "zzz: unknown field `zzz`, expected one of `connector`, `agentKind`, `version`, "
         "`image`, `replicas`, `labels`, `podAnnotations`, `ports`, `resources`, "
         "`persistence`, `volumes`, `maxUnavailable`, `nodeSelector`, `tolerations`, "
         "`priorityClassName`, `topologySpread`, `env`, `podMonitor`"},
        {"connector = \"c\"\nagentKind = \"corvalith_agent\"\nversion = \"1\"",
         "agentKind: unknown variant `corvalith_agent`, expected one of `telegraf`, `elastic-agent`, "
         "`corvalith-agent`, `vector`, `logstash`, `alloy`"},
        {with_workload_head("[[ports]]\nname = \"p\"\nport = 70000"),
         "ports[0].port: invalid value: integer `70000`, expected u16"},
        {with_workload_head("[[ports]]\nname = \"p\"\nport = -1"),
         "ports[0].port: invalid value: integer `-1`, expected u16"},
        {with_workload_head("[[ports]]\nname = \"p\"\nport = 8080.0"),
         "ports[0].port: invalid type: floating point `8080.0`, expected u16"},
        {with_workload_head("replicas = 1.0"), "replicas: invalid type: floating point `1.0`, expected u32"},
        {with_workload_head("persistence = {}"), "persistence: missing field `size`"},
        {with_workload_head("podMonitor = { port = 9090 }"),
         "podMonitor.port: invalid type: integer `9090`, expected a string"},
        {with_workload_head("[[volumes]]\nname = \"v\"\nmountPath = \"/m\"\nprojected = {}"),
         "volumes[0].projected: missing field `sources`"},
        {with_workload_head(
             "[[volumes]]\nname = \"v\"\nmountPath = \"/m\"\nprojected = { sources = [{ downwardAPI = "
             "{} }] }"),
         "volumes[0].projected.sources[0].downwardAPI: missing field `items`"},
        {with_workload_head(
             "[[volumes]]\nname = \"v\"\nmountPath = \"/m\"\nprojected = { sources = [{ downwardApi = "
             "{} }] }"),
         "volumes[0].projected.sources[0].downwardApi: unknown field `downwardApi`, expected one of "
         "`configMap`, "
         "`secret`, `downwardAPI`"},
        {with_workload_head(
             "[[volumes]]\nname = \"v\"\nmountPath = \"/m\"\n"
             "projected = { sources = [{ secret = { name = \"s\", items = [[\"a\", \"b\", \"c\"]] } }] }"),
         "volumes[0].projected.sources[0].secret.items[0]: invalid length 3, expected fewer elements in "
         "array"},
        {with_workload_head(
             "[[volumes]]\nname = \"v\"\nmountPath = \"/m\"\n"
             "projected = { sources = [{ secret = { name = \"s\", items = [{ name = \"a\" }] } }] }"),
         "volumes[0].projected.sources[0].secret.items[0].name: unknown field `name`, expected `key` or "
         "`path`"},
        {with_workload_head("[[env]]\nname = \"E\"\nvalueFrom = { fieldRef = [] }"),
         "env[0].valueFrom.fieldRef: invalid length 0, expected struct WorkloadFieldRef with 1 element"},
        {with_workload_head("[[env]]\nname = \"E\"\nvalueFrom = { fieldRef = { path = \"x\" } }"),
         "env[0].valueFrom.fieldRef.path: unknown field `path`, expected `fieldPath`"},
        {with_workload_head("[[volumes]]\nname = \"v\"\nmountPath = \"/m\"\nreadOnly = \"yes\""),
         "volumes[0].readOnly: invalid type: string \"yes\", expected a boolean"},
        {with_workload_head("labels = { a = 1 }"), "labels.a: invalid type: integer `1`, expected a string"},
        {with_workload_head("tolerations = \"x\""),
         "tolerations: invalid type: string \"x\", expected a sequence"},
        {with_workload_head("resources = 5"),
         "resources: invalid type: integer `5`, expected struct WorkloadResources"},
        {"spec = 1",
         "spec: unknown field `spec`, expected one of `connector`, `agentKind`, `version`, `image`, "
         "`replicas`, `labels`, `podAnnotations`, `ports`, `resources`, `persistence`, `volumes`, "
         "`maxUnavailable`, `nodeSelector`, `tolerations`, `priorityClassName`, `topologySpread`, `env`, "
         "`podMonitor`"},
    };
    for (const auto& c : cases) {
        // The loop carries on after a mismatch, so the trace names the text that caused it.
        SCOPED_TRACE(c.toml);
        EXPECT_EQ(read_failure<Workload>(c.toml), c.message);
    }
}

TEST(SchemaWorkload, ArrayForms) {
    using json = nlohmann::json;
    // Turns the outcome into a string so that success and refusal can both be checked with
    // EXPECT_EQ. It takes the JSON by value, so a caller's array is copied and can be used again
    // after the read.
    auto fails = [](json v) {
        try {
            (void)read_spec_part<Workload>(std::move(v));
        } catch (const SchemaReadError& e) {
            return e.rendered();
        }
        return std::string("(read fine)");
    };
    // Three elements are the shortest array accepted, as they cover connector, agentKind and
    // version. Every later field takes its default, which for replicas is 1.
    const Workload w = read_spec_part<Workload>(json::array({"c/ns", "vector", "1.2"}));
    EXPECT_EQ(w.replicas, 1u);
    EXPECT_EQ(w.agent_kind, core::AgentKind::Vector);
    // Here 2 is the position of the missing version, counted from 0. It equals the array's length
    // because the gap comes directly after the last element.
    EXPECT_EQ(fails(json::array({"c/ns", "vector"})),
              "invalid length 2, expected struct Workload with 18 elements");
    // Fills all 18 slots in field order. Null marks an absent single value such as image,
    // resources or podMonitor, while maps and lists are given as empty containers. A new field in
    // the schema needs an element here, or the push below no longer goes one past the end.
    json long_form = json::array({"c", "vector", "1", nullptr, 1u, json::object(), json::object(),
                                  json::array(), nullptr, nullptr, json::array(), nullptr, json::object(),
                                  json::array(), nullptr, json::array(), json::array(), nullptr});
    EXPECT_EQ(fails(long_form), "(read fine)");
    long_form.push_back("more");
    // Too many elements are reported with the actual length, 19, unlike a short array, where the
    // number is the position of the missing field.
    EXPECT_EQ(fails(long_form), "invalid length 19, expected fewer elements in array");
}

TEST(SchemaWorkload, WriteBack) {
    // Defaults are not treated alike when written. replicas, a volume's readOnly and maxSkew
    // appear even if the text omits them, with 1, true and 1. Empty top-level lists and maps are
    // dropped, as is an empty routes list in a port. An optional value that was set stays even
    // when it is zero, false or empty: maxUnavailable = 0, optional = false, emptyDir = {} and
    // valueFrom = {}. The sources and items lists stay when empty too, because the reader requires
    // them and would refuse the written form without them.
    const struct {
        std::string toml;
        // Object keys are sorted by nlohmann::json, so labels given as b, a are expected as a, b.
        // Lists keep their input order: ports p and q stay as they were given.
        const char* written;
    } cases[] = {
        {with_workload_head(""), R"({"agentKind":"vector","connector":"c/ns","replicas":1,"version":"1.0"})"},
        {with_workload_head(
             "replicas = 0\nmaxUnavailable = 0\nports = []\nvolumes = []\nenv = []\nlabels = {}"),
         R"({"agentKind":"vector","connector":"c/ns","maxUnavailable":0,"replicas":0,"version":"1.0"})"},
        {with_workload_head("labels = { b = \"1\", a = \"2\" }"),
         R"({"agentKind":"vector","connector":"c/ns","labels":{"a":"2","b":"1"},"replicas":1,"version":"1.0"})"},
        {with_workload_head("persistence = { size = \"1Gi\" }\npodMonitor = { port = \"metrics\" }"),
         R"({"agentKind":"vector","connector":"c/ns","persistence":{"size":"1Gi"},"podMonitor":{"port":"metrics"},"replicas":1,"version":"1.0"})"},
        {with_workload_head("[[volumes]]\nname = \"v\"\nmountPath = \"/m\"\nemptyDir = {}"),
         R"({"agentKind":"vector","connector":"c/ns","replicas":1,"version":"1.0","volumes":[{"emptyDir":{},"mountPath":"/m","name":"v","readOnly":true}]})"},
        {with_workload_head(
             "[[volumes]]\nname = \"v\"\nmountPath = \"/m\"\nreadOnly = false\nprojected = { sources = [] }"),
         R"({"agentKind":"vector","connector":"c/ns","replicas":1,"version":"1.0","volumes":[{"mountPath":"/m","name":"v","projected":{"sources":[]},"readOnly":false}]})"},
        {with_workload_head(
             "[[volumes]]\nname = \"v\"\nmountPath = \"/m\"\n"
             "projected = { sources = [{ configMap = { name = \"c\" }, downwardAPI = { items = [] } }] }"),
         R"({"agentKind":"vector","connector":"c/ns","replicas":1,"version":"1.0","volumes":[{"mountPath":"/m","name":"v","projected":{"sources":[{"configMap":{"name":"c"},"downwardAPI":{"items":[]}}]},"readOnly":true}]})"},
        {with_workload_head("resources = { limits = { memory = \"1Gi\", cpu = \"1\" } }"),
         R"({"agentKind":"vector","connector":"c/ns","replicas":1,"resources":{"limits":{"cpu":"1","memory":"1Gi"}},"version":"1.0"})"},
        {with_workload_head("[[env]]\nname = \"E\"\nvalueFrom = {}\n[[env]]\nname = \"F\"\n"
                            "valueFrom = { secretKeyRef = { name = \"s\", key = \"k\", optional = false } }"),
         R"({"agentKind":"vector","connector":"c/ns","env":[{"name":"E","valueFrom":{}},{"name":"F","valueFrom":{"secretKeyRef":{"key":"k","name":"s","optional":false}}}],"replicas":1,"version":"1.0"})"},
        {with_workload_head(
             "tolerations = [{ operator = \"Exists\" }]\ntopologySpread = [{ topologyKey = \"zone\" }]"),
         R"({"agentKind":"vector","connector":"c/ns","replicas":1,"tolerations":[{"operator":"Exists"}],"topologySpread":[{"maxSkew":1,"topologyKey":"zone"}],"version":"1.0"})"},
        {with_workload_head(
             "[[ports]]\nname = \"p\"\nport = 65535\nroutes = []\n[[ports]]\nname = \"q\"\nport = 0\n"
             "routes = [{}, { host = \"h\" }]"),
         R"({"agentKind":"vector","connector":"c/ns","ports":[{"name":"p","port":65535},{"name":"q","port":0,"routes":[{},{"host":"h"}]}],"replicas":1,"version":"1.0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        // Starts as false for each row and is set inside round_trip, so that call has to come
        // before the check on it.
        bool stable = false;
        EXPECT_EQ(round_trip<Workload>(c.toml, &stable), c.written);
        // Covers what the text cannot show: a field left out of the JSON must come back with the
        // value it had, as with an empty labels map.
        EXPECT_TRUE(stable);
    }
}

}  // namespace
}  // namespace cv::spec
