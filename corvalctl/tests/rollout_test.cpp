// `rollout`, `releases` and `pin`, end to end through the program against the fake server: the
// requests sent, their bodies, what is printed and the exit statuses.
#include <signal.h>

#include <chrono>
#include <thread>

#include "corvalctl/tests/delivery_support.hpp"

namespace cv::e2e::delivery_test {
namespace {

using RolloutTest = DeliveryTest;
using PinTest = DeliveryTest;

// The routes are keyed by the whole query, so the second row appears in the table only if the next
// request repeats the state filter and the limit and adds the cursor from the first page.
TEST_F(RolloutTest, ListReadsEveryPageWithTheStateFilter) {
    // current_stage counts from zero: 1 picks the second of the two stages, which is why the table
    // shows "all" and not "canary". The half second in created_at is dropped when printed, not
    // rounded.
    server.route(
        "GET", "/api/v1/rollouts?state=paused&limit=1000",
        ok({{"items", json::array({{{"number", 3},
                                    {"agent_kind", "vector"},
                                    {"state", "paused"},
                                    {"from_revision", 6},
                                    {"to_revision", 7},
                                    {"current_stage", 1},
                                    {"stages", json::array({{{"name", "canary"}}, {{"name", "all"}}})},
                                    {"created_at", "2026-02-01T10:00:00.5Z"}}})},
            {"next_cursor", "n"}}));
    // A sparse last page. Without next_cursor the listing ends here, current_stage 5 lies past the
    // end of an empty stages array and must print "-", and the missing kind, state, revisions and
    // date print the same way.
    server.route(
        "GET", "/api/v1/rollouts?state=paused&limit=1000&cursor=n",
        ok({{"items", json::array({{{"number", 4}, {"current_stage", 5}, {"stages", json::array()}}})}}));
    CliResult r = run({"rollout", "list", "--state", "paused"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The arrow takes three bytes in UTF-8 but must count as one column: "r6 → r7" is 7 wide, so 4
    // spaces bring it to the 11 columns that "REVISIONS" and its gap take up.
    EXPECT_EQ(r.out,
              "ROLLOUT  AGENT KIND  STATE   REVISIONS  STAGE  CREATED\n"
              "RO-3     vector      paused  r6 \u2192 r7    all    2026-02-01T10:00:00Z\n"
              "RO-4     -           -       - \u2192 -      -      -\n");
    server.route("GET", "/api/v1/rollouts?limit=1000", ok({{"items", json::array()}}));
    EXPECT_EQ(json::parse(run_json({"rollout", "list"}).out)["items"], json::array());
}

TEST_F(RolloutTest, StartTakesTheLatestRevisionUnlessGiven) {
    // from_revision is not something the command sends, so the "r6" in the printed line can come
    // only from this reply.
    server.route("POST", "/api/v1/rollouts",
                 ok({{"number", 9}, {"agent_kind", "alloy"}, {"from_revision", 6}, {"to_revision", 8}}));
    CliResult given = run({"rollout", "start", "alloy", "--to", "8", "--policy", "canary"});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(given.out, "started RO-9 (alloy) r6 \u2192 r8\n");
    EXPECT_EQ(sent(), V{"POST /api/v1/rollouts"});
    // The whole body is compared, so an extra key would fail the test too. The revision given as
    // text on the command line has to arrive as a number.
    EXPECT_EQ(last_body(), (json{{"agent_kind", "alloy"}, {"to_revision", 8}, {"policy", "canary"}}));

    // This empties the record of requests, so that sent() starts again from nothing; the POST
    // route set above still answers the next run.
    server.clear_requests();
    server.route("GET", "/api/v1/spec/revisions/latest", ok({{"revision", 12}}));
    EXPECT_EQ(run({"rollout", "start", "elastic-agent"}).status, 0);
    EXPECT_EQ(sent(), (V{"GET /api/v1/spec/revisions/latest", "POST /api/v1/rollouts"}));
    // Without --to, the revision comes from the lookup just before the POST. A policy that was not
    // given is sent as an explicit null; the key is not left out.
    EXPECT_EQ(last_body(), (json{{"agent_kind", "elastic-agent"}, {"to_revision", 12}, {"policy", nullptr}}));

    server.clear_requests();
    // A revision that is a string, even one made of digits, does not count as a revision. The
    // command quotes the reply in its error and stops after the lookup, so no rollout is started
    // from a doubtful number.
    server.route("GET", "/api/v1/spec/revisions/latest", ok({{"revision", "12"}}));
    CliResult no_revision = run({"rollout", "start", "vector"});
    EXPECT_EQ(no_revision.status, 1);
    EXPECT_EQ(no_revision.err, "error: no revision in {\"revision\":\"12\"}\n");
    EXPECT_EQ(sent(), V{"GET /api/v1/spec/revisions/latest"});
}

TEST_F(RolloutTest, SteeringActionsPostTheirWordWithTheReason) {
    for (const std::string action : {"pause", "resume", "advance", "abort", "approve", "start-stage"}) {
        // The state in the reply is the action with a "d" added, which gives odd words such as
        // "abortd" and "start-staged". The printed line can match only if it shows the server's
        // state and not wording built into the program.
        server.route("POST", "/api/v1/rollouts/RO-5/" + action, ok({{"number", 5}, {"state", action + "d"}}));
        CliResult r = run({"rollout", action, "RO-5"});
        EXPECT_EQ(r.status, 0) << action << r.err;
        EXPECT_EQ(r.out, "RO-5: " + action + "d\n");
        EXPECT_EQ(last_body(), (json{{"reason", nullptr}}));
    }
    CliResult reason = run({"rollout", "approve", "RO-5", "--reason", "ok"});
    EXPECT_EQ(last_body(), (json{{"reason", "ok"}}));
    // This takes the place of the success reply the loop set for the same path. A refusal by the
    // server ends with status 3, apart from the 1 and 2 that the other failures in these tests end
    // with, and prints nothing on standard output.
    server.route("POST", "/api/v1/rollouts/RO-5/start-stage",
                 Reply::json(422, R"({"title":"reason required"})"));
    CliResult refused = run({"rollout", "start-stage", "RO-5"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
}

TEST_F(RolloutTest, ShowAndReleases) {
    // The record mixes values that are empty, null and absent: halt_reason is "" and still leaves
    // its colon after the state, from_revision is null and policy is missing, and both of those
    // print "-". The three guardrails are one that holds, one that is breached and one with
    // neither a value nor a verdict.
    const json rollout = {
        {"number", 3},
        {"agent_kind", "vector"},
        {"state", "halted"},
        {"halt_reason", ""},
        {"from_revision", nullptr},
        {"to_revision", 7},
        {"change_sets", json::array({12, 13})},
        {"created_at", "2024-05-01T10:00:00.123456Z"},
        {"created_by", "ann"},
        {"stages",
         json::array(
             {{{"idx", 0},
               {"name", "canary"},
               {"state", "done"},
               {"agents_applied", 3},
               {"agents_total", 10},
               {"bake_time", "10m"},
               {"guardrails", json::array({{{"name", "err"}, {"value", 0.5}, {"threshold", 1}, {"ok", true}},
                                           {{"name", "lat"}, {"value", 3}, {"threshold", 2}, {"ok", false}},
                                           {{"name", "x"}, {"threshold", 2}}})}}})}};
    server.route("GET", "/api/v1/rollouts/3", ok(rollout));
    CliResult r = run({"rollout", "show", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A guardrail prints as name, value/threshold and verdict. The value gets two decimals while
    // the threshold stays as it came, so 0.5 against 1 reads "0.50/1"; a missing value becomes "-"
    // and a missing ok becomes "?", not a breach.
    EXPECT_EQ(r.out,
              "rollout:     RO-3 vector\n"
              "state:       halted: \n"
              "revisions:   - \u2192 r7\n"
              "change sets: CS-12, CS-13\n"
              "policy:      -\n"
              "created:     2024-05-01T10:00:00Z by ann\n"
              "\n"
              "#  STAGE   STATE  APPLIED  BAKE  GUARDRAILS\n"
              "0  canary  done   3/10     10m   err 0.50/1 ok; lat 3.00/2 BREACHED; x -/2 ?\n");
    // JSON output hands the record on unchanged: the fraction of a second, the nulls and the empty
    // halt_reason, which the table shortens or replaces, must still be there.
    EXPECT_EQ(json::parse(run_json({"rollout", "show", "3"}).out), rollout);

    server.route("GET", "/api/v1/releases",
                 ok({{"items", json::array({{{"agent_kind", "vector"},
                                             {"revision", 7},
                                             {"rollout_id", "ro-1"},
                                             {"set_at", "2026-01-01T00:00:00.9Z"}}})},
                     {"next_cursor", "ignored"}}));
    CliResult releases = run({"releases"});
    EXPECT_EQ(releases.out,
              "AGENT KIND  REVISION  ROLLOUT  SET\n"
              "vector      7         ro-1     2026-01-01T00:00:00Z\n");
    // Releases are read with one plain request. If the cursor in the reply were followed, the last
    // request sent would carry it and differ from this path.
    EXPECT_EQ(sent().back(), "GET /api/v1/releases");
}

TEST_F(RolloutTest, WaitFollowsTheRolloutToAFinalState) {
    // Builds one poll's reply. The stage index is passed as json and selects the stage named in
    // the progress line, while applied over the fixed total of 4 gives its count.
    auto state_of = [](std::string state, json stage_index, int applied) {
        return ok({{"number", 7},
                   {"state", std::move(state)},
                   {"current_stage", std::move(stage_index)},
                   {"stages", json::array({{{"name", "canary"},
                                            {"state", "baking"},
                                            {"agents_applied", applied},
                                            {"agents_total", 4}}})}});
    };
    // Already final: one request, one line.
    server.route("GET", "/api/v1/rollouts/7", state_of("completed", 0, 4));
    CliResult done = run({"rollout", "wait", "7"});
    EXPECT_EQ(done.status, 0);
    // Progress goes to standard error and the final record to standard output, so that with JSON
    // output the latter can be parsed as it stands.
    EXPECT_EQ(done.err, "RO-7 completed: stage canary baking 4/4\n");
    EXPECT_TRUE(done.out.starts_with("rollout:     RO-7 -\nstate:       completed\n")) << done.out;
    EXPECT_EQ(server.request_count(), 1u);

    // Repeated lines are written once; "Completed" is not final; halted ends with 3.
    server.clear_requests();
    // The replies are served in order, one for each poll. Four polls give three lines, because the
    // second reply would print the same text as the first; index -1 selects no stage, so the
    // "Completed" line ends after the state.
    server.route("GET", "/api/v1/rollouts/7",
                 std::vector<Reply>{state_of("running", 0, 1), state_of("running", 0, 1),
                                    state_of("Completed", -1, 1), state_of("halted", 0, 2)});
    CliResult halted = run_json({"rollout", "wait", "7"}, cv::e2e::kQuickPolls);
    EXPECT_EQ(halted.status, 3);
    EXPECT_EQ(
        halted.err,
        "RO-7 running: stage canary baking 1/4\nRO-7 Completed\nRO-7 halted: stage canary baking 2/4\n");
    EXPECT_EQ(json::parse(halted.out)["state"], "halted");
    EXPECT_EQ(server.request_count(), 4u);

    // An aborted rollout is final too and ends with 3, like a halted one. Without a number the
    // line reads "RO-null", and a stage index with no stages array to look in adds nothing to it.
    server.route("GET", "/api/v1/rollouts/7", ok({{"state", "aborted"}, {"current_stage", 0}}));
    CliResult aborted = run({"rollout", "wait", "7"});
    EXPECT_EQ(aborted.status, 3);
    EXPECT_EQ(aborted.err, "RO-null aborted\n");
}

TEST_F(RolloutTest, AnUnusablePollIntervalIsRefusedByTheWaitAlone) {
    server.route("GET", "/api/v1/rollouts?limit=1000", ok({{"items", json::array()}}));
    // The setting is checked before the wait sends its first request, hence status 2 and a request
    // count of zero. The list command below gets the same environment and must not fail over a
    // value it has no use for.
    const cv::testing::EnvVars bad{{"CORVALCTL_POLL_INTERVAL_MS", "abc"}};
    CliResult r = run({"rollout", "wait", "7"}, bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "error: CORVALCTL_POLL_INTERVAL_MS: expected a whole number from 1 to 2000, got \"abc\"\n");
    EXPECT_EQ(server.request_count(), 0u);
    // A command that does not wait runs as usual.
    r = run({"rollout", "list"}, bad);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(RolloutTest, CtrlCEndsAWaitAtOnce) {
    // The counter lives in the handler: the first request is answered at once, so the child can
    // print its first line, and later ones are held for 3 seconds so that the signal can land
    // while a reply is outstanding.
    server.route("GET", "/api/v1/rollouts/7", [n = 0](const cv::testing::RecordedRequest&) mutable {
        if (n++ > 0) std::this_thread::sleep_for(std::chrono::seconds(3));  // a slow reply
        return Reply::json(200, R"({"number":7,"state":"running"})");
    });
    // The program runs as a child process here because the test has to send it a signal while it
    // is still running, and then see how it ended.
    cv::testing::CliProcess child(
        CORVALCTL_BIN,
        cv::testing::server_cli_options(home, server.base_url(), {"rollout", "wait", "7"}, "crv_t"));
    // Seeing this line proves that the first poll was answered, so the pause that follows is
    // measured from a known point and not from process start.
    ASSERT_TRUE(child.wait_for_err("RO-7 running\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // into the second, slow request
    const auto before = std::chrono::steady_clock::now();
    child.send_signal(SIGINT);
    CliResult r = child.finish();
    // The bound tells an immediate end from one that waits for the reply. If the second poll
    // starts 2 s after the first, its reply is due at about 5 s; waiting for it from the signal at
    // 2.5 s would take some 2.5 s, well past 1.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
    // The process must die of the signal itself, not exit normally with a similar code, so that a
    // calling shell sees an interrupt. The status is then 128 + 2 = 130.
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.out, "");
}

TEST_F(PinTest, AgentPins) {
    // Pins refer to agents by id, so the host name is looked up first. The body posted below
    // carries "ag-1" and not "web-01", and the two times that were not given are sent as null.
    server.route("GET", "/api/v1/hosts/web-01",
                 ok({{"agents", json::array({{{"id", "ag-1"}, {"kind", "vector"}}})}}));
    server.route("POST", "/api/v1/pins", ok({{"id", "pin-1"}, {"revision", 42}, {"agents", 1}}));
    CliResult r = run({"pin", "create", "--revision", "42", "--reason", "hold", "--agent", "web-01"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pin pin-1 to r42: 1 agent(s)\n");
    EXPECT_EQ(sent(), (V{"GET /api/v1/hosts/web-01", "POST /api/v1/pins"}));
    EXPECT_EQ(last_body(), (json{{"agent_id", "ag-1"},
                                 {"revision", 42},
                                 {"reason", "hold"},
                                 {"starts_at", nullptr},
                                 {"expires_at", nullptr}}));

    struct Case {
        json agents;
        V extra;
        int status;
        std::string err;
    };
    // After --kind has narrowed the host's agents, exactly one must remain, and its id must be a
    // non-empty string: a missing id, "" and the number 4 are refused alike. Status 2 is for the
    // case the user can settle by adding an option; what the host's own data rules out ends with
    // 1.
    const Case cases[] = {
        {json::array({{{"id", "a"}, {"kind", "vector"}}, {{"id", "b"}, {"kind", "alloy"}}}),
         {},
         2,
         "error: host h 1 has several agents; give --kind\n"},
        {json::array({{{"id", "a"}, {"kind", "alloy"}}}),
         {"--kind", "vector"},
         1,
         "error: host h 1 has no vector agent\n"},
        {json::array(), {}, 1, "error: host h 1 has no agents\n"},
        {json::array({{{"id", "a"}, {"kind", "vector"}}, {{"id", "b"}, {"kind", "vector"}}}),
         {"--kind", "vector"},
         1,
         "error: host h 1 has several vector agents\n"},
        {json::array({{{"kind", "vector"}}}), {}, 1, "error: host h 1 lists an agent without an id\n"},
        {json::array({{{"id", ""}, {"kind", "vector"}}}),
         {},
         1,
         "error: host h 1 lists an agent without an id\n"},
        {json::array({{{"id", 4}, {"kind", "vector"}}}),
         {"--kind", "vector"},
         1,
         "error: host h 1 lists an agent without an id\n"},
    };
    for (const Case& c : cases) {
        server.clear_requests();
        // The space in the host name is encoded in the path, while the messages expected above
        // show the name as it was typed.
        server.route("GET", "/api/v1/hosts/h%201", ok({{"agents", c.agents}}));
        V args = {"pin", "create", "--revision", "1", "--reason", "r", "--agent", "h 1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliResult failed = run(args);
        EXPECT_EQ(failed.status, c.status) << c.agents;
        EXPECT_EQ(failed.err, c.err);
        EXPECT_EQ(sent(), V{"GET /api/v1/hosts/h%201"}) << "nothing posted";
    }
}

TEST_F(PinTest, SelectorPinsAndTheChoiceOfPin) {
    server.route("POST", "/api/v1/pins", ok({{"id", "p"}, {"revision", 3}, {"agents", 20}}));
    // The selector has one term of each form: "env=prod" becomes an entry in matchLabels and "tier
    // in (web)" an expression with operator "In". Repeated kinds keep their order and duplicates,
    // and "tomorrow" is sent as written, which leaves the reading of dates to the server.
    CliResult r = run({"pin", "create", "--revision", "3", "--reason", "freeze", "--selector",
                       "env=prod,tier in (web)", "--kind", "telegraf", "--kind", "vector", "--kind", "vector",
                       "--from", "tomorrow", "--until", "2026-01-01T00:00:00Z"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_body(),
              (json{{"selector",
                     {{"matchLabels", {{"env", "prod"}}},
                      {"matchExpressions",
                       json::array({{{"key", "tier"}, {"operator", "In"}, {"values", {"web"}}}})}}},
                    {"agent_kinds", {"telegraf", "vector", "vector"}},
                    {"revision", 3},
                    {"reason", "freeze"},
                    {"starts_at", "tomorrow"},
                    {"expires_at", "2026-01-01T00:00:00Z"}}));
    server.clear_requests();
    // The second and third entries fix the order of the checks: both have an unclosed selector,
    // but without --kind the missing option is what gets reported, and the selector's own error
    // shows once a kind is given. The messages are compared as prefixes, since the parser's detail
    // follows "invalid selector: ".
    const std::pair<V, std::string> refusals[] = {
        {{"--agent", "h", "--kind", "telegraf", "--kind", "vector"}, "an agent pin takes one --kind"},
        {{"--selector", "env in (prod"}, "a selector pin needs --kind"},
        {{"--selector", "env in (prod", "--kind", "vector"}, "invalid selector: "},
        {{"--kind", "vector"}, "give --selector with --kind, or --agent HOST"},
    };
    for (const auto& [extra, message] : refusals) {
        V args = {"pin", "create", "--revision", "1", "--reason", "r"};
        args.insert(args.end(), extra.begin(), extra.end());
        CliResult refused = run(args);
        EXPECT_EQ(refused.status, 2) << message;
        EXPECT_TRUE(refused.err.starts_with("error: " + message)) << refused.err;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PinTest, ListAndDelete) {
    // The two pins cover both targets. One with agent_id shows that agent; the other shows its
    // kinds, and its empty selector, which sets no condition, reads as "(all hosts)". A count of 0
    // prints as 0, not as the "-" used for missing values.
    server.route("GET", "/api/v1/pins",
                 ok({{"items", json::array({{{"id", "p1"},
                                             {"revision", 4},
                                             {"agent_id", "ag-1"},
                                             {"agents", 1},
                                             {"active_now", true},
                                             {"reason", "hold"}},
                                            {{"id", "p2"},
                                             {"revision", 5},
                                             {"agent_kinds", {"vector", "alloy"}},
                                             {"selector", json::object()},
                                             {"agents", 0},
                                             {"active_now", false},
                                             {"starts_at", "2026-05-01T00:00:00.1Z"},
                                             {"reason", "later"}}})},
                     {"next_cursor", "more"}}));
    CliResult list = run({"pin", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "ID  REVISION  TARGET                    AGENTS  ACTIVE  FROM                  UNTIL  REASON\n"
              "p1  r4        agent ag-1                1       yes     -                     -      hold\n"
              "p2  r5        vector,alloy (all hosts)  0       no      2026-05-01T00:00:00Z  -      later\n");
    // The cursor is not followed here, but the user is told that the list may be incomplete. The
    // warning goes to standard error and leaves the status at 0, so the table on standard output
    // stays usable.
    EXPECT_EQ(list.err, "warning: only the first page of /api/v1/pins was read\n");
    EXPECT_EQ(sent(), V{"GET /api/v1/pins"});

    // A 204 reply has no body, so the printed object is built from the argument: the id is encoded
    // in the path but appears in the output as typed.
    server.route("DELETE", "/api/v1/pins/a%20b", Reply::json(204, ""));
    EXPECT_EQ(run_json({"pin", "delete", "a b"}).out, "{\n  \"deleted\": \"a b\"\n}\n");
    // An empty ID is refused as a usage error, since the request path would otherwise end without
    // naming a pin.
    CliResult empty = run({"pin", "delete", ""});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err, "error: ID must not be empty\n");
}

}  // namespace
}  // namespace cv::e2e::delivery_test
