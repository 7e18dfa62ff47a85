// The `test` group end to end: the program run against the fake server, with real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "corvalctl/tests/server_cli_test.hpp"
#include "corvalctl/tests/test_files.hpp"
#include "cv-core/base64.hpp"

namespace cv::e2e {
namespace {

using nlohmann::json;
using testing::Reply;
namespace fs = std::filesystem;

// Drives the built program through the `test` commands and checks it from outside: exit status,
// both output streams, the files left on disk and the requests the fake server recorded. A test
// first registers canned replies with `server.route` and writes its input files below `home`, then
// runs the program, so both must be in place before the run. TestTryTest adds a working copy and a
// way to start the program inside it. The expected statuses are 0 for success, 1 for a failure in
// local work, 2 for refused usage and 3 for a try whose result is "failed".
class TestCliTest : public ServerCliTest {};

TEST_F(TestCliTest, GrammarRefusalsEndWithStatusTwoBeforeAnyRequest) {
    // 0 and 366 sit just outside the allowed range of 1 to 365. "7d" would pass as 7 with a parser
    // that stops at the first non-digit, and "0x10" as 16 with one that accepts a base prefix.
    // Repeated options and empty values are refused as well, so neither a silent "last one wins"
    // nor an empty name gets through.
    const std::vector<std::vector<std::string>> refused = {
        {"test"},
        {"test", "explore"},
        {"test", "history", "web", "--days", "0"},
        {"test", "history", "web", "--days", "366"},
        {"test", "history", "web", "--days", "7d"},
        {"test", "history", "web", "--days", "0x10"},
        {"test", "history", "web", "--days", "1", "--days", "2"},
        {"test", "runs", "web", "--all", "--all"},
        {"test", "run-show", "r1", "--evidence"},
        {"test", "run-show", "r1", "--evidence", ""},
        {"test", "try", ""},
        {"test", "import-chrome", "web"},
        {"test", "explore", "start", "https://a.example", "--app", "calc"},
        {"test", "explore", "start", "--env", "staging"},
        {"test", "explore", "start", "https://a.example", "--param", "a=1"},
        {"test", "explore", "start", "https://a.example", "--runner", "a", "--runner", "b"},
        {"test", "explore", "start", "--test", ""},
        {"test", "explore", "stop", "s1"},
        {"test", "explore", "list", "extra"},
    };
    for (const auto& args : refused) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.err;
        EXPECT_FALSE(r.err.empty()) << ::testing::PrintToString(args);
    }
    // Read once after the loop, so a request sent by any row above fails the test.
    EXPECT_EQ(server.request_count(), 0u);
    for (const char* days : {"0", "366", "7d", "0x10"}) {
        // Only the start of the text is compared, which leaves what follows the first line free to
        // change. The first piece has to be a std::string because two character pointers cannot be
        // added.
        EXPECT_TRUE(run({"test", "history", "web", "--days", days})
                        .err.starts_with(std::string("error: invalid value '") + days +
                                         "' for '--days <N>': expected a whole number from 1 to 365\n"))
            << days;
    }
    // The bare group is refused too, but its error text names the subcommands.
    EXPECT_NE(run({"test"}).err.find("import-chrome"), std::string::npos);
    // Help that was asked for goes to standard output with status 0, while the refusals above
    // write to standard error.
    const auto help = run({"test", "explore", "start", "-h"});
    EXPECT_EQ(help.status, 0);
    // The trailing space pins the placeholder to exactly HOST; a longer word starting the same way
    // would not match.
    EXPECT_NE(help.out.find("--allow HOST "), std::string::npos) << help.out;
}

TEST_F(TestCliTest, HistoryDaysAreDecimalAndSentAfterTheEnvironment) {
    // The route has no query, yet it is expected to answer the targets with `?days=` and
    // `?environment=` below as well.
    server.route("GET", "/api/v1/tests/web%20shop/history", Reply::json(200, R"({"items":[]})"));
    // "010" must be sent as 10, not as octal 8. The last row gives `--days` first but expects
    // `environment` first in the query, so the order is fixed by the program and not by the
    // command line. A space becomes `%20` in the path and `+` in the query.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "/api/v1/tests/web%20shop/history"},
        {{"--days", "1"}, "/api/v1/tests/web%20shop/history?days=1"},
        {{"--days", "365"}, "/api/v1/tests/web%20shop/history?days=365"},
        {{"--days", "010"}, "/api/v1/tests/web%20shop/history?days=10"},
        {{"--days", "7", "--env", "a b"}, "/api/v1/tests/web%20shop/history?environment=a+b&days=7"},
    };
    for (const auto& [extra, target] : cases) {
        // Without this, `sent()` would also return the requests of the earlier cases and the
        // one-element comparison would fail from the second case on.
        server.clear_requests();
        std::vector<std::string> args = {"test", "history", "web shop"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sent(), std::vector<std::string>{"GET " + target});
    }
    // With no `--days` the target carries no query, as the first case shows, and the message still
    // speaks of 30 days.
    EXPECT_EQ(run({"test", "history", "web shop"}).out, "web shop: no kept runs in the last 30 days\n");
}

TEST_F(TestCliTest, ListShowAndRunsPrintThroughTheViews) {
    server.route("GET", "/api/v1/tests?limit=1000",
                 Reply::json(200, R"({"items":[{"name":"web","owner":"t","target":"https://a","timeout":"2m",
                 "monitors":["m1"]}],"next_cursor":null})"));
    // The slash in the name is escaped to `%2F`, so the name stays one path segment.
    server.route("GET", "/api/v1/tests/a%2Fb", Reply::json(200, R"({"name":"a/b","owner":"t"})"));
    // Only r1 has exactly "passed" and is hidden by default. "Passed" differs in case, r4 has no
    // result and "x" is not even an object, so these stay visible along with the failed r3: 5
    // items less 1 leaves 4.
    const std::string runs = R"({"items":[{"id":"r1","result":"passed"},{"id":"r2","result":"Passed"},
        {"id":"r3","result":"failed","duration_ms":12},{"id":"r4"},"x"]})";
    server.route("GET", "/api/v1/tests/web/runs?limit=1000", Reply::json(200, runs));

    EXPECT_EQ(run({"test", "list"}).out,
              "NAME  OWNER  TARGET     TIMEOUT  MONITORS\nweb   t      https://a  2m       m1\n");
    const auto show = run({"test", "show", "a/b"});
    EXPECT_EQ(show.status, 0);
    EXPECT_NE(show.out.find("name:     a/b\n"), std::string::npos) << show.out;

    const auto table = run({"test", "runs", "web"});
    EXPECT_EQ(table.out.find("r1"), std::string::npos);
    EXPECT_NE(table.out.find("r2"), std::string::npos);
    EXPECT_NE(table.out.find("r3"), std::string::npos);
    // The filter applies to JSON output as well as to the table, and keeps the server's order: r2
    // moves to index 0 and "x" to index 3. `--all` turns it off and gives back all 5 items.
    const json kept = json::parse(run_json({"test", "runs", "web"}).out);
    EXPECT_EQ(kept["items"].size(), 4u);
    EXPECT_EQ(kept["items"][0]["id"], "r2");
    EXPECT_EQ(kept["items"][3], "x");
    EXPECT_EQ(json::parse(run_json({"test", "runs", "web", "--all"}).out)["items"].size(), 5u);
}

TEST_F(TestCliTest, RunShowDownloadsEvidenceUnderSafeNames) {
    // The steps cover the fallbacks of the view: the second has `outcome` in place of `result` and
    // a message but no name, and the third is empty and prints as a lone dash. The last three
    // evidence kinds hold a parent path, a separator and a drive colon.
    server.route("GET", "/api/v1/test-runs/r%201",
                 Reply::json(200, R"({"id":"r 1","test":"web","result":"failed","message":"boom",
        "params":{"a":1,"pw":{"secretRef":"S"}},"duration_ms":1500,"started_at":"2026-01-02T03:04:05.123Z",
        "steps":[{"result":"passed","name":"open","duration_ms":5},{"outcome":"failed","message":"no button"},{}],
        "evidence":[{"idx":7,"kind":"frame","media_type":"image/png","step":1,"size":3},
                    {"idx":3,"kind":"../../x"},{"idx":4,"kind":"a/b"},{"idx":5,"kind":"C:x"}]})"));
    // Each body is the item's own idx, so the content of a written file tells which item it came
    // from.
    for (const char* idx : {"7", "3", "4", "5"})
        server.route("GET", std::string("/api/v1/test-runs/r%201/evidence/") + idx, Reply::text(200, idx));

    const auto r = run({"test", "run-show", "r 1", "--evidence", "ev"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path ev = home.path() / "ev";
    // The evidence table shows each kind as the server sent it; only the file names are cleaned. A
    // frame goes into `frames/` under its idx padded to four digits, so 7 gives `frames/0007.png`,
    // while the others are named idx, kind and extension. The start time loses its milliseconds,
    // and a secret parameter prints as a reference, `secret:S`.
    EXPECT_EQ(r.out,
              "run:         r 1\ntest:        web\nmonitor:     -\nsuite run:   -\nrunner:      -\n"
              "result:      failed: boom\nenvironment: -\nparams:      a=1,pw=secret:S\nrevision:    -\n"
              "started:     2026-01-02T03:04:05Z\nduration:    1500 ms\n\nsteps:\n  passed open (5 ms)\n"
              "  failed : no button\n  - \n\nevidence:\n  IDX  STEP  KIND     TYPE       SIZE\n"
              "  7    1     frame    image/png  3\n  3    -     ../../x  -          -\n"
              "  4    -     a/b      -          -\n  5    -     C:x      -          -\n"
              "wrote " +
                  (ev / "frames/0007.png").string() + "\nwrote " + (ev / "3-.._.._x.bin").string() +
                  "\nwrote " + (ev / "4-a_b.bin").string() + "\nwrote " + (ev / "5-C_x.bin").string() + "\n");
    EXPECT_EQ(testing::read_whole_file(ev / "3-.._.._x.bin"), "3");
    EXPECT_FALSE(fs::exists(home.path() / "x.bin"));

    // This downloads again into the folder the first run filled and must still list four files.
    // The `evidence_files` key appears only when `--evidence` is given.
    const json shown = json::parse(run_json({"test", "run-show", "r 1", "--evidence", "ev"}).out);
    EXPECT_EQ(shown["evidence_files"].size(), 4u);
    EXPECT_FALSE(json::parse(run_json({"test", "run-show", "r 1"}).out).contains("evidence_files"));
}

// Sets up a working copy in `wc` below the home, holding one Test that imports a module and one
// Environment, and runs the program from a folder of the test's choice.
class TestTryTest : public TestCliTest {
  protected:
    void SetUp() override {
        // This file is what makes `wc` a working copy. A folder without it, such as `other` in a
        // later test, gets no Environment lookup.
        home.write_file("wc/.corvalith/base.json", "{\"revision\": 4}");
        // The import is what makes `test try` collect the module files, so the tests of link loops
        // and size bounds depend on it. No module called helpers is ever written, and the requests
        // are still expected to go out.
        home.write_file("wc/tests/web.toml", test_toml("web", "imports = [\"helpers\"]", kBrowserTail));
        home.write_file("wc/environments/staging.toml", environment_toml("staging", "x = 1\n"));
    }
    // `dir` is relative to the home and becomes the program's current folder, against which it
    // resolves file arguments.
    testing::CliResult run_in(const std::string& dir, std::vector<std::string> args, bool json_mode = false) {
        auto o = testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        // The output option is put in front of the `test` group, ahead of all the arguments the
        // caller gave.
        if (json_mode) o.args.insert(o.args.begin(), {"-o", "json"});
        o.cwd = home.path() / dir;
        return testing::run_cli(CORVALCTL_BIN, std::move(o));
    }
};

TEST_F(TestTryTest, SendsTheFileWithModulesEnvironmentAndParams) {
    // The files are written out of order on purpose. The request must list them sorted by their
    // full path, with upper case first: Z.toml, lib/b.toml, main.toml. The subfolder is walked,
    // and a.TOML is left out because the extension has to match in case.
    home.write_file("wc/test-modules/lib/b.toml", "b");
    home.write_file("wc/test-modules/Z.toml", "Z");
    home.write_file("wc/test-modules/a.TOML", "skipped");
    home.write_file("wc/test-modules/main.toml", "main");
    home.write_file("wc/test-modules/notes.md", "skipped");
    // The second step has `error` where others have `message`, and it is printed in the same
    // place. The empty message adds nothing to the first line, and the two line feeds at the end
    // of the output shrink to one.
    server.route("POST", "/api/v1/tools/tests/try",
                 Reply::json(200, R"({"test":"web","result":"passed","duration_ms":42,"runner":{"name":"r1"},
        "steps":[{"result":"passed","name":"open","line":3},{"result":"failed","error":"x"},{}],
        "message":"","output":"log line\n\n"})"));

    // The file is named relative to `wc/tests`, but the request must carry its path from the root
    // of the working copy, `tests/web.toml`. Parameters split at the first "=", so "b=2=3" gives b
    // the value "2=3", and "a=" gives a the empty string.
    const auto r = run_in("wc/tests", {"test", "try", "web.toml", "--env", "staging", "--param", "b=2=3",
                                       "--param", "a=", "--runner", "r1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "web: passed in 42 ms on r1\n  01 passed open (line 3)\n  02 failed : x\n  03 - \n\n"
              "--- output\nlog line\n");
    const json body = last_body();
    EXPECT_EQ(body["path"], "tests/web.toml");
    EXPECT_EQ(body["content"], test_toml("web", "imports = [\"helpers\"]", kBrowserTail));
    EXPECT_EQ(body["module_files"], json::parse(R"([{"path":"test-modules/Z.toml","content":"Z"},
        {"path":"test-modules/lib/b.toml","content":"b"},{"path":"test-modules/main.toml","content":"main"}])"));
    EXPECT_EQ(body["environment"], "staging");
    EXPECT_EQ(body["environment_file"]["path"], "environments/staging.toml");
    EXPECT_EQ(body["params"], json::parse(R"({"a":"","b":"2=3"})"));
    EXPECT_EQ(body["runner"], "r1");
    // The header must be there once, neither missing nor doubled.
    EXPECT_EQ(server.requests().back().header_values("idempotency-key").size(), 1u);
}

TEST_F(TestTryTest, ATestWithoutImportsSendsNoModulesAndOutsideAWorkingCopyNoEnvironmentFile) {
    home.write_file("other/tests/plain.toml", test_toml("plain", "", kBrowserTail, "app.click();"));
    // This module file exists but must not be sent, because the Test imports nothing.
    home.write_file("other/test-modules/m.toml", "m");
    server.route("POST", "/api/v1/tools/tests/try", Reply::json(200, R"({"result":"failed"})"));
    const auto r = run_in("other", {"test", "try", "tests/plain.toml", "--env", "staging"});
    // The request itself succeeded; status 3 reports that the test's result was "failed".
    EXPECT_EQ(r.status, 3);
    // Fields the reply leaves out print as "-" for the names and 0 for the duration.
    EXPECT_EQ(r.out, "-: failed in 0 ms on -\n");
    const json body = last_body();
    EXPECT_EQ(body["path"], "tests/plain.toml");
    EXPECT_FALSE(body.contains("module_files"));
    EXPECT_FALSE(body.contains("environment_file"));
    // The name is still sent even though no Environment file could be found to go with it.
    EXPECT_EQ(body["environment"], "staging");
}

TEST_F(TestTryTest, OutWritesResultAndPartsInsideItsDirectoryOnly) {
    const std::string png = core::encode_base64("PNG");
    // Seven items, of which five become files. The part name is cut to its last component, with
    // both kinds of slash counting as separators, so `../x.png` gives x.png and `a\b.png` gives
    // b.png. The text part console.json is stored as console.txt, and data without a part name
    // goes to a file called evidence.
    server.route("POST", "/api/v1/tools/tests/try",
                 Reply::json(200, R"({"result":"failed","evidence":[
        {"part":"console.json","text":"hello"},{"part":"shot.png","data":")" +
                                      png + R"("},
        {"part":"../x.png","data":")" +
                                      png + R"("},{"part":"a\\b.png","data":")" + png + R"("},
        {"part":"..","data":")" + png +
                                      R"("},{"part":"","text":"t"},{"data":")" + png + R"("}]})"));
    const auto r = run_in("wc", {"test", "try", "tests/web.toml", "--out", "out"}, true);
    EXPECT_EQ(r.status, 3) << r.err;
    const fs::path out = home.path() / "wc/out";
    const json shown = json::parse(r.out);
    // result.json comes first, then the part files in the order of the reply.
    EXPECT_EQ(shown["files"], json({(out / "result.json").string(), (out / "console.txt").string(),
                                    (out / "shot.png").string(), (out / "x.png").string(),
                                    (out / "b.png").string(), (out / "evidence").string()}));
    // The text has been written to a file, so the printed item keeps only its part name.
    EXPECT_EQ(shown["evidence"][0], json::parse(R"({"part":"console.json"})"));
    EXPECT_EQ(testing::read_whole_file(out / "x.png"), "PNG");
    // This is where `../x.png` would have landed if it had been joined to `out` unchanged.
    EXPECT_FALSE(fs::exists(home.path() / "wc/x.png"));
    const json saved = json::parse(testing::read_whole_file(out / "result.json"));
    EXPECT_TRUE(saved["evidence"][4].contains("data"));  // ".." names no file and keeps its data
    EXPECT_FALSE(saved["evidence"][1].contains("data"));
    // The whole file: the pretty JSON and one line feed after it.
    EXPECT_EQ(testing::read_whole_file(out / "result.json"), saved.dump(2) + "\n");
}

TEST_F(TestTryTest, OutNeverWritesThroughALinkNorAsADotfile) {
    const std::string evil = core::encode_base64("evil");
    // The second part has its dotfile below a folder. Only the last component counts, so it must
    // end up as `_.ssh` directly in the output folder, with no folder `a`.
    server.route("POST", "/api/v1/tools/tests/try",
                 Reply::json(200, R"({"result":"failed","evidence":[
        {"part":".bashrc","data":")" + evil +
                                      R"("},{"part":"a/.ssh","data":")" + evil +
                                      R"("},
        {"part":"shot.png","data":")" +
                                      core::encode_base64("PNG") + R"("}]})"));
    const fs::path victim = home.write_file("victim.txt", "mine");

    // A folder given as a link is refused before anything is written.
    fs::create_directories(home.path() / "real");
    fs::create_directory_symlink(home.path() / "real", home.path() / "wc/linked");
    auto r = run_in("wc", {"test", "try", "tests/web.toml", "--out", "linked"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: writing " + (home.path() / "wc/linked").string() + ": the folder is a link\n");
    EXPECT_TRUE(fs::is_empty(home.path() / "real"));

    // A link already at a part's name is replaced, never written through; dotfiles get a "_" first.
    const fs::path out = home.path() / "wc/out";
    fs::create_directories(out);
    // Opening this name for writing would follow the link and overwrite victim.txt, which lies
    // outside the output folder.
    fs::create_symlink(victim, out / "shot.png");
    r = run_in("wc", {"test", "try", "tests/web.toml", "--out", "out"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(testing::read_whole_file(victim), "mine");
    EXPECT_FALSE(fs::is_symlink(out / "shot.png"));
    EXPECT_EQ(testing::read_whole_file(out / "shot.png"), "PNG");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) {
        names.push_back(e.path().filename().string());
        struct stat st {};
        // `lstat` looks at the entry itself, where `stat` would report the mode of a link's
        // target.
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits, which must be read and write
        // for the owner alone, on result.json as well as on the parts.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << names.back();
    }
    // A directory iterator gives entries in no set order, so they are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"_.bashrc", "_.ssh", "result.json", "shot.png"}));
    EXPECT_EQ(testing::read_whole_file(out / "_.bashrc"), "evil");
}

TEST_F(TestTryTest, WithoutEvidenceJsonShowsNullAndNoFiles) {
    server.route("POST", "/api/v1/tools/tests/try", Reply::json(200, R"({"result":"passed"})"));
    const auto r = run_in("wc", {"test", "try", "tests/web.toml"}, true);
    EXPECT_EQ(r.status, 0);
    // Both keys are added by the program: the reply has no `evidence`, and without `--out` there
    // are no files to list.
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"result":"passed","evidence":null,"files":[]})"));
}

TEST_F(TestTryTest, RefusalsBeforeAnyRequest) {
    // The Suite is complete, so that its refusal comes from its kind and not from a broken file.
    home.write_file("wc/suites/s.toml",
                    "apiVersion = \"v1\"\nkind = \"Suite\"\n[metadata]\nname = \"s\"\nowner = \"t\"\n"
                    "[spec]\ntests = [\"*\"]\n");
    // An empty expected text means that only the status is compared, as for the missing file. That
    // case ends with 1, a failed read, while the others are usage errors and end with 2.
    const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
        {{"test", "try", "tests/web.toml", "--param", "x"}, 2, "error: expected KEY=VALUE, got \"x\"\n"},
        {{"test", "try", "tests/web.toml", "--param", "=1"}, 2, "error: expected KEY=VALUE, got \"=1\"\n"},
        {{"test", "try", "suites/s.toml"}, 2, "error: suites/s.toml is a Suite, not a Test\n"},
        {{"test", "try", "missing.toml"}, 1, ""},
    };
    for (const auto& [args, status, err] : cases) {
        const auto r = run_in("wc", args);
        EXPECT_EQ(r.status, status) << r.err;
        if (!err.empty()) {
            EXPECT_EQ(r.err, err);
        }
    }
    // A link back up the test-modules tree is refused, not followed for ever.
    fs::create_directories(home.path() / "wc/test-modules/a");
    // The target ".." is resolved from the folder the link lies in, so `a/up` leads back to
    // `test-modules` and a walk that followed it would meet `a/up` again without end.
    fs::create_directory_symlink("..", home.path() / "wc/test-modules/a/up");
    const auto loop = run_in("wc", {"test", "try", "tests/web.toml"});
    EXPECT_EQ(loop.status, 1);
    EXPECT_EQ(loop.err,
              "error: " + (home.path() / "wc/test-modules/a/up").string() + ": directory link loop\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TestTryTest, ModuleTreesPastTheirBoundsAreRefusedBeforeAnyRequest) {
    const fs::path dir = home.path() / "wc/test-modules";
    // Exactly 1048576 bytes, the largest size a single module file may have.
    const std::string mib(std::size_t{1} << 20, 'm');
    std::string deep = "wc/test-modules";
    // Puts the module in a folder 33 levels below `test-modules`, one more than the 32 allowed.
    for (int i = 0; i < 33; ++i) deep += "/d";
    const std::string refused = "error: refusing the test modules at " + dir.native() + ": ";
    // Each case holds a function, so its tree is built only when its turn comes. The functions
    // capture by reference and run while this test's variables are still alive.
    const struct {
        std::string name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a file over 1 MiB", [&] { home.write_file("wc/test-modules/big.toml", mib + "m"); },
         "error: " + (dir / "big.toml").native() + ": file is 1048577 bytes, the limit is 1048576\n"},
        {"more than 64 MiB of files",
         [&] {
             // 65 files of 1 MiB each come to 68157440 bytes, over the total of 67108864, while no
             // single file breaks its own limit. That way only the total can cause the refusal.
             for (int i = 0; i < 65; ++i)
                 home.write_file("wc/test-modules/m" + std::to_string(i) + ".toml", mib);
         },
         refused + "the module files come to more than 67108864 bytes\n"},
        {"folders more than 32 deep", [&] { home.write_file(deep + "/m.toml", "m"); },
         refused + home.path().native() + "/" + deep + " lies more than 32 folders deep\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the tree of the case before, whose files would otherwise trigger their own
        // refusal again. On the first pass the folder does not exist, which `remove_all` accepts.
        fs::remove_all(dir);
        c.make();
        const auto r = run_in("wc", {"test", "try", "tests/web.toml"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(server.request_count(), 0u);
    }
}

TEST_F(TestCliTest, ImportChromeWritesTheTestAndMonitorFiles) {
    home.write_file("wc/.corvalith/base.json", "{\"revision\": 4}");
    // The recording types into two fields. The value for `#Kennwort` must be taken for a password
    // and dropped, while "Ada" stays in the spec and only draws a warning.
    home.write_file("wc/sub/rec.json",
                    R"({"title":"x","steps":[{"type":"navigate","url":"https://a.example/"},
        {"type":"change","value":"Ada","selectors":[["aria/Name"]]},
        {"type":"change","value":"hunter2","selectors":[["#Kennwort"]]}]})");
    auto o = testing::server_cli_options(
        home, server.base_url(), {"test", "import-chrome", "shop", "rec.json", "--interval", "5m"}, "t");
    // Started from a subfolder: the recording is found relative to it, but the new files go to
    // `tests` and `monitors` at the root of the working copy.
    o.cwd = home.path() / "wc/sub";
    const auto r = testing::run_cli(CORVALCTL_BIN, o);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path test_file = home.path() / "wc/tests/shop.toml";
    EXPECT_TRUE(r.out.starts_with("wrote " + test_file.string() + "\nwrote " +
                                  (home.path() / "wc/monitors/shop.toml").string() +
                                  "\ndropped 1 password value(s): use secret references\n"
                                  "warning: metadata.owner is unowned: set the owning team\n"))
        << r.out;
    EXPECT_NE(r.out.find("is a literal in the spec\n"), std::string::npos);
    EXPECT_NE(testing::read_whole_file(test_file).find("owner = \"unowned\""), std::string::npos);
    // The import is purely local, so the server must see nothing.
    EXPECT_EQ(server.request_count(), 0u);

    // The same options are reused with new arguments. Without `--interval` no monitor is made, so
    // `monitor` is null, and the test file of the first run does not stop this one.
    o.args = {"-o", "json", "test", "import-chrome", "shop", "rec.json", "--owner", "web"};
    const json shown = json::parse(testing::run_cli(CORVALCTL_BIN, o).out);
    EXPECT_EQ(shown["path"], "tests/shop.toml");
    EXPECT_EQ(shown["file"], test_file.string());
    EXPECT_TRUE(shown["monitor"].is_null());
    EXPECT_EQ(shown["dropped_passwords"], 1);
    // Only "Ada" counts here; the dropped password is reported by number alone and not among the
    // typed values.
    EXPECT_EQ(shown["typed_values"].size(), 1u);

    const std::pair<std::vector<std::string>, std::string> errors[] = {
        {{"test", "import-chrome", "shop", "rec.json", "--selector", "env=prod"},
         "error: invalid test: the selector is the monitor's; give an interval too\n"},
        {{"test", "import-chrome", "Bad Name", "rec.json"},
         "error: invalid test: invalid test name Bad Name\n"},
    };
    for (const auto& [args, err] : errors) {
        o.args = args;
        const auto bad = testing::run_cli(CORVALCTL_BIN, o);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.err, err);
    }
    // This selector is malformed and also lacks an interval. The missing interval alone ends with
    // 1, as shown above, so status 2 means the selector's syntax is checked first.
    o.args = {"test", "import-chrome", "shop", "rec.json", "--selector", "env in ("};
    EXPECT_EQ(testing::run_cli(CORVALCTL_BIN, o).status, 2);
}

}  // namespace
}  // namespace cv::e2e
