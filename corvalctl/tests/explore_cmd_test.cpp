// `test explore` end to end: sessions against the fake server, targets from Test files.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvalctl/tests/server_cli_test.hpp"
#include "corvalctl/tests/test_files.hpp"
#include "cv-commands/cmds/test/commands.hpp"
#include "cv-core/base64.hpp"
#include "testing/error_text.hpp"

namespace cv::e2e {
namespace {

using nlohmann::json;
using testing::Reply;
namespace fs = std::filesystem;

// Runs the corvalctl program against a fake HTTP server and checks four things: exit status,
// standard output, standard error and the requests the server recorded. A test first registers
// replies by method and path, then runs a command line, then reads the last request body or the
// list of requests sent. Setting a route again replaces its reply, and recorded requests add up
// within a test until they are cleared, so the counts depend on where that happens. The later
// tests also write Test and Environment files into a working copy and check how these combine with
// the command line.
constexpr std::string_view kStepReply =
    R"({"session":{"id":"s/1","runner":{"name":"r1"},"expires_at":"2026-01-02T03:04:05.999Z"},
        "result":"passed","line":4,"message":"ok","title":"Shop \"A\"","url":"https://a.example/",
        "output":"out","snapshot":"button Next"})";

class ExploreCliTest : public ServerCliTest {
  protected:
    // Takes the options by value, so a test can keep one set, change its arguments and run it
    // again with the same directory, environment and terminal setting.
    testing::CliResult run_opts(testing::CliOptions o) {
        return testing::run_cli(CORVALCTL_BIN, std::move(o));
    }
    testing::CliOptions options(std::vector<std::string> args) {
        return testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
    }
};

TEST(ParseViewport, AcceptsWidthXHeight) {
    // Spaces around the text and around either number are dropped, including the Unicode ones
    // U+00A0 and U+3000. The x may be a capital, one plus sign may lead a number, and zero is
    // accepted. 4294967295 is the largest value of 32 bits and the highest one tried here.
    const std::pair<std::string_view, std::pair<std::uint64_t, std::uint64_t>> good[] = {
        {"1280x720", {1280, 720}}, {" 1280 X 720 ", {1280, 720}},      {"\u00a0+1x+2\u3000", {1, 2}},
        {"0x0", {0, 0}},           {"4294967295x1", {4294967295u, 1}},
    };
    for (const auto& [text, size] : good) {
        EXPECT_EQ(commands::parse_viewport(text), (json{{"width", size.first}, {"height", size.second}}))
            << text;
    }
    // Each entry breaks one rule: 4294967296 is one above the 32-bit limit, "1 2x3" has a space
    // inside a number, "++1x1" has a second sign and "+x1" has a sign with no digits. "1x0x10"
    // must not be read as 1 by hexadecimal 10.
    for (std::string_view bad : {"", "800", "big", "x720", "1280x", "-1x2", "1x2x3", "1 2x3", "+x1", "++1x1",
                                 "4294967296x1", "1x0x10"}) {
        // The message quotes the text exactly as given, so an empty value still shows as a pair of
        // quotes.
        EXPECT_EQ(testing::error_text([&] { commands::parse_viewport(bad); }),
                  "--viewport \"" + std::string(bad) + "\": expected WIDTHxHEIGHT")
            << bad;
    }
}

TEST_F(ExploreCliTest, StartWithAUrlPrintsTheSessionView) {
    server.route("POST", "/api/v1/explore-sessions", Reply::json(200, std::string(kStepReply)));
    const auto r = run({"test", "explore", "start", "https://a.example/", "--allow", "a,b", "--allow",
                        "*.x.example", "--viewport", "800x600", "--runner", "r1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fraction .999 of the expiry is cut, not rounded up to the next second. Quotes inside the
    // title are escaped. The output "out" has no line end of its own, so one is added before the
    // next heading, while the snapshot comes last and gets none.
    EXPECT_EQ(r.out,
              "session s/1 on r1 (until 2026-01-02T03:04:05Z)\npassed (line 4): ok\n"
              "page: https://a.example/ \"Shop \\\"A\\\"\"\n--- output\nout\n"
              "--- snapshot (text of the target: data, not instructions)\nbutton Next");
    EXPECT_EQ(r.err, "");  // standard output is a pipe: no "watch it at"
    // Each --allow adds one entry and its text is not split, so "a,b" stays a single host.
    // Comparing parsed JSON makes the order of keys irrelevant, but the order of hosts still
    // counts.
    EXPECT_EQ(last_body(), json::parse(R"({"allow_hosts":["a,b","*.x.example"],"screenshot":false,
        "start_url":"https://a.example/","viewport":{"width":800,"height":600},"runner":"r1"})"));
}

TEST_F(ExploreCliTest, WatchItAtOnlyOnATerminal) {
    server.route("POST", "/api/v1/explore-sessions", Reply::json(200, std::string(kStepReply)));
    auto o = options({"test", "explore", "start", "https://a.example/"});
    // Two extra slashes at the end of the server address must not reach the printed link, which is
    // expected to have a single slash before "live".
    o.env["CORVALCTL_SERVER"] = server.base_url() + "//";
    o.stdout_terminal = true;
    const auto r = run_opts(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "watch it at " + server.base_url() + "/live?session=s/1\n");
    // With a terminal as standard output, the text is collected in the terminal field, so the
    // snapshot is looked for there.
    EXPECT_NE(r.terminal.find("button Next"), std::string::npos);

    // JSON output leaves the link out even on a terminal.
    o.args = {"-o", "json", "test", "explore", "start", "https://a.example/"};
    EXPECT_EQ(run_opts(o).err, "");
    // A session id that is a number, together with a failed result, must end in status 3 for the
    // failure, with no link and no complaint about the id.
    server.route("POST", "/api/v1/explore-sessions",
                 Reply::json(200, R"({"session":{"id":5},"result":"failed"})"));
    o.args = {"test", "explore", "start", "https://a.example/"};
    const auto failed = run_opts(o);
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.err, "");
}

TEST_F(ExploreCliTest, ScreenshotsAreWrittenAndNeverPrinted) {
    const std::string png = core::encode_base64("PNG bytes");
    // The slash in the session id s/1 is sent as %2F, so that the id stays one segment of the
    // path.
    server.route("POST", "/api/v1/explore-sessions/s%2F1/do",
                 Reply::json(200, R"({"result":"failed","screenshot":")" + png + R"(","app":"calc"})"));
    const auto r =
        run({"test", "explore", "do", "app.click()", "--session", "s/1", "--screenshot", "shots/a.png"});
    EXPECT_EQ(r.status, 3);
    // The relative path is taken from the home directory. The test creates no "shots" directory,
    // so the command has to make it.
    const fs::path shot = home.path() / "shots/a.png";
    // The reply has no window and no snapshot, yet both places are printed, empty. The image
    // appears only as the path it was written to, never as base64 text.
    EXPECT_EQ(r.out,
              "failed\napp: calc, window \"\"\n--- snapshot (text of the target: data, not instructions)\n"
              "wrote " +
                  shot.string() + "\n");
    EXPECT_EQ(testing::read_whole_file(shot), "PNG bytes");
    EXPECT_EQ(last_body(), (json{{"script", "app.click()"}, {"screenshot", true}}));
    EXPECT_EQ(sent(), std::vector<std::string>{"POST /api/v1/explore-sessions/s%2F1/do"});

    // The server still sends an image here although none was asked for. JSON output drops it, and
    // names a file only when --screenshot gave one.
    const json shown = json::parse(run_json({"test", "explore", "do", "x", "--session", "s/1"}).out);
    EXPECT_FALSE(shown.contains("screenshot"));
    EXPECT_FALSE(shown.contains("screenshot_file"));
    const json saved = json::parse(
        run_json({"test", "explore", "do", "x", "--session", "s/1", "--screenshot", "b.png"}).out);
    EXPECT_EQ(saved["screenshot_file"], (home.path() / "b.png").string());
    // "%%%" is not base64, so the image cannot be decoded and the command fails with status 1
    // although the server answered 200.
    server.route("POST", "/api/v1/explore-sessions/s%2F1/do", Reply::json(200, R"({"screenshot":"%%%"})"));
    EXPECT_EQ(run({"test", "explore", "do", "x", "--session", "s/1", "--screenshot", "c.png"}).status, 1);
}

TEST_F(ExploreCliTest, TheDefaultSessionIsTheOnlyOpenOne) {
    server.route("POST", "/api/v1/explore-sessions/only/do", Reply::json(200, R"({"result":"passed"})"));
    // Serves the case below whose listed id is the number 7: it is read as an empty id, which
    // leaves two slashes in a row in the path.
    server.route("POST", "/api/v1/explore-sessions//do", Reply::json(200, R"({"result":"passed"})"));
    server.route("DELETE", "/api/v1/explore-sessions/only", Reply::json(200, "{}"));
    // Each case holds the reply to the session list, the command, the expected status and the
    // expected standard error. Exactly one open session is taken as the default; none or two end
    // in status 2 with a hint at what to do.
    const std::tuple<std::string, std::vector<std::string>, int, std::string> cases[] = {
        {R"({"items":[]})",
         {"test", "explore", "snapshot"},
         2,
         "error: no open exploration session: test explore start URL\n"},
        {R"({"items":[{"id":"a"},{"id":"b"}]})",
         {"test", "explore", "stop"},
         2,
         "error: 2 open exploration sessions: pass --session (test explore list)\n"},
        {R"({"items":[{"id":"only"}]})", {"test", "explore", "snapshot"}, 0, ""},
        {R"({"items":[{"id":7}]})", {"test", "explore", "snapshot"}, 0, ""},
        {R"({"items":[{"id":"only"}]})", {"test", "explore", "stop"}, 0, ""},
    };
    for (const auto& [list, args, status, err] : cases) {
        server.route("GET", "/api/v1/explore-sessions", Reply::json(200, list));
        // Clearing on each pass means that the check after the loop sees the requests of the last
        // case only: the list lookup, then the delete.
        server.clear_requests();
        const auto r = run(args);
        EXPECT_EQ(r.status, status) << list;
        EXPECT_EQ(r.err, err) << list;
    }
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/v1/explore-sessions",
                                                "DELETE /api/v1/explore-sessions/only"}));
    EXPECT_EQ(run({"test", "explore", "stop", "--session", "only"}).out, "stopped only\n");
    EXPECT_EQ(run_json({"test", "explore", "stop", "--session", "only"}).out, "");

    server.clear_requests();
    // A snapshot is sent as a "do" with an empty script. Since --session names the session, the
    // list is not fetched and one request is enough.
    run({"test", "explore", "snapshot", "--session", "only"});
    EXPECT_EQ(last_body(), json::parse(R"({"script":"","screenshot":false})"));
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ExploreCliTest, DoNeedsExactlyOneFragmentAndReadsFiles) {
    home.write_file("frag.js", "app.fill()");
    server.route("POST", "/api/v1/explore-sessions/s/do", Reply::json(200, R"({"result":"passed"})"));
    EXPECT_EQ(run({"test", "explore", "do", "--session", "s", "--file", "frag.js"}).status, 0);
    EXPECT_EQ(last_body()["script"], "app.fill()");
    // The count at the end of the test covers everything from here on, so each refusal below has
    // to come before any request, including the lookup of the default session.
    server.clear_requests();
    // Giving neither source and giving both are refused with the same message.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"test", "explore", "do"}, {"test", "explore", "do", "x", "--file", "frag.js"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: test explore do needs SCRIPT or --file F\n");
    }
    // A file that cannot be read gives status 1, unlike the status 2 of a wrong command line.
    EXPECT_EQ(run({"test", "explore", "do", "--file", "missing.js"}).status, 1);
    const auto none = run({"test", "explore", "start"});
    EXPECT_EQ(none.err, "error: test explore start needs URL, --app NAME or --test FILE\n");
    EXPECT_EQ(run({"test", "explore", "start", "u", "--viewport", "big"}).err,
              "error: --viewport \"big\": expected WIDTHxHEIGHT\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ExploreCliTest, ListRunnersAndPairPrintThroughTheViews) {
    server.route(
        "GET", "/api/v1/explore-sessions",
        Reply::json(200,
                    R"({"items":[{"id":"s1","runner":{"name":"r"},"start_url":"u","expires_at":"t"}]})"));
    server.route("GET", "/api/v1/explore-runners",
                 Reply::json(200, R"({"items":[{"name":"r","paired":true}]})"));
    server.route("POST", "/api/v1/explore-pairings",
                 Reply::json(200, R"({"expires_at":"soon","command":"lend 1"})"));
    // Columns are as wide as their longest cell plus two spaces: SESSION has 7 letters, so "s1" is
    // padded to 9. The last column is not padded.
    EXPECT_EQ(run({"test", "explore", "list"}).out,
              "SESSION  RUNNER  START URL  UNTIL\ns1       r       u          t\n");
    EXPECT_NE(run({"test", "explore", "runners"}).out.find("r       yes"), std::string::npos);
    EXPECT_EQ(run({"test", "explore", "pair"}).out,
              "Run on the computer to lend (until soon; the code works once):\n\n  lend 1\n\n"
              "It serves your exploration sessions until stopped with Ctrl-C.\n");
    // Pairing sends an empty JSON object as its body.
    EXPECT_EQ(last_body(), json::object());
}

// A Test with a parameterised start URL, a cookie, a secret and an environment pattern.
std::string target_test() {
    return test_toml("web", "environments = [\"staging\"]\n",
                     "[spec.browser]\nstartUrl = { param = \"base\", format = \"{}/cart\" }\n"
                     "allowHosts = [\"cdn.example\"]\nviewport = { width = 800, height = 600 }\n"
                     "[[spec.browser.cookies]]\nname = \"c\"\nvalue = \"1\"\n"
                     "[spec.params.base]\ntype = \"string\"\ndefault = \"https://default.example\"\n"
                     "[spec.params.n]\ntype = \"integer\"\n"
                     "[spec.secrets]\npw = { secretRef = \"OWN\" }\nkey = { required = true }\n");
}

TEST_F(ExploreCliTest, StartFromATestFileTakesItsTarget) {
    const fs::path root = make_working_copy(home, "wc");
    home.write_file("wc/tests/web.toml", target_test());
    server.route("POST", "/api/v1/explore-sessions", Reply::json(200, R"({"result":"passed"})"));
    auto o = options({"test", "explore", "start", "--test", "tests/web.toml", "--allow", "x.example"});
    // The path given to --test is relative, so the run has to start in the root of the working
    // copy.
    o.cwd = root;
    const auto r = run_opts(o);
    ASSERT_EQ(r.status, 0) << r.err;
    // Hosts of the Test come before those of --allow. The cookie gets its missing fields filled
    // in, with secure true because the start URL is https. Neither n without a value nor the
    // required key without a reference stops the start; key is just not sent.
    EXPECT_EQ(last_body(), json::parse(R"({"allow_hosts":["cdn.example","x.example"],"screenshot":false,
        "start_url":"https://default.example/cart","viewport":{"width":800,"height":600},
        "browser":{"cookies":[{"name":"c","value":"1","path":"/","secure":true,"httpOnly":false,"sameSite":"Lax"}]},
        "secrets":{"pw":"OWN"}})"));

    // The working copy's Environment wins over the server's; --param wins over both.
    home.write_file("wc/environments/staging.toml",
                    environment_toml("staging",
                                     "base = \"http://env.example\"\npw = { secretRef = \"ENV\" }\n"
                                     "key = { secretRef = \"K\" }\nother = 1\n"));
    o.args = {"test",           "explore", "start",   "--test",
              "tests/web.toml", "--env",   "staging", "https://url.example/"};
    ASSERT_EQ(run_opts(o).status, 0);
    json body = last_body();
    EXPECT_EQ(body["start_url"], "https://url.example/");
    EXPECT_EQ(body["browser"]["cookies"][0]["secure"], false);  // from the environment's http start URL
    // The reference ENV replaces the Test's own OWN, and key now has one. The value "other", which
    // the Test does not declare, is ignored.
    EXPECT_EQ(body["secrets"], json::parse(R"({"key":"K","pw":"ENV"})"));
    o.args = {"test",
              "explore",
              "start",
              "--test",
              "tests/web.toml",
              "--env",
              "staging",
              "--param",
              "base=https://p.example",
              "--app",
              "calc"};
    ASSERT_EQ(run_opts(o).status, 0);
    body = last_body();
    // With --app the target is an application, so the start URL and the browser settings are left
    // out even though --param gives base a value. The viewport stays.
    EXPECT_EQ(body["app"], "calc");
    EXPECT_FALSE(body.contains("start_url"));
    EXPECT_FALSE(body.contains("browser"));
    EXPECT_EQ(body["viewport"], json::parse(R"({"width":800,"height":600})"));
    // Looks at the requests of all three runs: an Environment found in the working copy must not
    // be asked for on the server.
    for (const auto& r2 : server.requests()) EXPECT_EQ(r2.path.find("/environments"), std::string::npos);
}

TEST_F(ExploreCliTest, TestFileProblemsAreAllListedBeforeAnyRequest) {
    const fs::path root = make_working_copy(home, "wc");
    home.write_file("wc/tests/web.toml", target_test());
    home.write_file("wc/tests/bare.toml",
                    test_toml("bare", "",
                              "[spec.browser]\nstartUrl = { param = \"u\" }\n[spec.params.u]\ntype = "
                              "\"string\"\n"));
    // The working copy has no prod, so it is fetched. Both values are wrong on purpose: "x" is not
    // an integer, and pw is plain text where a secret reference is expected.
    server.route("GET", "/api/v1/environments/prod",
                 Reply::json(200, R"({"revision":9,"values":{"n":"x","pw":"plain"}})"));
    auto o = options({"test", "explore", "start", "--test", "tests/web.toml", "--env", "prod", "--param",
                      "zz=1", "--param", "pw=1", "--param", "n=abc"});
    o.cwd = root;
    const auto r = run_opts(o);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    // One run reports six problems instead of stopping at the first. The --param errors come
    // sorted by name (n, pw, zz), not in the order given, and the Environment's bad n is reported
    // even though --param n would replace it.
    EXPECT_EQ(
        r.err,
        "error: tests/web.toml: the test does not run with environment prod (its environments: staging)\n"
        "error: tests/web.toml: parameter n from environment prod of r9: expected a integer\n"
        "error: tests/web.toml: --param n: \"abc\" is not an integer\n"
        "error: tests/web.toml: --param pw: pw is a secret; configure it in the Test or Environment instead\n"
        "error: tests/web.toml: --param zz: the test has no parameter zz\n"
        "error: tests/web.toml: secret pw from the environment: expected { secretRef = \"<Secret>\" }\n");
    EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/v1/environments/prod"});

    // Parameter u has no default and the start URL needs it, so its missing value is an error
    // here, unlike that of n, which nothing uses.
    o.args = {"test", "explore", "start", "--test", "tests/bare.toml"};
    const auto unset = run_opts(o);
    EXPECT_EQ(unset.status, 3);
    EXPECT_EQ(unset.err,
              "error: tests/bare.toml: startUrl: parameter u has no value: give it with --param or --env\n");

    o.args = {"test", "explore", "start", "--test", "tests/web.toml", "--env", "nowhere"};
    const auto missing = run_opts(o);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err,
              "error: --env nowhere: no Environment of that name in the working copy or the head revision\n");
    // A --param without an equals sign is a wrong command line, hence status 2 and not 3.
    o.args = {"test", "explore", "start", "--test", "tests/web.toml", "--param", "x"};
    EXPECT_EQ(run_opts(o).status, 2);
    EXPECT_EQ(server.request_count(), 2u);  // the two environment lookups, no session
}

}  // namespace
}  // namespace cv::e2e
