// `runner`, `monitor` and `environment` end to end through the program against the fake server:
// the requests sent (paths encoded, bodies exact), what is printed, and the exit statuses.
#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::runner_test {
namespace {

using cv::testing::CliResult;
using cv::testing::Reply;
using nlohmann::json;

// Tests set canned replies on the fake server by method and exact encoded target, query included,
// run the program, then check its output, its exit status and the requests the server recorded.
// Setting a route again replaces its reply, which lets one test take the same command through
// several answers.
class RunnerTest : public cv::e2e::ServerCliTest {
  protected:
    // The host's agents, and the agent record each id answers with.
    void host_with(const std::string& host_segment, json agents) {
        // The caller passes the segment already encoded ("h%201" for host "h 1"), so a test states
        // the encoding it expects from the program instead of computing it.
        server.route("GET", "/api/v1/hosts/" + host_segment,
                     Reply::json(200, json{{"agents", agents}}.dump()));
    }
};

TEST_F(RunnerTest, ListGroupedByALabelSortedByItsValue) {
    // The selector's own "=" has to arrive as %3D; left bare it would blur into the query's
    // key=value syntax.
    server.route("GET", "/api/v1/agents?kind=corvalith-agent&selector=os%3Dlinux&limit=1000",
                 Reply::json(200, R"({"items":[
                     {"host_name":"c","labels":{},"runner":{"online":true}},
                     {"host_name":"b","labels":{"pool":"gpu"},"runner":{"online":true},"drain":{"state":"draining"}},
                     {"host_name":"a","labels":{"pool":"gpu"},"runner":{"online":true}},
                     {"host_name":"d","labels":{"pool":""},"last_seen_at":"2026-01-02T03:04:05.1Z"}]})"));
    CliResult r = run({"runner", "list", "--selector", "os=linux", "--group", "pool"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Rows sort by label value, then host: d's empty value comes first, gpu puts a before b
    // although the reply had b first, and c, which lacks the label, comes last as "-". An empty
    // label and a missing one thus stay distinct. Fractions of a second are dropped, and a drain
    // without a hold count reads as 0 held.
    EXPECT_EQ(
        r.out,
        "POOL  HOST  ONLINE                         VERSION  API  CASES  DESKTOP  TRUST  DRAIN\n"
        "      d     no, seen 2026-01-02T03:04:05Z  -        -    -      -        -      -\n"
        "gpu   a     yes                            -        -    -      -        -      -\n"
        "gpu   b     yes                            -        -    -      -        -      draining (0 held)\n"
        "-     c     yes                            -        -    -      -        -      -\n");
    const json listing =
        json::parse(run_json({"runner", "list", "--selector", "os=linux", "--group", "pool"}).out);
    EXPECT_EQ(listing["items"][0]["host_name"], "c");  // json mode: the listing unchanged

    // Clearing here makes the final count of 0 prove that bad label keys and selectors are refused
    // before anything is sent.
    server.clear_requests();
    for (const auto& line : std::vector<std::vector<std::string>>{
             {"runner", "list", "--group", "Pool"}, {"runner", "list", "--selector", "a in ("}}) {
        EXPECT_EQ(run(line).status, 2);
    }
    // "-x" is taken as the value of --group and judged as a label key, not parsed as an option of
    // its own.
    EXPECT_EQ(run({"runner", "list", "--group", "-x"}).err, "error: --group \"-x\": not a label key\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RunnerTest, ShowDrainAndResumeEncodeTheAgentId) {
    // The id holds slashes and dots on purpose: sent raw, "a/../b" could be normalised to another
    // agent's path, so it must travel as the single segment a%2F..%2Fb.
    const json agent = json::parse(R"({"id":"a/../b","kind":"corvalith-agent","host_name":"h 1",
        "runner":{"online":true,"browser":{"product":"chromium","available":true}}})");
    // An agent of another kind stands first, so the runner has to be picked by kind and not by
    // position.
    host_with("h%201", json::array({json{{"id", "x"}, {"kind", "vector"}}, agent}));
    server.route("GET", "/api/v1/agents/a%2F..%2Fb", Reply::json(200, agent.dump()));
    server.route("POST", "/api/v1/agents/a%2F..%2Fb/drain",
                 Reply::json(200, R"({"state":"draining","holds":3})"));
    server.route("DELETE", "/api/v1/agents/a%2F..%2Fb/drain", Reply::json(204, ""));

    CliResult r = run({"runner", "show", "h 1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("browser:  chromium\n"), std::string::npos) << r.out;

    r = run({"runner", "drain", "h 1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "draining runner h 1: it takes nothing new and still holds 3 case(s) or session(s)\n");
    // Without --reason the body still carries the key, as an explicit null.
    EXPECT_EQ(last_body().dump(), R"({"reason":null})");
    EXPECT_EQ(sent().back(), "POST /api/v1/agents/a%2F..%2Fb/drain");

    // This reply has no hold count and another state, so the message must lose its "still holds"
    // part.
    server.route("POST", "/api/v1/agents/a%2F..%2Fb/drain", Reply::json(200, R"({"state":"drained"})"));
    r = run({"runner", "drain", "h 1", "--reason", "patch day"});
    EXPECT_EQ(r.out, "drained runner h 1: it takes nothing new\n");
    EXPECT_EQ(last_body().dump(), R"({"reason":"patch day"})");

    // Cleared so that the list below holds the requests of the resume alone: the host lookup
    // yields the agent id, the agent record is read, and only then is the drain deleted.
    server.clear_requests();
    r = run_json({"runner", "resume", "h 1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The DELETE answers 204 with no body, so this JSON object is made by the program itself
    // rather than passed on from the server.
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"message":"resumed runner h 1","ok":true})"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/v1/hosts/h%201", "GET /api/v1/agents/a%2F..%2Fb",
                                                "DELETE /api/v1/agents/a%2F..%2Fb/drain"}));
    EXPECT_EQ(run({"runner", "resume", "h 1"}).out, "resumed runner h 1\n");
}

TEST_F(RunnerTest, HostsWithoutOneUsableRunner) {
    const struct {
        json agents;
        std::string error;
    } cases[] = {
        {json::array(), "error: host h has no corvalith-agent agent\n"},
        {json::parse(R"([{"kind":"corvalith-agent","id":"1"},{"kind":"corvalith-agent","id":"2"}])"),
         "error: host h has several corvalith-agent agents\n"},
        {json::parse(R"([{"kind":"corvalith-agent"}])"),
         "error: host h has a corvalith-agent agent without an id\n"},
        {json::parse(R"([{"kind":"corvalith-agent","id":""}])"),
         "error: host h has a corvalith-agent agent without an id\n"},
    };
    // The four hosts give no agent, two candidates, no id and an empty id. Each must stop at the
    // host lookup with status 1: the recorded list is compared whole, so a drain sent to a guessed
    // agent would fail the test.
    for (const auto& c : cases) {
        host_with("h", c.agents);
        server.clear_requests();
        CliResult r = run({"runner", "drain", "h"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/v1/hosts/h"});
    }
}

TEST_F(RunnerTest, MonitorCommands) {
    server.route("GET", "/api/v1/monitors?status=failing&test=login&limit=1000",
                 Reply::json(200, R"({"items":[{"name":"m1","test":"login","runners":{"total":2,"passed":1},
                     "last_run_at":"2026-01-02T03:04:05.5Z"}]})"));
    CliResult r = run({"monitor", "list", "--status", "failing", "--test", "login"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Counts are shown as reported, not derived: with total 2 and passed 1, FAILED stays "-"
    // because the reply has no such field.
    EXPECT_EQ(
        r.out,
        "NAME  TEST   ENV  OWNER  INTERVAL  RUNNERS  PASSED  FAILED  ERROR  STALE  LAST RUN\n"
        "m1    login  -    -      -         2        1       -       -      -      2026-01-02T03:04:05Z\n");

    server.route("GET", "/api/v1/monitors/a%20b%2Fc", Reply::json(200, R"({"name":"a b/c"})"));
    r = run({"monitor", "show", "a b/c"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("name:        a b/c\n")) << r.out;

    // Status 0 needs an items list in which no result differs from "passed"; an empty list
    // qualifies. A single "Passed" in another case, an item without a result, or a reply without
    // items gives 3.
    const struct {
        const char* reply;
        int status;
    } runs[] = {{R"({"items":[]})", 0},
                {R"({"items":[{"result":"passed"},{"result":"passed"}]})", 0},
                {R"({"items":[{"result":"passed","runner":{"name":"w1"}},{"result":"Passed"}]})", 3},
                {R"({"items":[{}]})", 3},
                {R"({})", 3}};
    for (const auto& c : runs) {
        server.route("POST", "/api/v1/monitors/m1/runs", Reply::json(200, c.reply));
        r = run({"monitor", "run", "m1"});
        EXPECT_EQ(r.status, c.status) << c.reply;
        // With no --runner the body is an empty object, not one with a null runner.
        EXPECT_EQ(last_body(), json::object());
        EXPECT_EQ(run_json({"monitor", "run", "m1", "--runner", "w1"}).status, c.status) << c.reply;
        EXPECT_EQ(last_body(), json::parse(R"({"runner":"w1"})"));
    }
    // `r` still holds the last text run, the one answered with `{}`; the JSON runs in the loop
    // never assign it. Even that reply prints the header.
    EXPECT_EQ(r.out, "RUNNER  RESULT  MS  RUN  MESSAGE\n");
    server.route(
        "POST", "/api/v1/monitors/m1/runs",
        Reply::json(
            200,
            R"({"items":[{"result":"passed","runner":{"name":"w1"},"duration_ms":12},{"result":"failed"}]})"));
    r = run({"monitor", "run", "m1"});
    // Status 3 reports the failed result, not a failed request, so the table is still printed and
    // standard error stays empty.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              "RUNNER  RESULT  MS  RUN  MESSAGE\nw1      passed  12  -    -\n-       failed  -   -    -\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(RunnerTest, EnvironmentCommands) {
    server.route(
        "GET", "/api/v1/environments?limit=1000",
        Reply::json(200, R"({"items":[{"name":"staging","value_names":["a","b"],"suites":["smoke"]}]})"));
    CliResult r = run({"environment", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "NAME     OWNER  SELECTOR  VALUES  SUITES  MONITORS\nstaging  -      -         a,b     smoke   -\n");

    server.route("GET", "/api/v1/environments/eu%20west",
                 Reply::json(200, R"({"name":"eu west","values":{"k":"v"},"runners":[]})"));
    r = run({"environment", "show", "eu west"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Values print as JSON, hence the quotes around v, and an empty runners list becomes a
    // sentence instead of an empty table.
    EXPECT_TRUE(r.out.ends_with("\nvalues:\n  k \"v\"\n\nno online runner matches its selector\n")) << r.out;
    EXPECT_EQ(json::parse(run_json({"environment", "show", "eu west"}).out)["values"]["k"], "v");

    // No route is set for this name: the lookup must fail with status 1 and leave standard output
    // empty.
    r = run({"environment", "show", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace cv::runner_test
