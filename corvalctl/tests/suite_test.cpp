// `suite` end to end through the program against the fake server: `suite run` with its body, its
// follow loop (polls, timeout, Ctrl-C, the live form on a terminal), its statuses and its files;
// `suite list`, `show`, `runs`, `run-show` and `cancel`.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "corvalctl/tests/server_cli_test.hpp"
#include "testing/cli_runner.hpp"

namespace cv::suite_test {
namespace {

using cv::testing::CliResult;
using cv::testing::Reply;
using nlohmann::json;
namespace fs = std::filesystem;

// Fixture for the `suite` commands. A test registers the replies of the fake server, runs the real
// program against it, and then checks the exit status, both output streams, the requests the
// server recorded and the files below the temporary home. Replies are matched on the method and
// the encoded target, query included, so a route written with `%20` or a given `limit` also pins
// how the program builds its URLs.
class SuiteTest : public cv::e2e::ServerCliTest {
  protected:
    // POST /api/v1/suite-runs answers with `run` and `status`.
    void started(json run, int status = 201) {
        // The status matters to the program: 201 is a run just created, while 200 means the
        // idempotency key was already known and brings out the replay notice. Calling this again
        // within a test replaces the earlier reply.
        server.route("POST", "/api/v1/suite-runs", Reply::json(status, run.dump()));
    }
    // The JSON body of the first request whose "METHOD target" is `what`.
    json body_of(const std::string& what) const {
        // An empty body comes back as JSON null, not as an empty object, so comparing the result
        // with `json::object()` proves that a literal `{}` was sent.
        for (const auto& r : server.requests()) {
            if (r.method + " " + r.target == what) return r.body.empty() ? json() : json::parse(r.body);
        }
        // ADD_FAILURE marks the test as failed without leaving it, so a value still has to be
        // returned; the caller's comparison then runs against null.
        ADD_FAILURE() << "no request " << what;
        return nullptr;
    }
    std::string read(const fs::path& rel) const { return cv::testing::read_whole_file(home.path() / rel); }
};

// A finished run with one passed case, shared between tests. A test that needs a variant copies it
// first. Its numbers show up in the expected texts: revision 42 as `r42`, and `duration_ms` 1500
// as `1.5s` in the follow table but as plain `1500` in `run-show`.
const json kFinishedPassed = json::parse(R"({"id":"r1","suite":"smoke","state":"finished","result":"passed",
    "source":{"kind":"revision","revision":42},"counts":{"cases":1,"passed":1},
    "cases":[{"test":"login","state":"finished","result":"passed","runner":{"name":"w1"},"duration_ms":1500}]})");

TEST_F(SuiteTest, RunStatusFollowsTheResult) {
    // Maps the run's `result` to the exit status. The match is exact: `Passed` and the empty
    // string count as an error (5), not as a pass. A null result and a missing one both give 7,
    // the status also used when waiting ends before the run does.
    const struct {
        json result;  // null: left out
        bool present;
        int status;
    } cases[] = {{"passed", true, 0}, {"failed", true, 4}, {"cancelled", true, 6}, {"error", true, 5},
                 {"", true, 5},       {"Passed", true, 5}, {nullptr, true, 7},     {nullptr, false, 7}};
    for (const auto& c : cases) {
        json run = {{"id", "r1"}, {"state", "finished"}};
        if (c.present) run["result"] = c.result;
        started(run);
        // The run is already finished in the reply to the POST, so the status comes from that
        // reply alone, and json mode prints it back unchanged.
        CliResult r = run_json({"suite", "run", "smoke"});
        EXPECT_EQ(r.status, c.status) << c.result << " " << r.err;
        EXPECT_EQ(json::parse(r.out), run);
    }
    EXPECT_EQ(server.request_count(), std::size(cases));  // a finished first reply is never polled
}

TEST_F(SuiteTest, RunSendsItsBodyAndPrintsTheStartedRunWithoutWaiting) {
    started(json{{"id", "r 9"}, {"state", "queued"}, {"counts", {{"cases", 3}}}});
    // Covers how options turn into the body: a repeated `--test` keeps its order, a repeated
    // `--param` key takes the last value (`k` becomes 2), `e=` is a valid empty value, and the
    // doubled prefix of `CS-CS-7` is stripped down to `7`.
    CliResult r = run({"--no-wait",    "suite",     "run",     "--test",      "b*",      "--test",  "a",
                       "--change-set", "CS-CS-7",   "--param", "k=1",         "--param", "k=2",     "--param",
                       "e=",           "--retries", "2",       "--fail-fast", "--env",   "staging", "--junit",
                       "j.xml",        "--out",     "ev",      "--ref",       "abc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "run:   r 9\nstate: queued\ncases: 3\n\ncorvalctl suite run-show r 9\n");
    EXPECT_EQ(r.err, "");
    // nlohmann::json keeps object keys sorted, so the dumped text can be compared as a whole; this
    // also proves that no unexpected field was sent.
    EXPECT_EQ(
        last_body().dump(),
        R"({"environment":"staging","fail_fast":true,"params":{"e":"","k":"2"},"ref":"abc","retries":2,)"
        R"("source":{"change_set":"7"},"tests":["b*","a"]})");
    EXPECT_EQ(server.request_count(), 1u);
    // With `--no-wait` the command ends before there is a result, so `--junit` and `--out` are
    // accepted but no JUnit file is written.
    EXPECT_FALSE(fs::exists(home.path() / "j.xml"));
    // No key was given on this command line, so the program made one itself. It travels in the
    // header and is absent from the body compared above, whereas a key given by the user appears
    // in the body as well.
    EXPECT_TRUE(server.requests().back().header("idempotency-key").has_value());

    // A key the server knows: the replay notice, with --no-wait too.
    started(json{{"id", "r0"}, {"state", "finished"}}, 200);
    // `-3` must be read as the value of `--revision` and not as another option; it reaches the
    // server as a negative number.
    r = run({"--no-wait", "suite", "run", "smoke", "--revision", "-3", "--idempotency-key", "k1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "the idempotency key started suite run r0 before; following it\n");
    EXPECT_EQ(last_body().dump(), R"({"idempotency_key":"k1","source":{"revision":-3},"suite":"smoke"})");
}

TEST_F(SuiteTest, RunRefusalsSendNothing) {
    // Each line breaks a rule that can be checked locally: nothing to run, a suite combined with
    // `--test`, too many retries, two sources at once, `--cancel-on-timeout` without a timeout,
    // malformed values, an empty directory, or no subcommand. All give status 2, the usage error,
    // before a connection is made.
    const std::vector<std::vector<std::string>> lines = {
        {"suite", "run"},
        {"suite", "run", "s", "--test", "t"},
        {"suite", "run", "s", "--retries", "3"},
        {"suite", "run", "s", "--revision", "1", "--files"},
        {"suite", "run", "s", "--cancel-on-timeout"},
        {"suite", "run", "s", "--timeout", "soon"},
        {"suite", "run", "s", "--param", "novalue"},
        {"suite", "run", "s", "--out", ""},
        {"suite"},
    };
    for (const auto& line : lines) {
        CliResult r = run(line);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(run({"suite", "run", "s", "--timeout", "soon"}).err,
              "error: --timeout \"soon\": invalid duration \"soon\"\n");
    EXPECT_EQ(run({"suite", "run", "s", "--param", "=1"}).err, "error: expected KEY=VALUE, got \"=1\"\n");
}

TEST_F(SuiteTest, RunFollowsWithLongPollsAndWritesItsReports) {
    // The id holds a space to separate its two uses: request paths carry `r%201`, while messages
    // print `r 1`.
    started(json::parse(R"({"id":"r 1","state":"queued","counts":{"cases":1},
        "cases":[{"test":"login","state":"queued","waiting":{"reason":"quota","message":"no free slot"}}]})"));
    json running = json::parse(R"({"id":"r 1","state":"running","counts":{"cases":1},
        "cases":[{"test":"login","state":"running","waiting":{"reason":"quota","message":"still no slot"}}]})");
    json done = kFinishedPassed;
    done["id"] = "r 1";
    done["excluded"] = json::parse(R"([{"test":"old","reason":"quarantined"}])");
    // The list is served in order, so the first poll sees the run still going and the second sees
    // it finished. Two identical long polls in the request log are therefore expected, followed by
    // the report downloads, which come after the final state is known.
    server.route("GET", "/api/v1/suite-runs/r%201",
                 std::vector<Reply>{Reply::json(200, running.dump()), Reply::json(200, done.dump())});
    server.route("GET", "/api/v1/suite-runs/r%201/junit", Reply::text(200, "<testsuites/>"));
    server.route("GET", "/api/v1/suite-runs/r%201/report", Reply::text(200, "<html/>"));
    CliResult r = run({"suite", "run", "smoke", "--junit", "reports/junit.xml", "--report", "r.html"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "POST /api/v1/suite-runs", "GET /api/v1/suite-runs/r%201?wait=60s",
                          "GET /api/v1/suite-runs/r%201?wait=60s", "GET /api/v1/suite-runs/r%201/junit",
                          "GET /api/v1/suite-runs/r%201/report"}));
    // The first poll brought a different waiting text for the same test and reason, `still no
    // slot`, and it is not printed: the case is announced once, not at each poll.
    EXPECT_EQ(r.err, "login: no free slot\n");
    // The report paths are given relative to the home, but the `wrote` lines and the json fields
    // show them as absolute paths.
    const std::string wc = home.path().native();
    EXPECT_EQ(r.out,
              "TEST   RESULT  RUNNER  DURATION  MESSAGE\nlogin  passed  w1      1.5s      -\n"
              "excluded: old (quarantined)\n"
              "wrote " +
                  wc + "/reports/junit.xml\nwrote " + wc +
                  "/r.html\n"
                  "passed suite run r 1 (suite smoke, r42): 1 case(s), 1 passed, 1 excluded\n");
    EXPECT_EQ(read("reports/junit.xml"), "<testsuites/>");
    EXPECT_EQ(read("r.html"), "<html/>");

    // json mode: the reply with the files it wrote, the summary on standard error, no waiting lines.
    server.clear_requests();
    r = run_json({"suite", "run", "smoke", "--junit", "reports/junit.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json out = json::parse(r.out);
    EXPECT_EQ(out["junit_file"], wc + "/reports/junit.xml");
    // The file fields appear just for the reports that were asked for, so a script can test for
    // their presence.
    EXPECT_FALSE(out.contains("report_file") || out.contains("evidence_files"));
    EXPECT_EQ(r.err, "passed suite run r 1 (suite smoke, r42): 1 case(s), 1 passed, 1 excluded\n");
}

TEST_F(SuiteTest, RunStopsWaitingAtItsTimeout) {
    started(json{{"id", "r1"}, {"state", "queued"}});
    // A timeout of 0 means not a single poll: the log goes straight from the POST to the JUnit
    // request. The download error's status 1 takes precedence over the 7 of a timeout.
    CliResult r = run({"suite", "run", "smoke", "--timeout", "0", "--junit", "j.xml"});
    EXPECT_EQ(r.status, 1);  // the JUnit of a run still queued: the server's 404 ends the command
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"POST /api/v1/suite-runs", "GET /api/v1/suite-runs/r1/junit"}));

    server.clear_requests();
    r = run({"suite", "run", "smoke", "--timeout", "0"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(r.err,
              "suite run r1 still queued after 0; it goes on:\n  corvalctl suite run-show r1\n"
              "  corvalctl suite cancel r1\n");
    // The reply has neither cases nor a suite nor a source. The table is then just its header, and
    // the summary falls back to `tests` for the suite and to dashes for the rest.
    EXPECT_EQ(r.out,
              "TEST  RESULT  RUNNER  DURATION  MESSAGE\nqueued suite run r1 (tests, -, - (unreviewed)): 0 "
              "case(s)\n");

    server.clear_requests();
    server.route("POST", "/api/v1/suite-runs/r1/cancel",
                 Reply::json(200, R"({"id":"r1","state":"cancelling"})"));
    // The cancel request goes out once the timeout is reached, and the state in its reply replaces
    // the one known before, hence `still cancelling` rather than `still queued`. Cancelling does
    // not change the exit status: it stays 7, since the run has no result yet.
    r = run({"suite", "run", "smoke", "--timeout", "0", "--cancel-on-timeout"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(body_of("POST /api/v1/suite-runs/r1/cancel"), json::object());
    EXPECT_EQ(r.err,
              "cancelled suite run r1 at the timeout\nsuite run r1 still cancelling after 0; it goes on:\n"
              "  corvalctl suite run-show r1\n  corvalctl suite cancel r1\n");

    // A deadline 1.5 s away: each poll asks for the whole seconds left (at least one), none past it.
    server.clear_requests();
    // Each reply takes 700 ms, so polls start at about 0, 700 and 1400 ms, with 1.5, 0.8 and 0.1 s
    // left. The first is rounded down to 1 s and the others are raised to 1 s, so `wait=1s` is
    // expected each time.
    server.route("GET", "/api/v1/suite-runs/r1", [](const cv::testing::RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return Reply::json(200, R"({"id":"r1","state":"running"})");
    });
    r = run({"suite", "run", "smoke", "--timeout", "1500ms"});
    EXPECT_EQ(r.status, 7);
    const auto log = sent();
    // The number of polls depends on timing, so the test asks for the POST and at least one poll
    // instead of an exact count. The loop starts at 1 to skip the POST.
    ASSERT_GE(log.size(), 2u);
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i], "GET /api/v1/suite-runs/r1?wait=1s");
    EXPECT_NE(r.err.find("suite run r1 still running after 1500ms"), std::string::npos) << r.err;
}

TEST_F(SuiteTest, CtrlCDuringAHeldPollLeavesTheRunGoingOn) {
    started(json{{"id", "r1"}, {"state", "queued"}});
    // The flag is shared with the handler, which runs on the server's side and may still be
    // sleeping when a failed ASSERT leaves this function; a plain local would be gone by then. The
    // handler holds the poll for at most 200 times 50 ms, 10 s, so a test that fails cannot hang
    // the server.
    auto release = std::make_shared<std::atomic<bool>>(false);
    server.route("GET", "/api/v1/suite-runs/r1", [release](const cv::testing::RecordedRequest&) {
        for (int i = 0; i < 200 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Reply::json(200, R"({"id":"r1","state":"finished","result":"passed"})");
    });
    auto options = cv::testing::server_cli_options(
        home, server.base_url(), {"suite", "run", "smoke", "--timeout", "1h", "--junit", "j.xml"},
        "crv_test");
    // The program is started without waiting for its end, because the signal has to reach it while
    // it runs.
    cv::testing::CliProcess process(CORVALCTL_BIN, std::move(options));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The second request is the held poll. Waiting for it makes sure that SIGINT arrives during
    // the poll and not during start-up or the POST; the 30 s limit turns a program that never
    // polls into a failure instead of a hang.
    while (server.request_count() < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(server.request_count(), 2u);
    process.send_signal(SIGINT);
    CliResult r = process.finish();
    *release = true;
    // 130 is the shell convention of 128 plus SIGINT's number 2. Together with `signaled` being
    // false it shows that the program caught the signal and exited by itself, which is what lets
    // it print how to go on.
    EXPECT_EQ(r.status, 130);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(
        r.err,
        "interrupted; suite run r1 goes on:\n  corvalctl suite run-show r1\n  corvalctl suite cancel r1\n");
    EXPECT_EQ(r.out, "");
    // One hour is left, yet the poll asks for 60 s: a single wait is capped. No cancel request and
    // no JUnit request follow the interrupt.
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"POST /api/v1/suite-runs", "GET /api/v1/suite-runs/r1?wait=60s"}));
    EXPECT_FALSE(fs::exists(home.path() / "j.xml"));
}

TEST_F(SuiteTest, LiveProgressOnATerminal) {
    // `retries` 1 means two tries in all, which is where `of 2` comes from. The failed first try
    // of `login` is in both replies but must be shown once; that of `pay` appears first in the
    // final reply and must still be shown.
    started(json::parse(R"({"id":"r1","state":"running","retries":1,"counts":{"cases":2},
        "cases":[{"test":"login","state":"running","tries":[{"try":1,"result":"failed","message":"slow"}]},
                 {"test":"pay","state":"queued","waiting":{"reason":"runners","message":"no runner",
                  "runners":[{"runner":{"name":"w1"},"state":"offline"}]}}]})"));
    server.route("GET", "/api/v1/suite-runs/r1",
                 Reply::json(200, json::parse(R"({"id":"r1","state":"finished",
        "result":"failed","retries":1,"counts":{"cases":2,"failed":1,"flaky":1},
        "cases":[{"test":"login","state":"finished","result":"passed","flaky":true,"try":2,
                  "tries":[{"try":1,"result":"failed","message":"slow"}]},
                 {"test":"pay","state":"finished","result":"failed","try":2,"tries":[{"try":1,"result":"error"}]}]})")
                                      .dump()));
    // The server URL gets two extra slashes to show that they are dropped, both from the request
    // paths and from the printed link to the run.
    auto options = cv::testing::server_cli_options(home, server.base_url() + "//", {"suite", "run", "smoke"},
                                                   "crv_test");
    // With a terminal as standard output the program uses its live form, and what it prints is
    // collected in `r.terminal` while `r.out` stays empty. Polls are also shorter here, 5 s
    // instead of 60 s.
    options.stdout_terminal = true;
    CliResult r = cv::testing::run_cli(CORVALCTL_BIN, std::move(options));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out, "");
    std::string shown = r.terminal;  // the terminal ends its lines with "\r\n"
    // Erasing one character at `at` removes the `\r` and leaves `at` on the `\n`, so the next
    // search moves on and the loop ends.
    for (std::size_t at = 0; (at = shown.find("\r\n", at)) != std::string::npos;) shown.erase(at, 1);
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"POST /api/v1/suite-runs", "GET /api/v1/suite-runs/r1?wait=5s"}));
    EXPECT_EQ(r.err, "suite run r1: 2 case(s), waiting\nfollow it at " + server.base_url() +
                         "/testing/runs/r1\npay: no runner\n");
    EXPECT_EQ(shown,
              "TEST   RESULT          TRY     RUNNER  DURATION  MESSAGE\n"
              "login failed (try 1 of 2), retrying: slow\n"
              "login  passed (flaky)  2 of 2  -       -         -\n"
              "pay error (try 1 of 2), retrying\n"
              "pay    failed          2 of 2  -       -         -\n"
              "failed suite run r1 (tests, -, - (unreviewed)): 2 case(s), 1 flaky, 1 failed\n");
}

TEST_F(SuiteTest, ListAndShowResolveTheHeadRevisionsSuites) {
    // Builds one item of the files listing, with the TOML source as `content`. `spec` is appended
    // right after the `[spec]` header, so its plain keys must come before any table header of its
    // own.
    const auto file = [](const std::string& kind, const std::string& name, const std::string& spec) {
        const std::string dir = kind == "Suite" ? "suites/" : "tests/";
        return json{{"name", name},
                    {"owner", "web"},
                    {"path", dir + name + ".toml"},
                    {"content", "apiVersion = \"v1\"\nkind = \"" + kind + "\"\n[metadata]\nname = \"" + name +
                                    "\"\nowner = \"web\"\n[spec]\n" + spec}};
    };
    const std::string test_spec =
        "timeout = \"2m\"\nscript = \"export default 1\"\n[spec.browser]\nstartUrl = "
        "\"https://shop.example\"\n";
    // The `smoke` suite has three patterns, of which `gone-*` matches nothing, and a quarantined
    // test that still counts as matched, giving 2. The content of `broken` is not valid TOML:
    // listing must keep its row, with dashes, instead of failing as a whole.
    json suites = {{"revision", 42},
                   {"items",
                    {file("Suite", "smoke",
                          "tests = [\"checkout-*\", \"login\", \"gone-*\"]\nschedule = \"0 2 * * *\"\n"
                          "quarantine = [\"login\"]\n"),
                     json{{"name", "broken"}, {"path", "suites/broken.toml"}, {"content", "["}}}}};
    json tests = {{"revision", 42},
                  {"items", {file("Test", "login", test_spec), file("Test", "checkout-card", test_spec)}}};
    server.route("GET", "/api/v1/spec/revisions/latest/files?kind=Suite&include_content=true",
                 Reply::json(200, suites.dump()));
    server.route("GET", "/api/v1/spec/revisions/latest/files?kind=Test&include_content=true",
                 Reply::json(200, tests.dump()));
    // `show` asks for the five latest runs of the suite. The fraction of a second in `created_at`
    // is cut in the table, not rounded: `05.9Z` becomes `05Z`.
    server.route(
        "GET", "/api/v1/suite-runs?suite=smoke&limit=5",
        Reply::json(
            200,
            R"({"items":[{"id":"r1","suite":"smoke","result":"passed","created_at":"2026-01-02T03:04:05.9Z",
                     "source":{"kind":"revision","revision":41},"counts":{"cases":2,"flaky":0}}]})"));

    CliResult r = run({"suite", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "NAME    OWNER  TESTS                    MATCHED  SELECTOR\n"
              "smoke   web    checkout-*,login,gone-*  2        each test's own\n"
              "broken  -      -                        -        -\n");
    EXPECT_EQ(json::parse(run_json({"suite", "list"}).out), suites);

    r = run({"suite", "show", "smoke"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "name:       smoke\nowner:      web\npath:       suites/smoke.toml\nrevision:   42\n"
        "tests:      checkout-*, login, gone-*\nselector:   each test's own\nschedule:   0 2 * * * (UTC)\n"
        "quarantine: login\n\n"
        "TEST           ENTRY       OWNER  PATH\n"
        "checkout-card  checkout-*  web    tests/checkout-card.toml\n"
        "login          login       web    tests/login.toml\n"
        "warning: \"gone-*\" matches no test\n\n"
        "RUN  SUITE  RESULT  ENV  SOURCE    REVISION  REF  CASES  FLAKY  BY  CREATED\n"
        "r1   smoke  passed  -    revision  r41       -    2      0      -   2026-01-02T03:04:05Z\n");
    // In json mode the three replies are joined under `suite`, `tests` and `runs`. The suite keeps
    // its content, while the matched tests lose theirs.
    const json shown = json::parse(run_json({"suite", "show", "smoke"}).out);
    EXPECT_EQ(shown["suite"], suites["items"][0]);
    EXPECT_EQ(shown["tests"]["revision"], 42);
    EXPECT_EQ(shown["tests"]["items"].size(), 2u);
    EXPECT_FALSE(shown["tests"]["items"][0].contains("content"));
    EXPECT_EQ(shown["runs"]["items"][0]["id"], "r1");

    server.clear_requests();
    // Names are compared with case, so `Smoke` is not `smoke`. An unknown suite and one that
    // cannot be parsed both end after the single request for the suites.
    r = run({"suite", "show", "Smoke"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: suite Smoke does not exist in r42\n");
    r = run({"suite", "show", "broken"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: suites/broken.toml: not a Suite\n");
    EXPECT_EQ(server.request_count(), 2u);  // neither asked for the tests nor the runs
}

TEST_F(SuiteTest, RunsRunShowAndCancel) {
    // In a query a space is encoded as `+` and a comma as `%2C`, unlike in a path, where the space
    // is `%20`. The first page carries `next_cursor`, so the same query is repeated with
    // `cursor=c`; the second page has none, which ends the loop, and the rows of both make one
    // table.
    server.route(
        "GET", "/api/v1/suite-runs?state=queued%2Crunning&ref=a+b&limit=1000",
        Reply::json(200, R"({"items":[{"id":"r2","state":"running","requested_by":{"display_name":"Ann"},
                     "trigger":"schedule"}],"next_cursor":"c"})"));
    server.route("GET", "/api/v1/suite-runs?state=queued%2Crunning&ref=a+b&limit=1000&cursor=c",
                 Reply::json(200, R"({"items":[{"id":"r1"}]})"));
    CliResult r = run({"suite", "runs", "--state", "queued,running", "--ref", "a b"});
    ASSERT_EQ(r.status, 0) << r.err;
    // `r2` has no result yet, so the RESULT column shows its state instead; `r1` has neither and
    // gets a dash.
    EXPECT_EQ(r.out,
              "RUN  SUITE  RESULT   ENV  SOURCE  REVISION  REF  CASES  FLAKY  BY   CREATED\n"
              "r2   -      running  -    -       -         -    -      -      Ann  -\n"
              "r1   -      -        -    -       -         -    -      -      -    -\n");

    // The id typed is `r/1`, with its slash encoded so that it stays one path segment, while the
    // reply calls the run `r1`. The JUnit is then fetched under the id from the reply.
    server.route("GET", "/api/v1/suite-runs/r%2F1", Reply::json(200, kFinishedPassed.dump()));
    server.route("GET", "/api/v1/suite-runs/r1/junit", Reply::text(200, "<x/>"));
    r = run({"suite", "run-show", "r/1", "--junit", fs::path(home.path() / "abs.xml").native()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("run:          r1\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("login  finished  passed  1 of 1  w1      -        1500  -    -\nwrote " +
                                (home.path() / "abs.xml").native() + "\n"))
        << r.out;
    EXPECT_EQ(read("abs.xml"), "<x/>");
    EXPECT_EQ(json::parse(run_json({"suite", "run-show", "r/1"}).out), kFinishedPassed);

    server.route("POST", "/api/v1/suite-runs/r%201/cancel",
                 Reply::json(200, R"({"id":"r 1","state":"cancelling","counts":{"cases":0}})"));
    r = run({"suite", "cancel", "r 1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body_of("POST /api/v1/suite-runs/r%201/cancel"), json::object());
    EXPECT_EQ(r.out,
              "TEST  RESULT  RUNNER  DURATION  MESSAGE\n\ncancelling suite run r 1 (tests, -, - "
              "(unreviewed)): 0 case(s)\n");
}

TEST_F(SuiteTest, EvidenceOfHostileTestNamesStaysInsideItsDirectory) {
    // Test names become folder names, so each case tries one that would misbehave: `..` and the
    // empty name become `case`, the slash in `a/b` and the colon in `C:` become underscores. `x`
    // was retried and gets a folder for each try. `ok` passed, so its evidence is not downloaded,
    // whereas an `unknown` result is treated like a failure.
    const json run = json::parse(R"({"id":"r1","state":"finished","result":"failed","cases":[
        {"test":"..","result":"failed","test_run":"t1"},
        {"test":"a/b","result":"failed","test_run":"t2"},
        {"test":"C:","result":"error","test_run":"t3"},
        {"test":"","result":"unknown","test_run":"t4"},
        {"test":"x","result":"failed","test_run":"t5","try":2,"tries":[{"try":1,"result":"failed","test_run":"t6"}]},
        {"test":"ok","result":"passed","test_run":"t7"}]})");
    server.route("GET", "/api/v1/suite-runs/r1", Reply::json(200, run.dump()));
    for (int i = 1; i <= 7; ++i) {
        const std::string id = "t" + std::to_string(i);
        server.route(
            "GET", "/api/v1/test-runs/" + id,
            Reply::json(200, R"({"evidence":[{"idx":0,"kind":"screenshot","media_type":"image/png"}]})"));
        server.route("GET", "/api/v1/test-runs/" + id + "/evidence/0", Reply::text(200, "png of " + id));
    }
    CliResult r = run_json({"suite", "run-show", "r1", "--evidence", "ev"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path ev = home.path() / "ev";
    // The list follows the order of the cases and has six entries for five files, because `..` and
    // the empty name share the folder `case`. For `x` the earlier try, run `t6`, comes before the
    // final one, `t5`.
    const std::vector<std::string> expected = {
        (ev / "case/0-screenshot.png").native(),    (ev / "a_b/0-screenshot.png").native(),
        (ev / "C_/0-screenshot.png").native(),      (ev / "case/0-screenshot.png").native(),
        (ev / "x/try-1/0-screenshot.png").native(), (ev / "x/try-2/0-screenshot.png").native()};
    EXPECT_EQ(json::parse(r.out)["evidence_files"], json(expected));
    EXPECT_EQ(read("ev/case/0-screenshot.png"), "png of t4");  // the later case of the folder wins
    EXPECT_EQ(read("ev/x/try-1/0-screenshot.png"), "png of t6");
    EXPECT_EQ(read("ev/x/try-2/0-screenshot.png"), "png of t5");
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(home.path())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 5u);  // the five evidence files, nothing beside them
    const auto log = sent();
    EXPECT_EQ(log[1], "GET /api/v1/test-runs/t1");
    EXPECT_EQ(log[2], "GET /api/v1/test-runs/t1/evidence/0");
}

// A working copy at r7 whose base holds one Test; `files` are written over it.
class SuiteFilesTest : public SuiteTest {
  protected:
    // `old.toml` is identical in the base and in the working copy, so it does not count as changed
    // unless a test deletes it. The head is at 9 and the base at 7, which brings out the rebase
    // note. The run stays queued, so callers use `--no-wait`.
    void working_copy(const std::map<std::string, std::string>& files) {
        home.write_file(".corvalith/base.json", "{\"revision\": 7}\n");
        home.write_file(".corvalith/base/tests/old.toml", test_file("old"));
        home.write_file("tests/old.toml", test_file("old"));
        for (const auto& [path, text] : files) home.write_file(path, text);
        server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, R"({"revision":9})"));
        started(json{{"id", "r1"}, {"state", "queued"}});
    }
    // `secrets` is placed before `[spec.browser]`, since in TOML a key written after that header
    // would belong to the browser table instead of `spec`.
    static std::string test_file(const std::string& name, const std::string& secrets = "") {
        return "apiVersion = \"v1\"\nkind = \"Test\"\n[metadata]\nname = \"" + name +
               "\"\nowner = \"web\"\n[spec]\ntimeout = \"2m\"\nscript = \"export default 1\"\n" + secrets +
               "[spec.browser]\nstartUrl = \"https://shop.example\"\n";
    }
    static std::string secret_file(const std::string& name) {
        return "apiVersion = \"v1\"\nkind = \"Secret\"\n[metadata]\nname = \"" + name +
               "\"\nowner = \"web\"\n[spec]\nminAssurance = \"high\"\ngrant = { matchLabels = { team = "
               "\"web\" } }\n";
    }
};

TEST_F(SuiteFilesTest, ChangedFilesWithTheSecretsTheyName) {
    // Which files are sent: `tests/broken.toml` goes although it cannot be parsed, leaving the
    // server to report it; `monitors/broken.toml` stays behind as a kind that suites do not take;
    // `secrets/db.toml` goes because `new.toml` refers to it by `secretRef`, and
    // `secrets/other.toml` does not because no sent file names it.
    working_copy({{"tests/new.toml", test_file("new", "secrets = { pw = { secretRef = \"db\" } }\n")},
                  {"tests/broken.toml", "not toml ["},
                  {"monitors/broken.toml", "not toml ["},
                  {"secrets/db.toml", secret_file("db")},
                  {"secrets/other.toml", secret_file("other")}});
    fs::remove(home.path() / "tests/old.toml");
    CliResult r = run({"--no-wait", "suite", "run", "smoke", "--files"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        "note: tests/old.toml is deleted in the working copy; deletions are not sent, the head revision's "
        "file stays\n"
        "note: the files are overlaid on the head r9; the working copy is at r7 (corvalctl rebase)\n");
    const json files = body_of("POST /api/v1/suite-runs")["source"]["files"];
    std::vector<std::string> paths;
    for (const json& f : files) paths.push_back(f["path"]);
    // The paths arrive sorted, not in the order the files were found to be needed, so the secret
    // comes before the test that names it.
    EXPECT_EQ(paths, (std::vector<std::string>{"secrets/db.toml", "tests/broken.toml", "tests/new.toml"}));
    EXPECT_EQ(files[1]["content"], "not toml [");
}

TEST_F(SuiteFilesTest, AtMostOneHundredFiles) {
    std::map<std::string, std::string> files;
    // The numbers run from 1000 to 1099, so the later `t2000.toml` is a new name and makes exactly
    // 101. The unchanged `old.toml` does not count towards the limit.
    for (int i = 0; i < 100; ++i) files["tests/t" + std::to_string(1000 + i) + ".toml"] = "x";
    working_copy(files);
    CliResult r = run({"--no-wait", "suite", "run", "smoke", "--files"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body_of("POST /api/v1/suite-runs")["source"]["files"].size(), 100u);

    server.clear_requests();
    home.write_file("tests/t2000.toml", "x");
    r = run({"--no-wait", "suite", "run", "smoke", "--files"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: --files: 101 changed files; a run takes at most 100\n");
    // The limit is checked before the first request, so even the head revision is not asked for.
    EXPECT_EQ(server.request_count(), 0u);

    // The added files were never in the base, so removing them undoes those changes; what is left
    // is the deletion of `old.toml`, and a deletion alone gives a run nothing to send.
    fs::remove_all(home.path() / "tests");
    r = run({"--no-wait", "suite", "run", "smoke", "--files"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "error: --files: no Test, TestModule, Suite or Environment file changed in the working copy "
              "(corvalctl status)\n");
    // Without the `.corvalith` folder there is no base to compare with. This is status 1, a
    // failure of the surroundings, unlike the status 2 of the two refusals above.
    fs::remove_all(home.path() / ".corvalith");
    r = run({"--no-wait", "suite", "run", "smoke", "--files"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: not in a working copy (run `corvalctl spec pull` first)\n");
}

}  // namespace
}  // namespace cv::suite_test
