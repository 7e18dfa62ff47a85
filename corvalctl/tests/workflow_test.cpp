// The spec workflow commands end to end: the program against the fake server, in real temporary
// working copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/program.hpp"
#include "testing/tar_gz.hpp"

namespace cv::e2e::workflow_test {
namespace {

// A valid Layer in its canonical form (as the server stores it).
std::string layer(std::string_view name, std::string_view owner = "team-a") {
    // The layout matters as much as the values: `StatusAndDiff` expects a hunk at fixed line
    // numbers and an unchanged context around `owner`, so a line added or moved here shifts that
    // expected text.
    return "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"" + std::string(name) +
           "\"\nowner = \"" + std::string(owner) +
           "\"\n\n[spec]\nprecedence = 10\nagentKind = \"telegraf\"\nselector = "
           "{}\n\n[spec.instances]\n\"inputs.cpu\" = {}\n";
}

// The same document laid out differently: it canonicalises to `layer(name, owner)`.
std::string reformatted(std::string_view name, std::string_view owner = "team-a") {
    // Key order, blank lines and the form of the empty `inputs.cpu` table differ from `layer()`,
    // the values do not. `StatusAndDiff` uses this to tell a change of layout, which is not
    // reported, from a change of value.
    return "kind = \"Layer\"\napiVersion = \"v1\"\n[metadata]\nowner = \"" + std::string(owner) +
           "\"\nname = \"" + std::string(name) +
           "\"\n[spec]\nselector = {}\nagentKind = \"telegraf\"\nprecedence = 10\n" +
           "[spec.instances.\"inputs.cpu\"]\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own home folder, fake server and working copy path. A test sets replies with
// `serve` or `server.route`, starts the real program through `run`, then checks its output, the
// files left in `wc` and the requests the server recorded. Routes stay until they are set again,
// and the tests rely on a later route for the same path taking the place of the earlier one.
class Workflow : public ::testing::Test {
  protected:
    TempHome home;
    FakeServer server;
    // Initialised from `home`, so `home` has to be declared before it. This is just a path: the
    // folder itself comes into being on the first `run`.
    fs::path wc = home.path() / "wc";

    CliResult run(std::vector<std::string> args, fs::path cwd = {}) {
        cv::testing::CliOptions o;
        o.args = std::move(args);
        o.env = home.env();
        o.env["CORVALCTL_SERVER"] = server.base_url();
        o.env["CORVALCTL_TOKEN"] = "crv_t";
        o.cwd = cwd.empty() ? wc : cwd;
        // Lets a test name a folder that does not exist yet, such as `empty` or `odd`, and makes
        // `wc` before the first pull. It also means that the current folder exists in each run, so
        // a test of a missing one cannot go through here.
        fs::create_directories(o.cwd);
        return cv::testing::run_cli(kProgram, std::move(o));
    }

    // The server's latest revision `n` with `files`.
    void serve(std::int64_t n, const Files& files) {
        // Two routes make up a revision: the `latest` lookup, which moves with each call, and an
        // archive under its own number. After `serve(7, ...)` and `serve(8, ...)` the latest is 8,
        // while the route for archive 7 is still set.
        std::vector<cv::testing::TarEntry> entries;
        for (const auto& [p, t] : files) entries.push_back({p, t});
        server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, json{{"revision", n}}.dump()));
        Reply archive = Reply::json(200, cv::testing::make_tar_gz(entries));
        // `Reply::json` serves here to build a 200 reply around the bytes; the type is then
        // replaced, since the body is a gzipped tar and not JSON.
        archive.content_type = "application/gzip";
        server.route("GET", "/api/v1/spec/revisions/" + std::to_string(n) + "/archive", archive);
    }

    // Brings `wc` to revision `n` and forgets the requests that took, so later checks of
    // `targets()` see just what the tested commands sent. The routes survive, which lets a test
    // pull again without another `serve`. It returns void because a failing ASSERT returns from
    // the function it stands in; the calling test then goes on.
    void pulled(std::int64_t n, const Files& files) {
        serve(n, files);
        const CliResult r = run({"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
        server.clear_requests();
    }

    std::string read(const fs::path& rel) { return cv::testing::read_whole_file(wc / rel); }
    // `home.write_file` takes a path below the home folder, so the path is turned from one below
    // `wc` into one below `home`: `layers/a.toml` becomes `wc/layers/a.toml`.
    void write(const fs::path& rel, std::string_view text) {
        home.write_file(fs::relative(wc / rel, home.path()), text);
    }
    // Gives method and target in the order recorded, with the query string still in its encoded
    // form, so tests can check escaping and the order of calls as well as which calls were made.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

TEST_F(Workflow, PullWritesTheRevisionAndItsState) {
    serve(7, {{"layers/a.toml", layer("a")}, {"routes/r.toml", "r\n"}});
    CliResult r = run({"spec", "pull"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "r7: 2 files in " + wc.string() + "\n");
    EXPECT_EQ(read("layers/a.toml"), layer("a"));
    // The base copy keeps the pulled text beside the working file; `status`, `diff` and `rebase`
    // have it to compare against. The text `r` is not valid TOML, which shows that a pull stores
    // files without parsing them.
    EXPECT_EQ(read(".corvalith/base/routes/r.toml"), "r\n");
    // Compared byte for byte, with its two-space indent and final newline. Other tests write this
    // file by hand in the same form and expect it back unchanged.
    EXPECT_EQ(read(".corvalith/base.json"), "{\n  \"revision\": 7\n}\n");
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/spec/revisions/latest",
                                                   "GET /api/v1/spec/revisions/7/archive"}));

    // Again at a new revision: files the revision dropped go with their emptied directories; a
    // hidden and a non-spec file stay.
    write("routes/notes.txt", "mine");
    write(".hidden.toml", "mine");
    // The two files just written do not count as changed work, otherwise the next pull would be
    // refused as in `PullRefusesToOverwriteWork`.
    serve(8, {{"layers/a.toml", layer("a2")}});
    r = run({"-o", "json", "spec", "pull", "--revision", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The JSON form reports the folder as the current folder joined with the default ".", hence
    // the trailing `/.`, where the text form above names it without.
    EXPECT_EQ(json::parse(r.out), (json{{"dir", (wc / ".").string()}, {"files", 1}, {"revision", 8}}));
    EXPECT_FALSE(fs::exists(wc / "routes/r.toml"));
    // `routes` survives in the working copy because this file is still in it, while the base
    // copy's `routes`, checked below, held nothing else and goes.
    EXPECT_TRUE(fs::exists(wc / "routes/notes.txt"));
    EXPECT_TRUE(fs::exists(wc / ".hidden.toml"));
    EXPECT_FALSE(fs::exists(wc / ".corvalith/base/routes"));

    // Into a new directory given as DIR.
    r = run({"spec", "pull", "deep/new", "--revision", "8"}, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "r8: 1 files in " + (home.path() / "deep/new").string() + "\n");
}

// Refusals decided from the local folder end with status 2; a bad reply from the server ends with
// status 1. The order of the steps matters, because the check for no requests covers the three
// local refusals before it.
TEST_F(Workflow, PullRefusesToOverwriteWork) {
    pulled(7, {{"layers/a.toml", layer("a")}});
    write("layers/a.toml", layer("a", "someone-else"));
    CliResult r = run({"spec", "pull"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "error: the working copy has 1 changed file(s); submit them, or use `corvalctl rebase`\n");

    // The subfolder holds no state of its own, so the refusal shows that the pull looks upward for
    // an enclosing working copy and names the one it found.
    fs::create_directories(wc / "layers/sub");
    r = run({"spec", "pull"}, wc / "layers/sub");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: " + (wc / "layers/sub/.").string() + " is inside the working copy " +
                         wc.string() + "\n");

    const fs::path foreign = home.path() / "foreign";
    home.write_file("foreign/layers/x.toml", "x");
    r = run({"spec", "pull"}, foreign);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: " + (foreign / ".").string() + " already contains spec files\n");
    // `pulled` cleared the record, so an empty one here means that changed files, an enclosing
    // working copy and foreign spec files were each found before the server was asked for
    // anything.
    EXPECT_TRUE(server.requests().empty());

    // A directory with only a README or hidden spec files is fine.
    home.write_file("readme/README.md", "hi");
    home.write_file("readme/.x.toml", "hi");
    EXPECT_EQ(run({"spec", "pull"}, home.path() / "readme").status, 0);

    // A refused archive leaves the target untouched.
    server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, R"({"revision": 9})"));
    Reply bad = Reply::json(200, cv::testing::make_tar_gz({{"README.md", "x"}}));
    server.route("GET", "/api/v1/spec/revisions/9/archive", bad);
    // `run` creates `empty`, so the `is_empty` check below has a folder to look at; it would throw
    // on a missing path.
    r = run({"spec", "pull"}, home.path() / "empty");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: archive contains an invalid path \"README.md\"\n");
    EXPECT_TRUE(fs::is_empty(home.path() / "empty"));

    // A revision given as a string is not taken for a number. The message shows the reply as it
    // was parsed and written again, so the keys come out sorted, `b` before `revision`, and the
    // spaces are gone.
    server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, R"({"revision": "9", "b": 1})"));
    r = run({"spec", "pull"}, home.path() / "empty");
    EXPECT_EQ(r.err, "error: no revision in {\"b\":1,\"revision\":\"9\"}\n");
}

// The paths a pull's refusals name below its folder carry no "." component and no doubled
// separator, whether the folder was the current one (".") or given with them.
TEST_F(Workflow, PathsAPullNamesHaveNoDotsOrDoubledSeparators) {
    pulled(7, {{"layers/a.toml", layer("a")}, {"routes/r.toml", "r\n"}});
    const fs::path given = home.path() / "given";
    fs::create_directories(given / "routes");
    // A FIFO makes the pull stop at a known path and name it. `mkfifo` fails where something
    // already exists, so the pulled `r.toml` is removed first; for `given/routes/x.toml` there is
    // nothing to remove and `fs::remove` just returns false.
    for (const fs::path& spot : {wc / "routes/r.toml", given / "routes/x.toml"}) {
        fs::remove(spot);
        ASSERT_EQ(::mkfifo(spot.c_str(), 0600), 0) << spot;
    }
    const struct {
        std::vector<std::string> args;
        fs::path cwd;
        fs::path named;  // the file the refusal names
    } cases[] = {
        {{"spec", "pull"}, wc, wc / "routes/r.toml"},
        {{"spec", "pull", "./given//."}, home.path(), given / "routes/x.toml"},
        {{"spec", "pull", given.native() + "/./"}, wc, given / "routes/x.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CliResult r = run(c.args, c.cwd);
        EXPECT_EQ(r.status, 1);
        // Compared as strings on purpose: two `fs::path` values that differ in a doubled separator
        // compare equal, so a path comparison would not notice `given//routes`.
        EXPECT_EQ(r.err, "error: " + c.named.native() + ": not a regular file\n");
    }
}

TEST_F(Workflow, PullCarriesAnOpenChangeSetOnlyAtTheSameRevision) {
    pulled(7, {{"a.toml", "a\n"}});
    const std::string with_cs =
        "{\n  \"revision\": 7,\n  \"change_set\": {\n    \"id\": \"cs 1\",\n    \"number\": 4,\n"
        "    \"state\": \"open\"\n  }\n}\n";
    // Writing the state by hand stands in for a submitted change set. The id contains a space so
    // that the request must escape it, as `cs%201`.
    write(".corvalith/base.json", with_cs);
    server.route("GET", "/api/v1/change-sets/cs%201", Reply::json(200, R"({"state": "validating"})"));
    ASSERT_EQ(run({"spec", "pull"}).status, 0);
    // The record stays while the server reports a state that is not final, and it stays as it was:
    // `"open"` is not replaced by the server's `"validating"`.
    EXPECT_EQ(read(".corvalith/base.json"), with_cs);

    server.route("GET", "/api/v1/change-sets/cs%201", Reply::json(200, R"({"state": "merged"})"));
    ASSERT_EQ(run({"spec", "pull"}).status, 0);
    EXPECT_EQ(read(".corvalith/base.json"), "{\n  \"revision\": 7\n}\n");

    write(".corvalith/base.json", with_cs);
    serve(8, {{"a.toml", "a\n"}});
    // The two pulls above did ask for the change set, so their requests must be forgotten before
    // the loop below can show that a pull to r8 drops the record without asking.
    server.clear_requests();
    ASSERT_EQ(run({"spec", "pull"}).status, 0);
    EXPECT_EQ(read(".corvalith/base.json"), "{\n  \"revision\": 8\n}\n");
    for (const auto& t : targets()) EXPECT_EQ(t.find("change-sets"), std::string::npos) << t;
}

TEST_F(Workflow, StatusAndDiff) {
    pulled(7, {{"layers/a.toml", layer("a")}, {"layers/b.toml", layer("b")}, {"routes/r.toml", "r\n"}});
    // Four cases in one working copy: `a` changes both layout and owner, `b` only layout, `new`
    // does not parse, and `r.toml` is deleted. `b` must then be absent from the listings of
    // changes below.
    write("layers/a.toml", reformatted("a", "team-b"));
    write("layers/b.toml", reformatted("b"));
    write("layers/new.toml", "broken = [");
    fs::remove(wc / "routes/r.toml");

    CliResult r = run({"status"}, wc / "layers");
    ASSERT_EQ(r.status, 0) << r.err;
    // A syntax error is noted beside the file but does not fail `status`, which ends with 0. The
    // run starts in `layers`, yet the paths are relative to the root.
    EXPECT_EQ(r.out, "base r7\nM layers/a.toml\nA layers/new.toml  (1 syntax error(s))\nD routes/r.toml\n");
    EXPECT_TRUE(server.requests().empty());

    r = run({"-o", "json", "status"});
    EXPECT_EQ(json::parse(r.out), (json{{"base_revision", 7},
                                        {"change_set", nullptr},
                                        {"files",
                                         {{{"change", "modified"}, {"path", "layers/a.toml"}},
                                          {{"change", "added"}, {"path", "layers/new.toml"}},
                                          {{"change", "deleted"}, {"path", "routes/r.toml"}}}},
                                        {"root", wc.string()}}));

    // The reformatted layer is shown in canonical form: only the changed value differs.
    r = run({"diff", "a.toml"}, wc / "layers");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -3,7 +3,7 @@\n \n [metadata]\n name = \"a\"\n"
              "-owner = \"team-a\"\n+owner = \"team-b\"\n \n [spec]\n precedence = 10\n");
    r = run({"diff", "--stat"});
    // `broken = [` has no final newline and still counts as one added line. `layers/b.toml` is
    // missing since its canonical text did not change, so the total is 3.
    EXPECT_EQ(r.out,
              " layers/a.toml | +1 -1\n layers/new.toml | +1 -0 (added)\n routes/r.toml | +0 -1 (deleted)\n"
              " 3 file(s) changed\n");
    r = run({"-o", "json", "diff", "--stat", "routes"});
    // The JSON form carries the full diff even with `--stat`. In the hunk header `-1` is one old
    // line, its count left out, and `+0,0` is an empty new side.
    EXPECT_EQ(json::parse(r.out)["files"][0]["unified"],
              "--- a/routes/r.toml\n+++ b/routes/r.toml\n@@ -1 +0,0 @@\n-r\n");
    EXPECT_EQ(json::parse(r.out)["from"], 7);
    // A path inside the working copy that matches no change is an empty success; the one below,
    // which leads out of it, is an error.
    r = run({"diff", "nothing-here"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = run({"diff", "../elsewhere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: ../elsewhere is outside the working copy " + wc.string() + "\n");

    // `home` is the parent of `wc`: the search for a working copy goes up from the current folder
    // and does not look into folders below it.
    r = run({"status"}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: not in a working copy (run `corvalctl spec pull` first)\n");
}

TEST_F(Workflow, Log) {
    const std::string reply =
        R"({"items":[{"revision":8,"created_at":"2026-01-02T03:04:05.123Z","created_by":"ada","change_set":4,"change":"modified","message":"tune"}]})";
    // Both routes are given without a query, yet they answer requests that carry one. Sharing one
    // reply shows that the CHANGE column depends on the command having a path, not on the field
    // being in the reply.
    server.route("GET", "/api/v1/spec/revisions", Reply::json(200, reply));
    server.route("GET", "/api/v1/spec/history", Reply::json(200, reply));
    CliResult r = run({"log"}, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "REVISION  CREATED               AUTHOR  CHANGE SET  MESSAGE\n"
              "r8        2026-01-02T03:04:05Z  ada     CS-4        tune\n");
    // A negative limit is passed on as typed. In the query the slash becomes `%2F` and the space
    // `+`, unlike the `%20` used in URL paths elsewhere in these tests.
    r = run({"log", "--limit", "-5", "x/y z.toml"}, home.path());
    EXPECT_EQ(r.out,
              "REVISION  CREATED               AUTHOR  CHANGE SET  CHANGE    MESSAGE\n"
              "r8        2026-01-02T03:04:05Z  ada     CS-4        modified  tune\n");

    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/spec/revisions?limit=20",
                                                   "GET /api/v1/spec/history?path=x%2Fy+z.toml&limit=-5"}));

    // Inside a working copy the path is sent relative to its root; one outside it is refused.
    pulled(7, {{"layers/a.toml", layer("a")}});
    r = run({"log", "a.toml"}, wc / "layers");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"log", "../../x.toml"}, wc / "layers");
    EXPECT_EQ(r.status, 1);
    // One request from two commands: the path leading outside was refused before anything was
    // sent.
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"GET /api/v1/spec/history?path=layers%2Fa.toml&limit=20"}));
}

TEST_F(Workflow, Restore) {
    pulled(7, {{"layers/a.toml", layer("a")}, {"layers/b.toml", layer("b")}});
    // This route includes its query, so it answers for `a.toml` alone. The route for revision 5
    // itself lets the program tell a file that is absent at an existing revision, as `b.toml` is,
    // from a revision that does not exist, as 99 below.
    server.route("GET", "/api/v1/spec/revisions/5/files?path=layers%2Fa.toml", Reply::text(200, "old a\n"));
    server.route("GET", "/api/v1/spec/revisions/5", Reply::json(200, R"({"revision":5})"));
    CliResult r = run({"restore", "--revision", "5", "a.toml", "b.toml"}, wc / "layers");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "restored layers/a.toml from r5\nremoved (absent at) layers/b.toml from r5\n");
    EXPECT_EQ(read("layers/a.toml"), "old a\n");
    EXPECT_FALSE(fs::exists(wc / "layers/b.toml"));
    EXPECT_EQ(server.requests().front().header("accept"), "application/toml");

    // `b.toml` was already removed by the run above; restoring its absence again succeeds and
    // reports the same result.
    r = run({"-o", "json", "restore", "--revision", "5", "layers/b.toml"});
    EXPECT_EQ(json::parse(r.out),
              (json{{"items", {{{"deleted", true}, {"path", "layers/b.toml"}, {"revision", 5}}}}}));

    // Only spec files: the state and other files are never fetched, written or removed.
    server.clear_requests();
    write("notes.txt", "mine");
    // Three ways not to be a spec file: a name that does not end in `.toml`, a file of the
    // program's own state, and the folder itself. Each is refused with status 2 before a request
    // is made.
    for (const char* path : {"notes.txt", ".corvalith/base.json", "."}) {
        r = run({"restore", "--revision", "5", path});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_EQ(r.err, std::string("error: ") + path + " is not a spec file path\n");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read("notes.txt"), "mine");

    server.route("GET", "/api/v1/spec/revisions/99", Reply::json(404, R"({"title":"Not Found"})"));
    r = run({"restore", "--revision", "99", "layers/a.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: revision 99 does not exist\n");

    // A reply other than "not found" must not be read as an absent file, since that would delete
    // the working file. It is reported with its status and title instead.
    server.route("GET", "/api/v1/spec/revisions/6/files", Reply::json(406, R"({"title":"Not Acceptable"})"));
    r = run({"restore", "--revision", "6", "layers/a.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: 406 Not Acceptable\n");
}

TEST_F(Workflow, Rebase) {
    pulled(7, {{"a.toml", "a\nb\nc\n"}, {"gone.toml", "g\n"}, {"c.toml", "1\n"}});
    write("a.toml", "A\nb\nc\n");
    write("c.toml", "local\n");
    serve(8, {{"a.toml", "a\nb\nC\n"}, {"c.toml", "server\n"}, {"new.toml", "n\n"}});
    CliResult r = run({"rebase"});
    // Status 3 reports the conflict, but the rebase is complete: the checks below find the new
    // files, the new base and revision 8 in place.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "rebased:       r7 \u2192 r8\nfiles updated: 4\nconflict: c.toml\n");
    EXPECT_EQ(read("a.toml"), "A\nb\nC\n");
    EXPECT_EQ(read("c.toml"), "<<<<<<< working copy\nlocal\n=======\nserver\n>>>>>>> r8\n");
    EXPECT_FALSE(fs::exists(wc / "gone.toml"));
    EXPECT_EQ(read("new.toml"), "n\n");
    // The base copy takes the server's text without the markers, so the conflicted working file
    // counts as a local change against r8.
    EXPECT_EQ(read(".corvalith/base/c.toml"), "server\n");
    EXPECT_EQ(read(".corvalith/base.json"), "{\n  \"revision\": 8\n}\n");

    // With the base at r8 there is nothing left to merge. The conflict markers still in `c.toml`
    // are not reported as a new conflict.
    r = run({"-o", "json", "rebase"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json::parse(r.out),
              (json{{"revision", 8}, {"changed", json::array()}, {"conflicts", json::array()}}));
    r = run({"rebase"});
    EXPECT_EQ(r.out, "already at the latest revision r8\n");

    // A change set the server no longer has stays recorded; a closed one is dropped.
    const std::string with_cs =
        "{\n  \"revision\": 8,\n  \"change_set\": {\n    \"id\": \"c\",\n    \"number\": 2\n  }\n}\n";
    // The change set is looked up even though the revision is already the latest, so these runs
    // can change `base.json` without a rebase taking place.
    write(".corvalith/base.json", with_cs);
    server.route("GET", "/api/v1/change-sets/c", Reply::json(404, R"({"title":"Not Found"})"));
    EXPECT_EQ(run({"rebase"}).status, 0);
    EXPECT_EQ(read(".corvalith/base.json"), with_cs);
    server.route("GET", "/api/v1/change-sets/c", Reply::json(200, R"({"state":"closed"})"));
    EXPECT_EQ(run({"rebase"}).status, 0);
    EXPECT_EQ(read(".corvalith/base.json"), "{\n  \"revision\": 8\n}\n");
}

// The arrow of the rebase's summary is the program's own text: a terminal whose locale is not UTF-8
// (none set in a container, LC_ALL=POSIX) gets it as "->", not escaped as "\u2192"; a UTF-8 one
// gets "→".
TEST_F(Workflow, ARebaseOnATerminalShowsItsArrowAsTheLocaleTakesIt) {
    const std::pair<EnvVars, std::string> cases[] = {
        {{{"LC_ALL", "POSIX"}}, "r7 -> r8"},
        {{{"LANG", "C"}}, "r7 -> r8"},
        {{{"LC_ALL", "en_US.ISO-8859-1"}}, "r7 -> r8"},
        {{{"LC_ALL", "C.UTF-8"}}, "r7 \u2192 r8"},
    };
    for (const auto& [locale, arrow] : cases) {
        SCOPED_TRACE(locale.begin()->first + "=" + locale.begin()->second);
        // The previous case left the working copy at r8; each case needs a new one at r7, or there
        // would be no arrow to print.
        fs::remove_all(wc);
        pulled(7, {{"a.toml", "a\n"}});
        serve(8, {{"a.toml", "b\n"}});
        cv::testing::CliOptions o;
        o.args = {"rebase"};
        o.env = home.env();
        // `LC_ALL` overrides `LC_CTYPE`, which overrides `LANG`. One left over from the
        // environment would decide the `LANG=C` case in place of the value under test.
        for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) o.env.erase(var);
        for (const auto& [var, value] : locale) o.env[var] = value;
        o.env["CORVALCTL_SERVER"] = server.base_url();
        o.env["CORVALCTL_TOKEN"] = "crv_t";
        o.cwd = wc;
        o.stdout_terminal = true;
        const CliResult r = cv::testing::run_cli(kProgram, std::move(o));
        EXPECT_EQ(r.status, 0) << r.err;
        // The terminal turns each "\n" the program writes into "\r\n", so the expected text has
        // both.
        EXPECT_EQ(r.terminal, "rebased:       " + arrow + "\r\nfiles updated: 1\r\n");
    }
}

TEST_F(Workflow, PreviewCommandsSendTheOverlay) {
    pulled(7, {{"layers/a.toml", layer("a")}, {"layers/b.toml", layer("b")}});
    write("layers/a.toml", layer("a", "team-b"));
    fs::remove(wc / "layers/b.toml");
    server.route(
        "POST", "/api/v1/preview/validate",
        Reply::json(200, R"({"ok": false, "checked": {"files": 2, "artifacts": 1, "agent_versions": ["1.2"]},
                     "diagnostics": [
                       {"level":"schema","severity":"error","code":"x","message":"bad","file":"layers/a.toml"},
                       {"level":"schema","severity":"error","code":"y","message":"worse","file":"routes/r.toml"}]})"));
    // The file is named twice, and its diagnostic must still be printed once.
    CliResult r = run({"validate", "a.toml", "a.toml"}, wc / "layers");
    EXPECT_EQ(r.status, 3) << r.err;
    // Naming paths narrows what is printed: the error in `routes/r.toml` appears only in the
    // closing count. The figures 2 and 1 and the version 1.2 come from the reply's `checked`
    // object.
    EXPECT_EQ(r.out,
              "error [schema] layers/a.toml: bad (x)\n"
              "failed: 2 file(s) changed, 1 artifact(s) rendered for 1.2; 1 error(s) in other files\n");
    const json body = json::parse(server.requests().back().body);
    // Although only `a.toml` was named, the deletion of `b.toml` is sent too, as a null content:
    // the paths limit the report and not the changes the server checks.
    EXPECT_EQ(body, (json{{"base_revision", 7},
                          {"changes",
                           {{{"content", layer("a", "team-b")}, {"path", "layers/a.toml"}},
                            {{"content", nullptr}, {"path", "layers/b.toml"}}}},
                          {"levels", {"syntax", "spec", "schema"}}}));
    r = run({"validate", "b.toml"}, wc / "layers");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: layers/b.toml does not exist in the working copy\n");
    r = run({"validate", "x"}, home.path());
    EXPECT_EQ(r.err, "error: paths need a working copy\n");

    server.route(
        "GET", "/api/v1/hosts/web%201",
        Reply::json(
            200,
            R"({"name":"web-1","agents":[{"kind":"telegraf","id":"ag-t"},{"kind":"vector","id":"ag-v"}]})"));
    server.route(
        "POST", "/api/v1/preview/render",
        Reply::json(
            200,
            R"({"content":"[agent]\n","diagnostics":[{"level":"schema","severity":"error","code":"c","message":"m"}]})"));
    r = run({"render", "web 1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: host web 1 has several agent kinds; give --kind\n");
    // `--base` leaves the local changes out, so `changes` is sent as an empty list even though
    // `wc` differs from its base. `--kind vector` picks `ag-v` from the host's two agents.
    r = run({"render", "web 1", "--kind", "vector", "--base"});
    // An error diagnostic gives status 3 but does not withhold the content, which still goes to
    // standard output, apart from the diagnostic on standard error.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "[agent]\n");
    EXPECT_EQ(r.err, "error [schema] m (c)\n");
    EXPECT_EQ(json::parse(server.requests().back().body),
              (json{{"base_revision", 7}, {"changes", json::array()}, {"target", {{"agent_id", "ag-v"}}}}));
    // With a version given, the target is described by kind, version and host instead of an agent
    // id, and `alloy` need not be among the host's agents. The host is sent by the name in the
    // reply, `web-1`, not as typed. Outside a working copy no base revision or changes are sent.
    r = run({"render", "web 1", "--kind", "alloy", "--version", "2.0"}, home.path());
    EXPECT_EQ(json::parse(server.requests().back().body),
              (json{{"target", {{"agent_kind", "alloy"}, {"agent_version", "2.0"}, {"host", "web-1"}}}}));

    server.route(
        "POST", "/api/v1/preview/explain",
        Reply::json(
            200,
            R"({"entries":[{"path":"inputs.cpu.percpu","value":true,"winner":{"file":"layers/a.toml","precedence":400}}]})"));
    r = run({"explain", "web 1", "inputs.cpu.percpu", "--kind", "telegraf"}, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "inputs.cpu.percpu = true\n  \u2190 layers/a.toml  (400)\n");
    EXPECT_EQ(json::parse(server.requests().back().body),
              (json{{"path", "inputs.cpu.percpu"}, {"target", {{"agent_id", "ag-t"}}}}));
    // Values TOML cannot hold are still shown: a null as "", an integer above the signed range in
    // full, in an entry or a contribution, nested or not.
    server.route("POST", "/api/v1/preview/explain", Reply::json(200, R"({"entries":[
        {"path":"a","value":null,"winner":{"file":"l/a.toml","precedence":1,"value":null}},
        {"path":"b","value":18446744073709551615,
         "winner":{"file":"l/b.toml","precedence":2,"value":{"n":[18446744073709551615,null]}},
         "overridden":[{"file":"l/c.toml","precedence":1,"value":[{"x":null}]}]}]})"));
    r = run({"explain", "web 1", "a", "--kind", "telegraf"}, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // A winner whose `value` is null shows `""` after its precedence, while one with no `value` at
    // all, as in the reply before, shows nothing. Overridden contributions follow the winner.
    EXPECT_EQ(r.out,
              "a = \"\"\n  \u2190 l/a.toml  (1) \"\"\n"
              "b = 18446744073709551615\n  \u2190 l/b.toml  (2) { n = [18446744073709551615, \"\"] }\n"
              "  \u2190 l/c.toml  (1) [{ x = \"\" }]\n");

    server.route(
        "POST", "/api/v1/preview/impact",
        Reply::json(200, R"({"agents_changed":3,"groups":[{"key":{"owner":"a","stage":"prod"},"count":3}],
                                      "requirements":[{"rule":"ops","team":"sre","four_eyes":true,"reason":"prod"}]})"));
    // Repeated and comma-separated `--by` values are joined in the order given. The reply's group
    // has no `version` key, so that column shows `-`.
    r = run({"impact", "--by", "owner,stage", "--by", "version"}, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "agents changed: 3\n\nOWNER  STAGE  VERSION  AGENTS\na      prod   -        3\n\n"
              "requirements:\n  ops team sre, four eyes: prod\n");
    EXPECT_EQ(json::parse(server.requests().back().body), (json{{"group_by", "owner,stage,version"}}));
}

// Replies of odd shapes read as they always have: the last of repeated keys wins, numbers of the
// wrong kind count as missing, a body that is not JSON is the string of its text.
TEST_F(Workflow, OddRepliesReadAsBefore) {
    // Nearly all of these are valid JSON without a usable revision: 9.0 is not an integer, and
    // 18446744073709551615 is above the signed 64-bit range. 1e400 is too large for a double, so
    // that body fails to parse and is shown as quoted text; an empty body reads as null.
    const std::pair<std::string, std::string> latest[] = {
        {R"({"revision": 9.0})", "error: no revision in {\"revision\":9.0}\n"},
        {R"({"revision": 18446744073709551615})",
         "error: no revision in {\"revision\":18446744073709551615}\n"},
        {R"({"revision": 9, "z": [1.5e300, -0.0, "\u00e9\ud83d\ude00"], "revision": "9"})",
         "error: no revision in {\"revision\":\"9\",\"z\":[1.5e+300,-0.0,\"\u00e9\U0001F600\"]}\n"},
        {"", "error: no revision in null\n"},
        {"not json", "error: no revision in \"not json\"\n"},
        {R"({"revision": 1e400})", "error: no revision in \"{\\\"revision\\\": 1e400}\"\n"},
    };
    for (const auto& [body, err] : latest) {
        server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, body));
        const CliResult r = run({"spec", "pull"}, home.path() / "odd");
        EXPECT_EQ(r.status, 1) << body;
        EXPECT_EQ(r.err, err) << body;
    }

    // In the first case the last `ok` is 1, which is not a boolean, so the check fails. In the
    // second the later `checked` replaces the earlier one whole: files is -4, artifacts is missing
    // and counts as 0, and of the versions only the string `b` is kept. An array has no `ok` at
    // all.
    const std::tuple<std::string, int, std::string> validate[] = {
        {R"({"ok": true, "ok": 1})", 3, "failed: 0 file(s) changed, 0 artifact(s) rendered\n"},
        {R"({"ok": 1, "ok": true, "checked": {"files": 2.0, "artifacts": 18446744073709551615,
            "agent_versions": ["a", null, "a"]}, "checked": {"files": -4, "agent_versions": ["b", 1]}})",
         0, "ok: -4 file(s) changed, 0 artifact(s) rendered for b\n"},
        {R"(["ok"])", 3, "failed: 0 file(s) changed, 0 artifact(s) rendered\n"},
    };
    for (const auto& [body, status, out] : validate) {
        server.route("POST", "/api/v1/preview/validate", Reply::json(200, body));
        const CliResult r = run({"validate"}, home.path());
        EXPECT_EQ(r.status, status) << body << r.err;
        EXPECT_EQ(r.out, out) << body;
    }

    // The host's agents: a repeated `kind` counts once, by its last value; a kind that is not a
    // string is no kind. The host's name goes back to the server as it came.
    server.route(
        "GET", "/api/v1/hosts/h",
        Reply::json(200, R"({"name": "h", "agents": [{"kind": "vector", "kind": "telegraf", "id": "x"},
                                      {"kind": 7, "id": "y"}, "z"], "name": 18446744073709551615})"));
    server.route("POST", "/api/v1/preview/render", Reply::json(200, R"({"content": 5, "content": "c\n"})"));
    // No `--kind` is needed: after the repeated key only `telegraf` is left, as the number 7 and
    // the bare string "z" name no kind.
    CliResult r = run({"render", "h"}, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "c\n");
    EXPECT_EQ(server.requests().back().body, R"({"target":{"agent_id":"x"}})");
    r = run({"render", "h", "--version", "1"}, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as raw text, because the point is that the integer goes back digit for digit,
    // neither rounded to a double nor turned into a string.
    EXPECT_EQ(server.requests().back().body,
              R"({"target":{"agent_kind":"telegraf","agent_version":"1","host":18446744073709551615}})");
}

TEST_F(Workflow, Grammar) {
    CliResult r = run({"spec"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("pull"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // No pull has run, so a command that got past its arguments could fail with status 1 for want
    // of a working copy, as `status` does in `StatusAndDiff`. Status 2 shows that the arguments
    // were refused first. `restore` appears twice as it needs both a revision and a path, and
    // `Telegraf` fails on its capital letter.
    for (std::vector<std::string> bad :
         std::vector<std::vector<std::string>>{{"spec", "push"},
                                               {"spec", "pull", ""},
                                               {"status", "extra"},
                                               {"rebase", "--stat"},
                                               {"restore", "a.toml"},
                                               {"restore", "--revision", "3"},
                                               {"log", "--limit", "five"},
                                               {"render", "web-1", "--kind", "Telegraf"},
                                               {"explain", "web-1"}}) {
        r = run(bad);
        EXPECT_EQ(r.status, 2) << bad.front() << " " << r.err;
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace cv::e2e::workflow_test
