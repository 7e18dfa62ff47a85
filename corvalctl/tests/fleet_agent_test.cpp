// `agent`, end to end through the program against the fake server: the reference to one agent,
// the reading subcommands, the control actions, Elastic Agent actions, the live tap and `enroll`.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "corvalctl/tests/fleet_support.hpp"

namespace cv::fleet_test {
namespace {

using V = std::vector<std::string>;

// Fixture with one resolvable host. The agent subcommands take a HOST, not an agent id: the
// program first gets the host's record, picks an agent from its list, and puts that agent's id
// into the next path. So most tests here expect a GET of /api/v1/hosts/web-1 followed by a request
// under /api/v1/agents/ag-1.
class AgentTest : public FleetTest {
  protected:
    void SetUp() override {
        host_agents("web-1", json::array({{{"id", "ag-1"}, {"kind", "vector"}, {"host_name", "web-1"}}}));
    }
};

// Resolution has to end in exactly one agent with a usable id before an agent path is built. Each
// case breaks that in a different way and checks that the program stops after the host lookup.
TEST_F(AgentTest, ResolutionFailures) {
    host_agents("none", json::array());
    // "agents" is an object here instead of an array. It has to read as an empty list, not as one
    // agent called x.
    server.route("GET", "/api/v1/hosts/odd", Reply::json(200, R"({"agents":{"id":"x"}})"));
    // Here --kind would settle the choice, so the error is a usage error with status 2. For the
    // twins below, --kind cannot tell the two agents apart, so that is status 1.
    host_agents("two", json::array({{{"id", "a"}, {"kind", "telegraf"}}, {{"id", "b"}, {"kind", "vector"}}}));
    host_agents("twins", json::array({{{"id", "a"}, {"kind", "vector"}}, {{"id", "b"}, {"kind", "vector"}}}));
    // The three unusable ids are a missing one, a number and an empty string. An empty id accepted
    // here would turn `agent forget` into a DELETE on the agents collection path itself.
    host_agents("noid", json::array({{{"kind", "vector"}}}));
    host_agents("numid", json::array({{{"id", 7}, {"kind", "vector"}}}));
    host_agents("emptyid", json::array({{{"id", ""}, {"kind", "vector"}}}));
    struct Case {
        V args;
        int status;
        std::string err;
    };
    // Status 2 means other arguments could help, status 1 that the host's record or the server's
    // reply stands in the way. The host "gone" has no route, so the fake server's own 404 comes
    // through.
    const Case cases[] = {
        {{"agent", "show", "none"}, 1, "error: host none has no agents\n"},
        {{"agent", "show", "odd"}, 1, "error: host odd has no agents\n"},
        {{"agent", "show", "none", "--kind", "alloy"}, 1, "error: host none has no alloy agent\n"},
        {{"agent", "show", "web-1", "--kind", "telegraf"}, 1, "error: host web-1 has no telegraf agent\n"},
        {{"agent", "show", "two"}, 2, "error: host two has several agents; give --kind\n"},
        {{"agent", "show", "twins", "--kind", "vector"}, 1, "error: host twins has several vector agents\n"},
        {{"agent", "forget", "noid"}, 1, "error: host noid lists an agent without an id\n"},
        {{"agent", "tap", "numid"}, 1, "error: host numid lists an agent without an id\n"},
        {{"agent", "restart", "emptyid"}, 1, "error: host emptyid lists an agent without an id\n"},
        {{"agent", "diagnostics", "list", "web-1"}, 1, "error: host web-1 has no elastic-agent agent\n"},
        {{"agent", "show", "gone"}, 1, "error: 404 Not Found (not_found)\n"},
    };
    for (const Case& c : cases) {
        // The request log piles up across runs, so it is emptied before each case to make the
        // count below belong to this run alone.
        server.clear_requests();
        CliResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.out, "");
        // Only the host was asked for: nothing reached an agent path.
        EXPECT_EQ(server.request_count(), 1u) << c.args[2];
        // The count alone would also accept one request to the wrong place, so the path is checked
        // as well.
        for (const auto& target : sent()) EXPECT_TRUE(target.starts_with("GET /api/v1/hosts/")) << target;
    }
    // An empty HOST is refused before any request, in every family.
    for (V args : {V{"agent", "show", ""}, V{"agent", "forget", ""}, V{"agent", "diagnostics", "list", ""},
                   V{"agent", "tap", ""}}) {
        server.clear_requests();
        CliResult r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: HOST must not be empty\n");
        EXPECT_EQ(server.request_count(), 0u);
    }
}

// Host names and agent ids both end up in request paths, and both may hold characters with a
// meaning there. Each must stay a single path segment, or a request could address a different
// resource.
TEST_F(AgentTest, IdsAreEncodedAsOneSegment) {
    // The slashes in the typed host name and in the id the server returned both become %2F. Left
    // as they are, the ".." parts of the id would lead the DELETE out of /api/v1/agents/.
    host_agents("x%2F..%2F..%2Fhosts%2Fweb-01",
                json::array({{{"id", "../../hosts/web-01"}, {"kind", "vector"}}}));
    server.route("DELETE", "/api/v1/agents/..%2F..%2Fhosts%2Fweb-01", Reply::text(200, "gone"));
    CliResult r = run({"agent", "forget", "x/../../hosts/web-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "forgot the vector agent on x/../../hosts/web-01\n");
    EXPECT_EQ(sent(), (V{"GET /api/v1/hosts/x%2F..%2F..%2Fhosts%2Fweb-01",
                         "DELETE /api/v1/agents/..%2F..%2Fhosts%2Fweb-01"}));

    // A bare "?" would end the path at "a" and turn the rest into a query string, so it has to
    // travel as %3F.
    host_agents("a%3Fb", json::array({{{"id", "a?b"}, {"kind", "alloy"}}}));
    server.route("GET", "/api/v1/agents/a%3Fb", Reply::json(200, R"({"id":"a?b"})"));
    EXPECT_EQ(run({"agent", "show", "a?b"}).status, 0);
    // Dots are unreserved characters, which ordinary percent-encoding leaves alone, yet a bare
    // ".." segment is a step up in a path. The host is routed in both spellings, but the agent
    // only as %2E%2E, so the run succeeds only if the id's dots are encoded.
    host_agents("..", json::array({{{"id", ".."}}}));
    host_agents("%2E%2E", json::array({{{"id", ".."}}}));
    server.route("GET", "/api/v1/agents/%2E%2E", Reply::json(200, R"({})"));
    EXPECT_EQ(run({"agent", "show", ".."}).status, 0);
    // The log has not been cleared in this test, so this looks at every request since its start:
    // none may have lost its id and hit the bare collection path.
    for (const auto& target : sent()) EXPECT_NE(target, "GET /api/v1/agents/") << target;
}

TEST_F(AgentTest, ShowPrintsTheDetailOfTheAgentPath) {
    // The record mixes present, empty, null and missing fields to fix how each one prints. An
    // empty health_message still gets its colon ("degraded: "), while missing values become "-".
    // The applied hash is cut to its first 12 characters, a desired revision without a hash reads
    // "r7 -", and last seen loses its fraction of a second.
    server.route("GET", "/api/v1/agents/ag-1",
                 Reply::json(200, R"({"id":"ag-1","host_name":"web-1","kind":"vector","version":"0.40",
                   "health":"degraded","health_message":"","sync":"out_of_sync","sync_reason":"reload_failed",
                   "desired":{"revision":7},"applied":{"hash":"0123456789abcdef0123"},
                   "quarantined":true,"last_seen_at":"2026-03-01T10:20:30.5Z","pin_id":null,"rollout_id":4,
                   "flags":{}})"));
    CliResult r = run({"agent", "show", "web-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "host:             web-1\n"
              "kind:             vector\n"
              "version:          0.40\n"
              "id:               ag-1\n"
              "external id:      -\n"
              "health:           degraded: \n"
              "sync:             out_of_sync (reload_failed)\n"
              "desired:          r7 -\n"
              "served:           -\n"
              "applied:          0123456789ab\n"
              "assurance:        -\n"
              "identity:         -\n"
              "pending approval: -\n"
              "quarantined:      yes: -\n"
              "last seen:        2026-03-01T10:20:30Z\n"
              "source ip:        -\n"
              "rollout:          4\n");
    EXPECT_EQ(sent(), (V{"GET /api/v1/hosts/web-1", "GET /api/v1/agents/ag-1"}));
    // The JSON form gives the agent's own record, not the host's: "version" appears only in the
    // reply from the agent path.
    CliResult j = run({"agent", "show", "web-1", "-o", "json"});
    EXPECT_EQ(json::parse(j.out)["version"], "0.40");
}

// The routes include the query string, so a wrong default or a different parameter order would
// miss them. This is how the defaults are pinned down.
TEST_F(AgentTest, ReadingSubcommandsBuildTheirQueries) {
    // Without a flag the desired config is read. Its content is printed byte for byte: "a = 1"
    // gets no newline added, and "s\n" below keeps the one it has. Content that is not a string,
    // such as 7, prints nothing.
    server.route("GET", "/api/v1/agents/ag-1/config?which=desired",
                 Reply::json(200, R"({"content":"a = 1"})"));
    server.route("GET", "/api/v1/agents/ag-1/config?which=served", Reply::json(200, R"({"content":"s\n"})"));
    server.route("GET", "/api/v1/agents/ag-1/config?which=applied", Reply::json(200, R"({"content":7})"));
    EXPECT_EQ(run({"agent", "config", "web-1"}).out, "a = 1");
    EXPECT_EQ(run({"agent", "config", "web-1", "--desired"}).out, "a = 1");
    EXPECT_EQ(run({"agent", "config", "web-1", "--served"}).out, "s\n");
    EXPECT_EQ(run({"agent", "config", "web-1", "--applied"}).out, "");
    EXPECT_EQ(json::parse(run({"agent", "config", "web-1", "-o", "json"}).out)["content"], "a = 1");

    // The defaults are the applied config, the received measure and 15 minutes. The component has
    // no type or instance and the topology has no edges, so the cells show "-" and the edge table
    // is reduced to its header.
    server.route(
        "GET", "/api/v1/agents/ag-1/pipeline?which=applied&measure=received&minutes=15",
        Reply::json(
            200, R"({"artifact_hash":"abc","topology":{"components":[{"id":"in","section":"sources"}]}})"));
    CliResult p = run({"agent", "pipeline", "web-1"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out,
              "artifact:      abc\nhistory:       -\nlatest sample: -\n"
              "ID  SECTION  TYPE  INSTANCE\nin  sources  -     -\n"
              "\nedges:\nSOURCE  OUTPUT  TARGET\n");
    // The options are given below in the order minutes, measure, which, but the query has its own
    // fixed order. An empty object as the reply still counts as success.
    server.route("GET", "/api/v1/agents/ag-1/pipeline?which=served&measure=errors&minutes=60",
                 Reply::json(200, "{}"));
    EXPECT_EQ(
        run({"agent", "pipeline", "web-1", "--minutes", "60", "--measure", "errors", "--which", "served"})
            .status,
        0);

    // Event times are printed as the server sent them, fraction included, unlike the last seen
    // time of `agent show`, which is cut to whole seconds.
    server.route(
        "GET", "/api/v1/agents/ag-1/events",
        Reply::json(
            200, R"({"items":[{"ts":"2026-01-01T00:00:00.5Z","field":"health","from":"ok","to":"down"}]})"));
    EXPECT_EQ(run({"agent", "events", "web-1"}).out,
              "TIME                    FIELD   FROM  TO    DETAIL\n2026-01-01T00:00:00.5Z  health  ok    "
              "down  -\n");
}

// Exit status 3 lets a script tell "no finished result yet" from success (0) and from an error
// (1). The result is printed and stderr stays empty in that case.
TEST_F(AgentTest, LiveExitsThreeUnlessDone) {
    // A fragment without its outer braces, so that each body below can put a different state, or
    // none, in front of it. It holds awkward values on purpose: a count sent as a string prints
    // like a number, an output without a count prints as "o2=null", and a null component becomes a
    // row of dashes.
    const std::string components =
        R"("result":{"version":"2.1","components":[{"component_id":"c1","on_type":"sink",
        "metrics":{"received_events_total":5,"sent_events_total":"4"},
        "outputs":[{"output_id":"o1","sent_events_total":3},{"output_id":"o2"}]},null]})";
    server.route("GET", "/api/v1/agents/ag-1/live",
                 Reply::json(200, R"({"state":"done",)" + components + "}"));
    CliResult done = run({"agent", "live", "web-1"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out,
              "state:   done\nversion: 2.1\nerror:   -\n"
              "ID  TYPE  RECEIVED  SENT  OUTPUTS\n"
              "c1  sink  5         4     o1=3 o2=null\n"
              "-   -     -         -     -\n");
    // The match on "done" is exact: "Done" with a capital and a missing state both count as not
    // finished. With the empty string the body simply starts at "result", which is still valid
    // JSON.
    for (const std::string state : {R"("state":"running",)", R"("state":"Done",)", ""}) {
        server.route("GET", "/api/v1/agents/ag-1/live", Reply::json(200, "{" + state + components + "}"));
        CliResult r = run({"agent", "live", "web-1"});
        EXPECT_EQ(r.status, 3) << state;
        EXPECT_EQ(r.err, "");
        // Choosing JSON output must not hide the unfinished state from the exit status.
        EXPECT_EQ(run({"agent", "live", "web-1", "-o", "json"}).status, 3);
    }
}

// What `agent logs` reads depends on the kind found during resolution: a vector agent has a logs
// path, an elastic-agent is answered from its components path.
TEST_F(AgentTest, LogsUpperCaseTheLevelOrReadUnitsOfElasticAgents) {
    server.route(
        "GET", "/api/v1/agents/ag-1/logs?level=WARN",
        Reply::json(200, R"({"items":[{"ts":"2026-01-01T00:00:00.123Z","level":"WARN","message":"m"}]})"));
    CliResult logs = run({"agent", "logs", "web-1", "--level", "warn"});
    EXPECT_EQ(logs.status, 0) << logs.err;
    EXPECT_EQ(logs.out,
              "TIME                      LEVEL  SOURCE  INSTANCE  MESSAGE\n2026-01-01T00:00:00.123Z  WARN   "
              "-       -         m\n");
    // Upper-casing follows Unicode, where the sharp s grows into two letters: "straße" becomes
    // STRASSE. A byte-by-byte ASCII conversion would leave that letter as it was and miss this
    // route.
    server.route("GET", "/api/v1/agents/ag-1/logs?level=STRASSE", Reply::json(200, "{}"));
    EXPECT_EQ(run({"agent", "logs", "web-1", "--level", "stra\u00dfe"}).status, 0);
    // Without --level the parameter is left out altogether, not sent empty.
    server.route("GET", "/api/v1/agents/ag-1/logs", Reply::json(200, "{}"));
    EXPECT_EQ(run({"agent", "logs", "web-1"}).status, 0);

    host_agents("ea", json::array({{{"id", "e1"}, {"kind", "elastic-agent"}}}));
    // The route has no query, because --level has no effect for this kind: the run below gives
    // "debug" and the level does not appear in any request. Update times are cut to whole seconds
    // here, while log times above keep their milliseconds.
    server.route(
        "GET", "/api/v1/agents/e1/components",
        Reply::json(
            200, R"({"items":[{"component_id":"c","unit_id":"u","updated_at":"2026-01-01T00:00:00.9Z"}]})"));
    server.clear_requests();
    CliResult units = run({"agent", "logs", "ea", "--level", "debug"});
    EXPECT_EQ(units.status, 0) << units.err;
    EXPECT_EQ(units.out,
              "COMPONENT  UNIT  TYPE  STATE  UPDATED               MESSAGE\nc          u     -     -      "
              "2026-01-01T00:00:00Z  -\n");
    EXPECT_EQ(sent(), (V{"GET /api/v1/hosts/ea", "GET /api/v1/agents/e1/components"}));
}

// Each action makes two requests, the host lookup and then the action itself. The table fixes
// method, path, body and confirmation together, since several actions differ in just one of them:
// quarantine and release share a path and differ by method.
TEST_F(AgentTest, ControlActionsSendTheirRequestsAndConfirm) {
    struct Case {
        V args;
        std::string method, target;
        json body;  // null: no body
        std::string out;
    };
    // The second approve case shows the label rules. A repeated key keeps its last value (a=1, a=2
    // gives "2"), the split is at the first "=" (k=v=w gives "v=w"), and "env=" is a valid label
    // with an empty value. An empty --reason is likewise sent as given.
    const Case cases[] = {
        {{"agent", "approve", "web-1"},
         "POST",
         "/api/v1/agents/ag-1/approve",
         json::parse(R"({"labels":{}})"),
         "approved vector agent on web-1\n"},
        {{"agent", "approve", "web-1", "a=1", "a=2", "k=v=w", "env="},
         "POST",
         "/api/v1/agents/ag-1/approve",
         json::parse(R"({"labels":{"a":"2","k":"v=w","env":""}})"),
         "approved vector agent on web-1\n"},
        {{"agent", "quarantine", "web-1", "--reason", ""},
         "POST",
         "/api/v1/agents/ag-1/quarantine",
         json::parse(R"({"reason":""})"),
         "quarantined vector agent on web-1\n"},
        {{"agent", "release", "web-1"},
         "DELETE",
         "/api/v1/agents/ag-1/quarantine",
         nullptr,
         "released vector agent on web-1\n"},
        {{"agent", "revoke-credential", "web-1", "--kind", "vector"},
         "POST",
         "/api/v1/agents/ag-1/revoke-credential",
         json::object(),
         "revoked the credential of the vector agent on web-1\n"},
        {{"agent", "forget", "web-1"},
         "DELETE",
         "/api/v1/agents/ag-1",
         nullptr,
         "forgot the vector agent on web-1\n"},
        {{"agent", "restart", "web-1"},
         "POST",
         "/api/v1/agents/ag-1/restart",
         json::object(),
         "restart requested (-)\n"},
    };
    for (const Case& c : cases) {
        // The confirmations print without reading the reply; restart prints the record it gets back,
        // which must be JSON (an empty object has no id: "-").
        const bool record = c.target.ends_with("/restart");
        server.route(c.method, c.target, Reply::text(200, record ? "{}" : "not json"));
        server.clear_requests();
        CliResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1] << r.err;
        EXPECT_EQ(r.out, c.out);
        const auto requests = server.requests();
        // This must be an ASSERT: the checks below index the second request, which would be out of
        // range if the action had not been sent.
        ASSERT_EQ(requests.size(), 2u) << c.args[1];
        EXPECT_EQ(requests[1].method + " " + requests[1].target, c.method + " " + c.target);
        // A request without a body and one with an empty object are different things here: the
        // DELETE actions send nothing, while restart and revoke-credential post "{}". Other bodies
        // are compared as parsed JSON, so their key order does not matter.
        if (c.body.is_null()) {
            EXPECT_EQ(requests[1].body, "") << c.args[1];
        } else {
            EXPECT_EQ(json::parse(requests[1].body), c.body) << c.args[1];
        }
    }
    // An agent without a kind can still be acted on, because only the id is required. The message
    // then shows "-" in place of the kind.
    host_agents("bare", json::array({{{"id", "b1"}}}));
    server.route("DELETE", "/api/v1/agents/b1/quarantine", Reply::text(204, ""));
    EXPECT_EQ(run({"agent", "release", "bare"}).out, "released - agent on bare\n");
    EXPECT_EQ(run({"agent", "release", "bare", "-o", "json"}).out,
              "{\n  \"message\": \"released - agent on bare\",\n  \"ok\": true\n}\n");
    // Registering the same method and path again replaces the earlier reply, which is how one test
    // steps through several server answers.
    server.route("POST", "/api/v1/agents/ag-1/restart", Reply::json(200, R"({"id":"op-9"})"));
    EXPECT_EQ(run({"agent", "restart", "web-1"}).out, "restart requested (op-9)\n");
    EXPECT_EQ(run({"agent", "restart", "web-1", "-o", "json"}).out, "{\n  \"id\": \"op-9\"\n}\n");
    server.route("POST", "/api/v1/agents/ag-1/restart", Reply::text(200, "not json"));
    const CliResult not_json = run({"agent", "restart", "web-1"});
    EXPECT_EQ(not_json.status, 1);
    EXPECT_EQ(not_json.out, "");
    EXPECT_EQ(not_json.err, "error: POST /api/v1/agents/ag-1/restart: the server's reply is not JSON\n");

    // A malformed label is reported after the host lookup, and nothing is posted.
    for (const char* item : {"x", "=x"}) {
        server.clear_requests();
        CliResult bad = run({"agent", "approve", "web-1", "ok=1", item});
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.err, std::string("error: expected KEY=VALUE, got \"") + item + "\"\n");
        EXPECT_EQ(sent(), V{"GET /api/v1/hosts/web-1"});
    }
}

// Actions go to whichever agent the host resolves to, and the client does not check its kind: the
// first ones here are queued for the vector agent of web-1. The diagnostics subcommands look for
// an elastic-agent.
TEST_F(AgentTest, ElasticAgentActionsAndDiagnostics) {
    server.route("POST", "/api/v1/agents/ag-1/actions",
                 Reply::json(200, R"({"type":"SETTINGS","id":"a-1"})"));
    // The type is upper-cased, and the remaining arguments become string values in "data", split
    // at the first "=" as labels are: x=1=2 gives "1=2".
    CliResult action = run({"agent", "action", "web-1", "settings", "log_level=debug", "x=1=2"});
    EXPECT_EQ(action.status, 0) << action.err;
    EXPECT_EQ(action.out, "queued SETTINGS action a-1\n");
    EXPECT_EQ(last_body(), json::parse(R"({"type":"SETTINGS","data":{"log_level":"debug","x":"1=2"}})"));
    // The action type is upper-cased by the same Unicode rule as the log level. With no further
    // arguments, "data" is still sent, as an empty object.
    run({"agent", "action", "web-1", "stra\u00dfe"});
    EXPECT_EQ(last_body(), json::parse(R"({"type":"STRASSE","data":{}})"));
    server.clear_requests();
    EXPECT_EQ(run({"agent", "action", "web-1", "settings", "nokey"}).status, 2);
    EXPECT_EQ(sent(), V{"GET /api/v1/hosts/web-1"});

    // Two agents would make `agent show` ask for --kind. Diagnostics needs no such help, since
    // only the elastic-agent can be meant, and it must pick e1 although the vector agent comes
    // first.
    host_agents("ea",
                json::array({{{"id", "v"}, {"kind", "vector"}}, {{"id", "e1"}, {"kind", "elastic-agent"}}}));
    server.route("POST", "/api/v1/agents/e1/actions", Reply::json(200, R"({"id":"d-1"})"));
    EXPECT_EQ(run({"agent", "diagnostics", "request", "ea"}).out, "requested diagnostics d-1 from ea\n");
    EXPECT_EQ(last_body(), json::parse(R"({"data":{},"type":"REQUEST_DIAGNOSTICS"})"));
    // The extra metric is added only on request. Without --cpu the key is absent, not an empty
    // list.
    run({"agent", "diagnostics", "request", "ea", "--cpu"});
    EXPECT_EQ(last_body(),
              json::parse(R"({"data":{"additional_metrics":["CPU"]},"type":"REQUEST_DIAGNOSTICS"})"));
    server.route(
        "GET", "/api/v1/agents/e1/diagnostics",
        Reply::json(
            200,
            R"({"items":[{"action_id":"d-1","state":"ready","size":12,"requested_at":"2026-01-01T00:00:00.1Z"}]})"));
    EXPECT_EQ(
        run({"agent", "diagnostics", "list", "ea"}).out,
        "ACTION  STATE  SIZE  REQUESTED             ERROR\nd-1     ready  12    2026-01-01T00:00:00Z  -\n");
}

// The bundle download: the name the server gives, taken safely, and what is never replaced.
class BundleTest : public AgentTest {
  protected:
    // Ten bytes that any handling as text would damage: there is a zero byte in the middle, and
    // 0xff and 0xfe are not valid UTF-8. The explicit length is needed because building the string
    // from the literal alone would stop at the zero byte.
    const std::string bundle = std::string("PK\x03\x04\xff\xfe\0zip", 10);

    // The base SetUp is called by hand because this override replaces it; without the call, web-1
    // would be missing. The action id used in these tests is "d/1", so its slash appears as %2F in
    // the bundle path.
    void SetUp() override {
        AgentTest::SetUp();
        host_agents("ea", json::array({{{"id", "e1"}, {"kind", "elastic-agent"}}}));
        server.route("GET", "/api/v1/agents/e1/diagnostics/d%2F1/bundle",
                     Reply{200, bundle, "application/zip", {}, false});
    }
    // Sets the diagnostics listing the download consults for the file name. Another action comes
    // first, so the right item has to be found by its action_id and not by position. A null
    // argument leaves the file_name key out entirely, it does not send a JSON null.
    void listing(const json& file_name) {
        json item = {{"action_id", "d/1"}};
        if (!file_name.is_null()) item["file_name"] = file_name;
        server.route("GET", "/api/v1/agents/e1/diagnostics",
                     Reply::json(200, json{{"items", json::array({{{"action_id", "other"}}, item})}}.dump()));
    }
    // Names of everything directly inside the temporary home, symlinks and directories included.
    // They are sorted because directory_iterator gives no fixed order and callers compare the
    // whole list.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(home.path()))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The server's file_name is only a suggestion. The program keeps the part after the last slash or
// backslash, and uses a fixed name when what is left cannot serve as a plain file name.
TEST_F(BundleTest, NamesFromTheServerLandInTheWorkingDirectory) {
    struct Case {
        json file_name;
        std::string saved;
    };
    // "../../x" shrinks to "x" and so stays in the directory. The fixed name takes over for a
    // colon, for "." and "..", for an empty last part as in "dir/", for control characters
    // (newline, 0x7f and U+0085), and for a value that is not a string or is missing.
    const Case cases[] = {
        {"bundles/2026/diag.zip", "diag.zip"},
        {"../../x", "x"},
        {"a\\b", "b"},
        {"C:x", "elastic-agent-diagnostics.zip"},
        {"..", "elastic-agent-diagnostics.zip"},
        {".", "elastic-agent-diagnostics.zip"},
        {"", "elastic-agent-diagnostics.zip"},
        {"dir/", "elastic-agent-diagnostics.zip"},
        {"bad\nname.zip", "elastic-agent-diagnostics.zip"},
        {"bad\x7fname.zip", "elastic-agent-diagnostics.zip"},
        {"bad\u0085name.zip", "elastic-agent-diagnostics.zip"},
        {7, "elastic-agent-diagnostics.zip"},
        {nullptr, "elastic-agent-diagnostics.zip"},
    };
    // The temporary home sits in the shared temporary folder: an "x" someone else left there proves
    // nothing either way.
    const std::filesystem::path outside = home.path().parent_path() / "x";
    const bool outside_taken = std::filesystem::exists(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_name.dump());
        listing(c.file_name);
        CliResult r = run({"agent", "diagnostics", "download", "ea", "d/1"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::filesystem::path saved = home.path() / c.saved;
        EXPECT_EQ(r.out, "wrote " + saved.string() + " (10 bytes)\n");
        // Comparing the whole content shows that the zero byte and the non-text bytes survived the
        // download.
        EXPECT_EQ(cv::testing::read_whole_file(saved), bundle);
        struct stat st {};
        ASSERT_EQ(::stat(saved.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode. What remains must be read and write for
        // the owner alone, whatever the name came from.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Only the bundle is left behind: no temporary file, nothing outside.
        EXPECT_EQ(files(), V{c.saved});
        // Several cases end at the same fixed name, and a download without --out refuses a name
        // that exists, so each file must go before the next round.
        std::filesystem::remove(saved);
    }
    if (!outside_taken) {
        EXPECT_FALSE(std::filesystem::exists(outside));
    }
}

// When the name comes from the server, anything already there under that name stops the download.
// The user has to name the file with --out to have it replaced.
TEST_F(BundleTest, NeverReplacesWhatIsThereWithoutOut) {
    listing("diag.zip");
    home.write_file("diag.zip", "old");
    const std::filesystem::path target = home.path() / "elsewhere";
    // The link dangles, as "elsewhere" is never created. A check that follows links would report
    // that nothing is there, and writing through the link would create the target, which is what
    // the check on target further down rules out.
    std::filesystem::create_symlink(target, home.path() / "link.zip");
    for (const char* name : {"diag.zip", "link.zip"}) {
        listing(name);
        server.clear_requests();
        CliResult r = run({"agent", "diagnostics", "download", "ea", "d/1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "error: " + (home.path() / name).string() + " exists; give --out to choose the file\n");
        EXPECT_EQ(r.out, "");
        // Checked before the fetch.
        EXPECT_EQ(server.request_count(), 2u);
    }
    EXPECT_EQ(cv::testing::read_whole_file(home.path() / "diag.zip"), "old");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(home.path() / "link.zip"));
    EXPECT_EQ(files(), (V{"diag.zip", "link.zip"}));
}

// With --out the user has chosen the file, so an existing one is replaced. Replacement is all or
// nothing: the file holds either the complete new bundle or its old content.
TEST_F(BundleTest, OutReplacesTheChosenFileWhole) {
    listing("diag.zip");
    home.write_file("mine.zip", "old");
    // Here -o json comes before the subcommand, which works as well as after it. The relative
    // --out is resolved against the working directory, and the reported path is the absolute one.
    CliResult r = run({"-o", "json", "agent", "diagnostics", "download", "ea", "d/1", "--out", "mine.zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), (json{{"file", (home.path() / "mine.zip").string()}, {"size", 10}}));
    EXPECT_EQ(cv::testing::read_whole_file(home.path() / "mine.zip"), bundle);
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / "mine.zip").c_str(), &st), 0);
    // The owner-only mode also holds when an existing file was replaced.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An absolute --out is used as it is.
    const cv::testing::TempHome other;
    EXPECT_EQ(
        run({"agent", "diagnostics", "download", "ea", "d/1", "--out", (other.path() / "b.zip").string()})
            .status,
        0);
    EXPECT_EQ(cv::testing::read_whole_file(other.path() / "b.zip"), bundle);

    // A write that cannot be made leaves the old file whole and nothing beside it.
    std::filesystem::create_directory(home.path() / "ro");
    home.write_file("ro/keep.zip", "old");
    // Without write permission on the directory, no file can be created or renamed inside it, even
    // though keep.zip itself has not been made read-only. A program that wrote straight into
    // keep.zip would therefore not fail here.
    std::filesystem::permissions(home.path() / "ro",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    CliResult failed = run({"agent", "diagnostics", "download", "ea", "d/1", "--out", "ro/keep.zip"});
    // Permissions are restored before any check, so that the checks can read the directory and the
    // temporary home can be removed even if one of them fails.
    std::filesystem::permissions(home.path() / "ro", std::filesystem::perms::owner_all);
    // Root is not held back by permission bits, so the write may succeed there and the failure is
    // checked for other users only. The two checks after this hold either way: the content matches
    // the outcome, and the directory has exactly one entry.
    if (::geteuid() != 0) {
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out, "");
    }
    EXPECT_EQ(cv::testing::read_whole_file(home.path() / "ro/keep.zip"), failed.status == 0 ? bundle : "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() / "ro"), {}), 1);
}

// The listing is read before the bundle. A success status with an HTML body, as a proxy might
// send, must end the download with an error that names the request, and no file may be created.
TEST_F(BundleTest, AListingThatIsNotJsonFetchesNothing) {
    server.route("GET", "/api/v1/agents/e1/diagnostics", Reply::text(200, "<html>proxy error</html>"));
    const CliResult r = run({"agent", "diagnostics", "download", "ea", "d/1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: GET /api/v1/agents/e1/diagnostics: the server's reply is not JSON\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(files().empty());
}

TEST_F(BundleTest, UnknownActionFetchesNothing) {
    listing("diag.zip");
    server.clear_requests();
    // Action ids are compared with case, so D/1 does not match the listed d/1. Giving --out makes
    // the listing unnecessary for the name, but the action is still looked up there first.
    CliResult r = run({"agent", "diagnostics", "download", "ea", "D/1", "--out", "x.zip"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: no diagnostics request D/1 on ea\n");
    EXPECT_EQ(sent(), (V{"GET /api/v1/hosts/ea", "GET /api/v1/agents/e1/diagnostics"}));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "x.zip"));
}

// A tap is started with a POST and then read page by page: each poll passes a cursor in "after",
// beginning at 0, and the page's "next" gives the cursor for the following poll. A done state is
// not the end by itself; polling goes on until a done page brings no events.
TEST_F(AgentTest, TapFollowsThePagesAndPrintsEachEvent) {
    server.route("POST", "/api/v1/agents/ag-1/taps", Reply::json(200, R"({"id":"t/1"})"));
    const std::string page = "/api/v1/agents/ag-1/taps/t%2F1";
    // In text form, what is printed is the "event" inside each entry's "event", as compact JSON
    // with sorted keys; an entry without one prints null. The cursor is whatever integer the
    // server gives, so -5 is used as it stands.
    server.route(
        "GET", page + "?after=0",
        Reply::json(
            200,
            R"({"state":"running","events":[{"event":{"b":1,"a":{"x":2},"event":{"z":1,"y":[1]}}},{}],"next":-5})"));
    server.route("GET", page + "?after=-5",
                 Reply::json(200, R"({"state":"done","events":[{"event":{"event":"e"}}],"next":"9"})"));
    // Replies in a list are handed out one per request. The first has "next" as the string "9",
    // which is not taken as a cursor, so the next poll repeats after=-5 and receives the empty
    // page that ends the tap.
    server.route("GET", page + "?after=-5",
                 std::vector<Reply>{
                     Reply::json(200, R"({"state":"done","events":[{"event":{"event":"e"}}],"next":"9"})"),
                     Reply::json(200, R"({"state":"done","events":[]})")});
    const auto started = std::chrono::steady_clock::now();
    CliResult r = run({"agent", "tap", "web-1", "--of", "a", "--of", "b*", "--max-events", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"y\":[1],\"z\":1}\nnull\n\"e\"\n");
    EXPECT_EQ(r.err, "");
    // The wait comes after the running page. Only a lower bound is checked, because a slow machine
    // may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "one wait while running";
    EXPECT_EQ(sent(),
              (V{"GET /api/v1/hosts/web-1", "POST /api/v1/agents/ag-1/taps", "GET " + page + "?after=0",
                 "GET " + page + "?after=-5", "GET " + page + "?after=-5"}));
    const auto requests = server.requests();
    // Compared as raw text, so the defaults are fixed along with the given options: an interval of
    // 500 ms, a limit of 5 and 10 seconds. Each --of adds one entry to "outputs".
    EXPECT_EQ(
        requests[1].body,
        R"({"inputs":[],"interval_ms":500,"limit":5,"max_events":7,"outputs":["a","b*"],"seconds":10})");

    server.route(
        "GET", page + "?after=0",
        Reply::json(200, R"({"state":"done","events":[{"event":{"b":1,"event":{"z":1}}}],"next":1})"));
    server.route("GET", page + "?after=1", Reply::json(200, R"({"state":"done"})"));
    // The JSON form prints the outer event object whole, where the text form prints just its inner
    // "event".
    CliResult j = run({"agent", "tap", "web-1", "-o", "json"});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out, "{\"b\":1,\"event\":{\"z\":1}}\n");
    // This run made four requests: host, POST and two pages. The POST is therefore third from the
    // end, at count - 3. Reading a missing key with operator[] also gives null, so this holds
    // whether max_events is sent as null or left out.
    EXPECT_EQ(json::parse(server.requests().at(server.request_count() - 3).body)["max_events"], nullptr);
}

// A tap can fail after it has started, through the state of a page, or at once, when the reply to
// the POST has no usable id.
TEST_F(AgentTest, TapFailures) {
    const std::string page = "/api/v1/agents/ag-1/taps/t1?after=0";
    struct Case {
        std::string start, page;
        std::string out, err;
    };
    // Events on a failed page are printed before the error. A state without an error text gets a
    // default one, and a state that is not a string shows as "?". The id must be a non-empty
    // string at the top level; otherwise the reply itself is quoted in the message.
    const Case cases[] = {
        {R"({"id":"t1"})", R"({"state":"failed","error":"pod gone","events":[{"event":{"event":1}}]})", "1\n",
         "error: tap failed: pod gone\n"},
        {R"({"id":"t1"})", R"({"state":"expired"})", "", "error: tap expired: the tap did not run\n"},
        {R"({"id":"t1"})", R"({"state":7,"error":"x"})", "", "error: tap ?: x\n"},
        {R"({"id":""})", "{}", "", "error: no tap id in {\"id\":\"\"}\n"},
        {R"({"tap":{"id":"t1"}})", "{}", "", "error: no tap id in {\"tap\":{\"id\":\"t1\"}}\n"},
    };
    for (const Case& c : cases) {
        server.route("POST", "/api/v1/agents/ag-1/taps", Reply::json(200, c.start));
        server.route("GET", page, Reply::json(200, c.page));
        CliResult r = run({"agent", "tap", "web-1"});
        EXPECT_EQ(r.status, 1) << c.page;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A done page that does not move the cursor is asked again once; the same page again would drain
// for ever, so it ends the tap. A queued or running tap may repeat its cursor and its events.
TEST_F(AgentTest, TapEndsWhenADonePageComesBackUnchanged) {
    const std::string tap = "/api/v1/agents/ag-1/taps/t1?after=";
    // The pages differ in how they fail to move the cursor. This one has no "next", so the old
    // cursor stays; the one below names the cursor it was asked with.
    const std::string one = R"({"state":"done","events":[{"event":{"event":1}}]})";
    const std::string one_at_0 = R"({"state":"done","events":[{"event":{"event":1}}],"next":0})";
    const std::string one_to_minus_3 = R"({"state":"done","events":[{"event":{"event":1}}],"next":-3})";
    const std::string two_at_minus_3 = R"({"state":"done","events":[{"event":{"event":2}}],"next":-3})";
    const std::string three = R"({"state":"done","events":[{"event":{"event":3}}]})";
    const std::string running = R"({"state":"running","events":[{"event":{"event":1}}]})";
    const std::string empty = R"({"state":"done","events":[]})";
    const std::string repeated = "error: tap t1: the server repeated the page after ";
    struct Case {
        // When a list runs out, its last reply is given again. That is how the single page in the
        // first cases comes back unchanged on the second poll.
        std::map<std::string, std::vector<std::string>> pages;  // by cursor, given in turn
        int status;
        std::string out, err;
        // Number of page requests expected, which shows that the tap stops at the first repeat and
        // does not ask a third time.
        std::size_t polls;
    };
    // In the third case cursor 0 leads to -3, the page there prints 2 and names -3 again, and the
    // next poll gets the same page: three polls, with 2 printed once. The repeated page is
    // recognised before its events are printed a second time.
    const Case cases[] = {
        {{{"0", {one}}}, 1, "1\n", repeated + "0\n", 2},
        {{{"0", {one_at_0}}}, 1, "1\n", repeated + "0\n", 2},
        {{{"0", {one_to_minus_3}}, {"-3", {two_at_minus_3}}}, 1, "1\n2\n", repeated + "-3\n", 3},
        // What is left handed out without cursors: each page differs, so it drains to the end.
        {{{"0", {one, three, empty}}}, 0, "1\n3\n", "", 3},
        // Repeats while running are the long poll's own; the done page after them is printed.
        {{{"0", {running, one, empty}}}, 0, "1\n1\n", "", 3},
    };
    server.route("POST", "/api/v1/agents/ag-1/taps", Reply::json(200, R"({"id":"t1"})"));
    for (const Case& c : cases) {
        for (const auto& [cursor, texts] : c.pages) {
            std::vector<Reply> replies;
            for (const auto& text : texts) replies.push_back(Reply::json(200, text));
            // Setting the route again for each case also starts its list of replies from the
            // beginning.
            server.route("GET", tap + cursor, std::move(replies));
        }
        server.clear_requests();
        CliResult r = run({"agent", "tap", "web-1"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The 2 stands for the host lookup and the POST that starts the tap, which come before the
        // polls.
        EXPECT_EQ(server.request_count(), 2 + c.polls);
    }
}

// A live tap is usually ended by hand, so what has arrived must already be printed by then. The
// test holds the program inside its second poll and interrupts it there.
TEST_F(AgentTest, TapPrintsEachPageBeforeTheNextPollAndEndsOnSigint) {
    server.route("POST", "/api/v1/agents/ag-1/taps", Reply::json(200, R"({"id":"t1"})"));
    server.route("GET", "/api/v1/agents/ag-1/taps/t1?after=0",
                 Reply::json(200, R"({"state":"running","events":[{"event":{"event":{"n":1}}}],"next":1})"));
    // Shared with the handler, which the fixture's server may still be running when the test ends.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Keeps the second page back until the test is over, for at most 500 rounds of 10 ms, about 5
    // seconds. The limit keeps the server thread from hanging if the test stops early at an ASSERT
    // and never sets the flag.
    server.route("GET", "/api/v1/agents/ag-1/taps/t1?after=1",
                 [release](const cv::testing::RecordedRequest&) {
                     for (int i = 0; i < 500 && !*release; ++i)
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     return Reply::json(200, R"({"state":"done"})");
                 });
    // The process is started by hand because the signal has to be sent while it runs, so the
    // server address and the token are put into its environment here.
    cv::testing::CliOptions o;
    o.args = {"agent", "tap", "web-1"};
    o.env = home.env();
    o.env["CORVALCTL_SERVER"] = server.base_url();
    o.env["CORVALCTL_TOKEN"] = "crv_test";
    o.cwd = home.path();
    cv::testing::CliProcess child(CORVALCTL_BIN, std::move(o));
    // The first page's line is out while the program waits for the second page.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The fourth request is the second poll, after the host lookup, the POST and the first poll.
    // Once it is seen, the first page has been dealt with and the program is waiting for the
    // reply.
    while (server.request_count() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(server.request_count(), 4u);
    child.send_signal(SIGINT);
    CliResult r = child.finish();
    *release = true;
    EXPECT_TRUE(r.signaled);
    // The shell's convention for death by a signal: 128 + 2 = 130 for SIGINT. The output check
    // after it matters most, since a line still held in a buffer would be lost when the signal
    // ends the program.
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.out, "{\"n\":1}\n");
}

// Uses the plain FleetTest fixture, because enrolling takes an agent kind and looks up no host:
// the POST is the only request. The other concern throughout is that the enrolment token reaches
// the request header but no printed text.
TEST_F(FleetTest, EnrollParsesAndIsHandedOn) {
    CliResult r = run({"agent", "enroll", "telegraf"}, {{"CORVALITH_ENROLLMENT_TOKEN", "crv_secret_value"}});
    // The token from its variable reaches the listener, here the server's address, which refuses.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: 404 Not Found (not_found)\n");
    ASSERT_EQ(sent(), std::vector<std::string>{"POST /agent/v1/telegraf/enroll"});
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer crv_secret_value");
    // Without the variable and without --token the program stops with a usage error that names the
    // option, before any request.
    CliResult missing = run({"agent", "enroll", "telegraf"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("--token"), std::string::npos) << missing.err;

    // Help shows the current value of ordinary variables, such as the agent URL, but only the name
    // of the variable that holds the token.
    CliResult help =
        run({"agent", "enroll", "--help"}, {{"CORVALITH_ENROLLMENT_TOKEN", "crv_secret_value"},
                                            {"CORVALCTL_AGENT_URL", "https://agents.example:8444"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find("crv_secret_value"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("CORVALITH_ENROLLMENT_TOKEN"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("CORVALCTL_AGENT_URL=https://agents.example:8444"), std::string::npos)
        << help.out;
    // The machine-readable command catalogue is a second place where defaults taken from the
    // environment could show up, so it is checked for the token too.
    CliResult catalog = run({"commands", "--json"}, {{"CORVALITH_ENROLLMENT_TOKEN", "crv_secret_value"}});
    EXPECT_EQ(catalog.out.find("crv_secret_value"), std::string::npos);
    // Kinds are matched with case, so "Telegraf" is refused as a usage error. The token is set
    // during this run and must not turn up in the error text.
    CliResult bad =
        run({"agent", "enroll", "Telegraf"}, {{"CORVALITH_ENROLLMENT_TOKEN", "crv_secret_value"}});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.find("crv_secret_value"), std::string::npos);
    EXPECT_EQ(server.request_count(), 1u);  // the one enrolment above
}

}  // namespace
}  // namespace cv::fleet_test
