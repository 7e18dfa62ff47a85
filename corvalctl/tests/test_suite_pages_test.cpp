// The listings of the test and suite groups read page by page: `test runs` (its passed runs left
// out in both modes), `suite runs` and `runner list` over several pages, odd replies read as the
// JSON reader reads them, and a page that fails after others printing nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::e2e {
namespace {

using nlohmann::json;
using testing::CliResult;
using testing::Reply;

class ListingPagesCliTest : public ServerCliTest {};

TEST_F(ListingPagesCliTest, TestRunsLeavesOutPassedRunsOfEveryPage) {
    // Repeated keys (the last counts), numbers at the edges of their kinds, an item that is not an
    // object, and members of the pages besides their items (the last page's are kept).
    server.route("GET", "/api/v1/tests/web/runs?limit=1000",
                 Reply::json(200, R"({"total":1,"items":[{"id":"a","result":"passed"},
                     {"id":"b","id":"b2","result":"failed","duration_ms":18446744073709551615},
                     {"id":"c","result":"failed","result":"passed"}],"next_cursor":"p 2"})"));
    server.route("GET", "/api/v1/tests/web/runs?limit=1000&cursor=p%202",
                 Reply::json(200, R"({"items":[7,{"id":"d","result":"passed","result":"error",
                     "duration_ms":-0,"message":1.5e300}],"total":2,"next_cursor":null,"zeta":[]})"));

    const CliResult table = run({"test", "runs", "web"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out,
              "RUN  MONITOR  SUITE RUN  RUNNER  RESULT  STARTED  MS                    MESSAGE\n"
              "b2   -        -          -       failed  -        18446744073709551615  -\n"
              "-    -        -          -       -       -        -                     -\n"
              "d    -        -          -       error   -        0                     1.5e+300\n");

    const CliResult kept = run_json({"test", "runs", "web"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out,
              "{\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"duration_ms\": 18446744073709551615,\n"
              "      \"id\": \"b2\",\n"
              "      \"result\": \"failed\"\n"
              "    },\n"
              "    7,\n"
              "    {\n"
              "      \"duration_ms\": 0,\n"
              "      \"id\": \"d\",\n"
              "      \"message\": 1.5e+300,\n"
              "      \"result\": \"error\"\n"
              "    }\n"
              "  ],\n"
              "  \"next_cursor\": null,\n"
              "  \"total\": 2,\n"
              "  \"zeta\": []\n"
              "}\n");
    const json all = json::parse(run_json({"test", "runs", "web", "--all"}).out);
    EXPECT_EQ(all["items"].size(), 5u);
    EXPECT_EQ(all["total"], 2);
}

TEST_F(ListingPagesCliTest, TestRunsWithoutAnyKeptRunOrAnObjectPage) {
    server.route("GET", "/api/v1/tests/web/runs?limit=1000", Reply::json(200, R"([1,2])"));
    const CliResult table = run({"test", "runs", "web"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, "RUN  MONITOR  SUITE RUN  RUNNER  RESULT  STARTED  MS  MESSAGE\n");
    EXPECT_EQ(run_json({"test", "runs", "web"}).out, "{\n  \"items\": [],\n  \"next_cursor\": null\n}\n");
}

TEST_F(ListingPagesCliTest, APageThatFailsAfterOthersPrintsNothing) {
    const struct {
        std::string first;
        std::vector<std::string> args;
    } cases[] = {
        {"/api/v1/tests/web/runs?limit=1000", {"test", "runs", "web"}},
        {"/api/v1/tests/web/runs?limit=1000", {"test", "runs", "web", "--all"}},
        {"/api/v1/suite-runs?limit=1000", {"suite", "runs"}},
        {"/api/v1/agents?kind=corvalith-agent&limit=1000", {"runner", "list", "--group", "pool"}},
    };
    for (const auto& c : cases) {
        server.route("GET", c.first, Reply::json(200, R"({"items":[{"id":"r1"}],"next_cursor":"n"})"));
        server.route("GET", c.first + "&cursor=n", Reply::json(500, R"({"error":"down"})"));
        for (bool json_mode : {false, true}) {
            const CliResult r = json_mode ? run_json(c.args) : run(c.args);
            // Nothing of the first page; in json mode the error reply is what standard output gets.
            EXPECT_NE(r.status, 0) << c.args[0];
            EXPECT_EQ(r.out, json_mode ? "{\n  \"error\": \"down\"\n}\n" : "") << c.args[0];
            EXPECT_EQ(r.err, "error: 500 HTTP 500\n") << c.args[0];
        }
    }
}

TEST_F(ListingPagesCliTest, RunnerListSortsTheRunnersOfEveryPage) {
    server.route("GET", "/api/v1/agents?kind=corvalith-agent&limit=1000",
                 Reply::json(200, R"({"items":[{"host_name":"z","labels":{"pool":"b"}},
                     {"host_name":"y"}],"next_cursor":"2"})"));
    server.route("GET", "/api/v1/agents?kind=corvalith-agent&limit=1000&cursor=2",
                 Reply::json(200, R"({"items":[{"host_name":"x","labels":{"pool":"a","pool":"b"}},
                     {"host_name":"w","labels":{"pool":"a"}}]})"));
    const CliResult r = run({"runner", "list", "--group", "pool"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "POOL  HOST  ONLINE      VERSION  API  CASES  DESKTOP  TRUST  DRAIN\n"
              "a     w     never seen  -        -    -      -        -      -\n"
              "b     x     never seen  -        -    -      -        -      -\n"
              "b     z     never seen  -        -    -      -        -      -\n"
              "-     y     never seen  -        -    -      -        -      -\n");
    const json listing = json::parse(run_json({"runner", "list"}).out);
    EXPECT_EQ(listing["items"].size(), 4u);
    EXPECT_EQ(listing["items"][2]["labels"]["pool"], "b");
}

TEST_F(ListingPagesCliTest, ASuiteRunReplyThatIsNoJsonValueFails) {
    // The started run must be one JSON value: a text, an empty or a cut reply is refused as the
    // JSON reader reports it, while a JSON string is a reply without an id.
    const struct {
        const char* body;
        int status;
        const char* out;
    } cases[] = {
        {"oops", 1, ""},
        {"", 1, ""},
        {R"({"id":"r1")", 1, ""},
        {R"("oops)", 1, ""},
        {R"("oops")", 0, "run:   -\nstate: -\ncases: -\n\ncorvalctl suite run-show -\n"},
        {R"({"id":"r1","id":"r2","state":"queued"})", 0,
         "run:   r2\nstate: queued\ncases: -\n\ncorvalctl suite run-show r2\n"},
    };
    for (const auto& c : cases) {
        server.route("POST", "/api/v1/suite-runs", Reply::json(201, c.body));
        const CliResult r = run({"--no-wait", "suite", "run", "smoke"});
        EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.body;
        if (c.status != 0) {
            EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        }
    }
}

TEST_F(ListingPagesCliTest, RepliesPrintedWithWhatTheCommandAdded) {
    // The member the command adds replaces the reply's own; a repeated key counts once, its last
    // value; a reply that is not an object is printed as it came.
    const std::string shot = (home.path() / "s.png").string();
    const struct {
        const char* route;
        const char* body;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"/api/v1/explore-sessions/s/do",
         R"({"screenshot":1,"screenshot":"aGk=","screenshot_file":"old","n":18446744073709551615,"result":"passed"})",
         {"test", "explore", "do", "x", "--session", "s", "--screenshot", "s.png"},
         "{\n  \"n\": 18446744073709551615,\n  \"result\": \"passed\",\n  \"screenshot_file\": \"" + shot +
             "\"\n}\n"},
        {"/api/v1/explore-sessions/s/do",
         R"({"screenshot":5,"f":-0.0})",
         {"test", "explore", "do", "x", "--session", "s", "--screenshot", "t.png"},
         "{\n  \"f\": -0.0\n}\n"},
        {"/api/v1/explore-sessions/s/do",
         R"([1,{"screenshot":"aGk="}])",
         {"test", "explore", "do", "x", "--session", "s", "--screenshot", "u.png"},
         "[\n  1,\n  {\n    \"screenshot\": \"aGk=\"\n  }\n]\n"},
        {"/api/v1/test-runs/r",
         R"({"id":"r","evidence":[],"evidence_files":"x","evidence_files":"y"})",
         {"test", "run-show", "r", "--evidence", "ev"},
         "{\n  \"evidence\": [],\n  \"evidence_files\": [],\n  \"id\": \"r\"\n}\n"},
        {"/api/v1/test-runs/r",
         R"({"id":"r","evidence_files":"x"})",
         {"test", "run-show", "r"},
         "{\n  \"evidence_files\": \"x\",\n  \"id\": \"r\"\n}\n"},
    };
    for (const auto& c : cases) {
        server.route(std::string(c.route).ends_with("/do") ? "POST" : "GET", c.route,
                     Reply::json(200, c.body));
        const CliResult r = run_json(c.args);
        EXPECT_EQ(r.out, c.out) << c.body << "\n" << r.err;
    }
    EXPECT_EQ(cv::testing::read_whole_file(home.path() / "s.png"), "hi");
}

}  // namespace
}  // namespace cv::e2e
