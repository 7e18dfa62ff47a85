/*
 * Pins the findings check_workload gives for a Workload's name and spec, from identity fields and
 * labels to ports, env and resources. Most tests append TOML to a minimal valid body, run it
 * through workload_rows and compare the full ordered list of rows. That order is the rule
 * function's own. The last test instead sends a whole document through check_spec_file, which
 * returns either a checked file or a list of diagnostics in sorted order.
 */
#include "cv-spec/rules/check.hpp"
#include "cv-spec/schema/kinds.hpp"
#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

// Extra text is joined to this body with no separator, so the body has to end its last line and
// must not set a key that a test adds, since TOML refuses a repeated key.
constexpr std::string_view kBase = rules_testing::kBaseWorkload;

// check_workload needs the name beside the spec, but the check callback receives just the spec and
// the findings, so the lambda carries the name. The same name goes to check_rows, which keeps the
// document and the rule in agreement.
std::vector<Row> workload_rows(std::string_view extra, std::string_view name = "logs",
                               std::string_view base = kBase) {
    return rules_testing::check_rows<Workload>(
        "Workload", std::string(base) + std::string(extra),
        [name](const Workload& w, Findings& out) { check_workload(name, w, out); }, name);
}

// Builds a body from scratch for cases that vary connector or version, because appending to kBase
// would set those keys twice.
std::string identity(std::string_view connector, std::string_view version, std::string_view extra = "") {
    return "connector = \"" + std::string(connector) + "\"\nagentKind = \"vector\"\nversion = \"" +
           std::string(version) + "\"\n" + std::string(extra);
}

TEST(WorkloadRules, NameConnectorKindVersionImageReplicas) {
    const Row name{"workload.name", "metadata.name",
                   "a Workload's name is a DNS label of at most 52 characters"};
    const auto connector = [](std::string_view c) {
        return Row{"workload.connector", "spec.connector",
                   "connector \"" + std::string(c) + "\" is not <cluster>/<namespace>"};
    };
    const auto version = [](std::string_view v) {
        return Row{"workload.version", "spec.version",
                   "version " + cv::quoted(v) + " is not a Vector version"};
    };
    const Row image{"workload.image", "spec.image", "image is a repository without tag or digest"};
    // The longest accepted name; the second case adds one letter, making 53, and must fail.
    const std::string name52(52, 'a');
    // Each label keeps to the 63 characters DNS allows, but the total is 63 + 1 + 63 + 1 + 63 + 1
    // + 62 = 254, one over the 253 of a DNS name. So it is the total length that fails here.
    const std::string cluster254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(62, 'd');
    struct Case {
        std::string name;
        std::string body;
        std::vector<Row> want;
    };
    // The connector cases also vary the version: 0.40, 1 and v0.40.0 add no row, so short forms
    // and a leading v are accepted, while "latest" and a trailing space are not. In an image any
    // of these colons counts, even the one before a registry port in registry:5000/vector.
    // Replicas may be 100 but not 101.
    const Case cases[] = {
        {name52, std::string(kBase) + "image = \"timberio/vector\"\nreplicas = 100", {}},
        {name52 + "a", std::string(kBase), {name}},
        {"-logs", std::string(kBase), {name}},
        {"Logs", std::string(kBase), {name}},
        {"w", identity("c1", "0.40"), {connector("c1")}},
        {"w", identity("/ns", "1"), {connector("/ns")}},
        {"w", identity("c1/", "v0.40.0"), {connector("c1/")}},
        {"w", identity("c1/ns/x", "0.40.0"), {connector("c1/ns/x")}},
        {"w", identity("C1/ns", "0.40.0"), {connector("C1/ns")}},
        {"w", identity("c1..x/ns", "0.40.0"), {connector("c1..x/ns")}},
        {"w", identity(cluster254 + "/ns", "0.40.0"), {connector(cluster254 + "/ns")}},
        {"w", identity("c1/ns", "latest"), {version("latest")}},
        {"w", identity("c1/ns", "0.40.0 "), {version("0.40.0 ")}},
        {"w",
         "connector = \"c1/ns\"\nagentKind = \"alloy\"\nversion = \"1\"",
         {{"workload.agent_kind", "spec.agentKind", "Workloads run Vector"}}},
        {"w", std::string(kBase) + "image = \"timberio/vector:0.40.0\"", {image}},
        {"w", std::string(kBase) + "image = \"timberio/vector@sha256:ab\"", {image}},
        {"w", std::string(kBase) + "image = \"\"", {image}},
        {"w", std::string(kBase) + "image = \"registry:5000/vector\"", {image}},
        {"w",
         std::string(kBase) + "replicas = 101",
         {{"workload.replicas", "spec.replicas", "replicas is at most 100"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(workload_rows("", c.name, c.body), c.want) << c.name << "\n" << c.body;
}

TEST(WorkloadRules, LabelsAndAnnotations) {
    const auto got = workload_rows(R"(labels = { "k8s.io/x" = "v", "K8s.x" = "v", app = "a\u0007" }
[spec.podAnnotations]
"corvalith.io/owner" = "x"
"container.apparmor.security.beta.kubernetes.io/vector" = "x"
"openshift.io/required-scc" = "x"
"openshift.io/required-scc-x" = "x"
"example.com/name" = "x"
"Bad Key" = "x"
)");
    // Annotation rows come in byte order of their keys, not as written: "Bad Key" is last in the
    // text but first here, as capitals sort before small letters. openshift.io/required-scc is
    // matched as a whole key, so required-scc-x has no row.
    const std::vector<Row> want = {
        {"workload.labels", "spec.labels", "label \"k8s.io/x\": k8s.* labels come from the connector"},
        {"workload.labels", "spec.labels", "invalid label \"K8s.x\""},
        {"workload.labels", "spec.labels", "invalid label \"app\""},
        {"workload.pod_annotations", "spec.podAnnotations",
         "annotation \"Bad Key\" is not a key like example.com/name"},
        {"workload.pod_annotations", "spec.podAnnotations",
         "annotation \"container.apparmor.security.beta.kubernetes.io/vector\" is the connector's or changes "
         "the "
         "pods' security profile"},
        {"workload.pod_annotations", "spec.podAnnotations",
         "annotation \"corvalith.io/owner\" is the connector's or changes the pods' security profile"},
        {"workload.pod_annotations", "spec.podAnnotations",
         "annotation \"openshift.io/required-scc\" is the connector's or changes the pods' security profile"},
    };
    EXPECT_EQ(got, want);
}

TEST(WorkloadRules, PortsRoutesAndMonitor) {
    const auto port_name = [](std::string_view n) {
        return Row{
            "workload.port", "spec.ports",
            "port name \"" + std::string(n) + "\" must be a unique DNS label of at most 15 characters"};
    };
    const auto route_name = [](std::string_view n) {
        return Row{
            "workload.route", "spec.ports",
            "route name \"" + std::string(n) + "\" must be a unique DNS label of at most 63 characters"};
    };
    // A route without a name is called after the Workload and the port, here logs-web. The first
    // route takes that name, so the second, which spells it out, and the third, which derives it
    // again, are both repeats. UDP is fine for "dns", which has no routes, but not for "Web",
    // which has two.
    const auto got = workload_rows(R"(ports = [
  { name = "web", port = 8080, routes = [{}, { name = "logs-web" }, { host = "Example.org" }] },
  { name = "web", port = 0, protocol = "tcp" },
  { name = "Web", port = 8686, protocol = "UDP", routes = [{ host = "a..b" }, { name = "r2", host = "a." }] },
  { name = "dns", port = 53, protocol = "UDP" },
  { name = "ok", port = 65535, protocol = "TCP", routes = [{ name = "r3", host = "svc.example.org" }] },
]
podMonitor = { port = "Web", path = "metrics", interval = "1m30s", scrapeTimeout = "1.5s" }
)");
    // Ports are walked in list order, and within one the rows come as name, number, protocol, then
    // each route's name and host. One fault does not stop the others: the second port gives three
    // rows. The podMonitor comes last; its port "Web" is refused although the list has an entry of
    // that name, and its interval 1m30s passes while the fraction in 1.5s does not.
    const std::vector<Row> want = {
        route_name("logs-web"),  // the derived name of the first route repeats
        route_name("logs-web"),
        {"workload.route", "spec.ports", "route host \"Example.org\" is not a DNS name"},
        port_name("web"),
        {"workload.port", "spec.ports", "port 0 is not available (8686 is the Vector API's)"},
        {"workload.port", "spec.ports", "protocol \"tcp\": TCP, or UDP without routes"},
        port_name("Web"),
        {"workload.port", "spec.ports", "port 8686 is not available (8686 is the Vector API's)"},
        {"workload.port", "spec.ports", "protocol \"UDP\": TCP, or UDP without routes"},
        route_name("logs-Web"),
        {"workload.route", "spec.ports", "route host \"a..b\" is not a DNS name"},
        {"workload.route", "spec.ports", "route host \"a.\" is not a DNS name"},
        {"workload.pod_monitor", "spec.podMonitor.port",
         "podMonitor port \"Web\" is not one of the Workload's ports"},
        {"workload.pod_monitor", "spec.podMonitor.path", "podMonitor path is an absolute URL path"},
        {"workload.pod_monitor", "spec.podMonitor.scrapeTimeout",
         "podMonitor scrapeTimeout \"1.5s\" is not a duration like 30s or 1m"},
    };
    EXPECT_EQ(got, want);
}

TEST(WorkloadRules, DerivedRouteNamesUnderABadWorkloadName) {
    // The Workload name and the port name are each at their own limit, so neither is at fault;
    // joined with a dash they make 52 + 1 + 15 = 68, past the 63 a route name may have.
    const std::string name52(52, 'a');
    const std::string port15(15, 'p');
    const std::string derived = name52 + "-" + port15;  // 68 characters
    const std::string ports = "ports = [{ name = \"" + port15 + "\", port = 80, routes = [{}, {}] }]";
    // The second route's name is both too long and a repeat, yet it gets a single row like the
    // first.
    EXPECT_EQ(workload_rows(ports, name52),
              (std::vector<Row>{
                  {"workload.route", "spec.ports",
                   "route name \"" + derived + "\" must be a unique DNS label of at most 63 characters"},
                  {"workload.route", "spec.ports",
                   "route name \"" + derived + "\" must be a unique DNS label of at most 63 characters"}}));
    // Under a name that already fails, the derived name is only reported when it repeats.
    const std::string bad = name52 + "A";
    // With two routes there is one route row: the first derived name is new and stays silent, the
    // second repeats it. This keeps a bad Workload name from being reported again through each
    // name built on it.
    EXPECT_EQ(workload_rows(ports, bad),
              (std::vector<Row>{{"workload.name", "metadata.name",
                                 "a Workload's name is a DNS label of at most 52 characters"},
                                {"workload.route", "spec.ports",
                                 "route name \"" + bad + "-" + port15 +
                                     "\" must be a unique DNS label of at most 63 characters"}}));
}

TEST(WorkloadRules, SpreadsAndEnv) {
    const auto env_name = [](std::string_view n) {
        return Row{"workload.env", "spec.env", "env name " + cv::quoted(n) + " must be a unique identifier"};
    };
    const auto reserved = [](std::string_view n) {
        return Row{"workload.env", "spec.env",
                   "env name \"" + std::string(n) + "\": VECTOR_*, CORVALITH_* and LD_* are reserved"};
    };
    const auto got = workload_rows(R"(topologySpread = [
  { topologyKey = "zone" },
  { topologyKey = "zone", maxSkew = 0 },
  { topologyKey = "zone", maxSkew = 11 },
  { topologyKey = "Zone", whenUnsatisfiable = "DoNotSchedule" },
  { topologyKey = "zone", maxSkew = 10, whenUnsatisfiable = "doNotSchedule" },
]
env = [
  { name = "_X", value = "1" },
  { name = "A1", value = "1" },
  { name = "A1", value = "1" },
  { name = "1A", value = "1" },
  { name = "1A", value = "1" },
  { name = "A-B" },
  { name = "", value = "1" },
  { name = "VECTOR_X", value = "1" },
  { name = "LD_PRELOAD", value = "1" },
  { name = "VECTOR", value = "1" },
  { name = "B", value = "1", valueFrom = { fieldRef = { fieldPath = "metadata.name" } } },
  { name = "C", valueFrom = {} },
  { name = "D", valueFrom = { fieldRef = { fieldPath = "metadata.name" }, secretKeyRef = { name = "s", key = "k" } } },
  { name = "E", valueFrom = { secretKeyRef = { name = "S", key = "." } } },
  { name = "F", valueFrom = { configMapKeyRef = { name = "cm", key = "app.conf" } } },
  { name = "G", valueFrom = { fieldRef = { fieldPath = "spec.nodeName" } } },
  { name = "H", valueFrom = { fieldRef = { fieldPath = "status.phase" } } },
  { name = "I", valueFrom = { resourceFieldRef = { resource = "limits.cpu", divisor = "1m" } } },
  { name = "J", valueFrom = { resourceFieldRef = { resource = "limits.gpu" } } },
  { name = "K", valueFrom = { resourceFieldRef = { resource = "requests.memory", divisor = "1GB" } } },
]
)");
    const std::string spread =
        ": a label key, maxSkew 1 to 10, whenUnsatisfiable ScheduleAnyway or DoNotSchedule";
    const std::string resource =
        ": limits or requests of cpu, memory, ephemeral-storage, a quantity as divisor";
    // The name and the source of an env entry are checked separately, so "A-B" gets a row for
    // each. A bad name used twice, as 1A is, gives one row per use, while A1 is valid and is
    // reported at its second use alone. An empty valueFrom and one with two references share a
    // message. E has a bad object name and a bad key but one row, which quotes both.
    const std::vector<Row> want = {
        {"workload.topology_spread", "spec.topologySpread", "topologySpread \"zone\"" + spread},
        {"workload.topology_spread", "spec.topologySpread", "topologySpread \"zone\"" + spread},
        {"workload.topology_spread", "spec.topologySpread", "topologySpread \"Zone\"" + spread},
        {"workload.topology_spread", "spec.topologySpread", "topologySpread \"zone\"" + spread},
        env_name("A1"),
        env_name("1A"),
        env_name("1A"),
        env_name("A-B"),
        {"workload.env", "spec.env", "env \"A-B\": names value or valueFrom"},
        env_name(""),
        reserved("VECTOR_X"),
        reserved("LD_PRELOAD"),
        {"workload.env", "spec.env", "env \"B\": names value or valueFrom, not both"},
        {"workload.env", "spec.env",
         "env \"C\": valueFrom names exactly one of configMapKeyRef, secretKeyRef, fieldRef, "
         "resourceFieldRef"},
        {"workload.env", "spec.env",
         "env \"D\": valueFrom names exactly one of configMapKeyRef, secretKeyRef, fieldRef, "
         "resourceFieldRef"},
        {"workload.env", "spec.env", "env \"E\": \"S\"/\".\" is not an object name and key"},
        {"workload.env", "spec.env",
         "env \"H\": fieldRef \"status.phase\" is not a pod field of the downward API"},
        {"workload.env", "spec.env", "env \"J\": resourceFieldRef \"limits.gpu\"" + resource},
        {"workload.env", "spec.env", "env \"K\": resourceFieldRef \"requests.memory\"" + resource},
    };
    EXPECT_EQ(got, want);
}

TEST(WorkloadRules, ResourcesPersistenceTolerationsPriorityClass) {
    // The row gives the resource and its quantity but not whether it stood under requests or
    // limits.
    const auto resource = [](std::string_view k, std::string_view v) {
        return Row{"workload.resources", "spec.resources",
                   std::string(k) + " = \"" + std::string(v) +
                       "\": cpu, memory or ephemeral-storage with a quantity"};
    };
    // The plain keys and the arrays have to precede the two resource headers, because TOML would
    // put anything after a header into that table. The first toleration has no key and the third
    // no operator, and both pass.
    const auto got = workload_rows(R"(persistence = { size = "10G B", storageClass = "Fast" }
tolerations = [
  { operator = "Exists", effect = "NoExecute" },
  { operator = "exists", effect = "Never" },
  { key = "k", value = "v", effect = "PreferNoSchedule" },
]
priorityClassName = "high_priority"
[spec.resources.requests]
cpu = "500m"
memory = "1Gi"
ephemeral-storage = "2"
gpu = "1"
[spec.resources.limits]
memory = "1GB"
cpu = "-1"
)");
    // Resources are reported first although they are written last, requests before limits, and by
    // key within each: cpu before memory, the reverse of the text. gpu fails on its name, since 1
    // is a valid quantity; -1 and 1GB fail as quantities. The second toleration has a bad operator
    // and a bad effect but gives one row.
    const std::vector<Row> want = {
        resource("gpu", "1"),
        resource("cpu", "-1"),
        resource("memory", "1GB"),
        {"workload.persistence", "spec.persistence.size", "size \"10G B\" is not a quantity"},
        {"workload.persistence", "spec.persistence.storageClass", "storageClass is a DNS name"},
        {"workload.toleration", "spec.tolerations",
         "a toleration's operator is Equal or Exists, its effect NoSchedule, PreferNoSchedule or NoExecute"},
        {"workload.priority_class", "spec.priorityClassName", "priorityClassName is a DNS name"},
    };
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace cv::spec

namespace cv::spec {
namespace {

// The whole check of a Workload file: the rules run through the kind dispatch and come out sorted
// by message; a clean file passes with its canonical text.
TEST(WorkloadRules, ThroughTheSpecFileCheck) {
    // The directory is joined to the file name as it is, so it has to bring its own trailing
    // separator. The documents below are named logs, like the file.
    const std::string path = std::string(spec_kind_directory(SpecKind::Workload)) + "logs.toml";
    const std::string clean = rules_testing::document("Workload", rules_testing::kBaseWorkload, "logs");
    const auto passed = check_spec_file(path, clean);
    // ASSERT ends the test here on a wrong result; otherwise std::get on the next line would
    // throw.
    ASSERT_TRUE(std::holds_alternative<CheckedSpecFile>(passed));
    EXPECT_FALSE(std::get<CheckedSpecFile>(passed).canonical_text.empty());

    // replicas is written before image, but the sorted result has "image is ..." ahead of
    // "replicas is ...", so the expected order shows the sort and not the order of the text.
    const std::string faulty = rules_testing::document(
        "Workload", std::string(rules_testing::kBaseWorkload) + "replicas = 101\nimage = \"a:b\"", "logs");
    const auto failed = check_spec_file(path, faulty);
    ASSERT_TRUE(std::holds_alternative<std::vector<core::Diagnostic>>(failed));
    std::vector<std::string> messages;
    for (const auto& d : std::get<std::vector<core::Diagnostic>>(failed)) {
        // Each diagnostic has to carry the path that was passed in. EXPECT lets the loop go on
        // after a mismatch, so the messages are still gathered for the comparison below.
        EXPECT_EQ(d.file, path);
        messages.push_back(d.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"image is a repository without tag or digest",
                                                  "replicas is at most 100"}));
}

}  // namespace
}  // namespace cv::spec
