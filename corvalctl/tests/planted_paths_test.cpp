// Paths another local user can bend for someone running the program: a link planted in a shared
// sticky folder in a parent position of a path the program writes below, names a server chooses for
// files and folders, and a FIFO where a file is read. And what must keep working beside those
// guards: reports written where the shell would write them. End to end through the program, the
// victim run as another uid where root would be let through.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/other_users.hpp"
#include "corvalctl/tests/test_files.hpp"
#include "corvalctl/tests/test_plugin.hpp"
#include "cv-wasm/sandbox.hpp"
#include "testing/tar_gz.hpp"

namespace cv::e2e::planted_paths_test {
namespace {

// Every path below `dir`, relative to it, sorted.
V tree(const fs::path& dir) {
    return cv::testing::paths_below(dir);
}

class PlantedPathsTest : public OtherUsersTest {
  protected:
    void SetUp() override {
        OtherUsersTest::SetUp();
        if (IsSkipped()) return;
        victim = home.path() / "victim";
        fs::create_directories(victim);
        chown_or_fail(victim, kVictim, kVictim);
        work = home.path() / "work";  // where the victim runs, with a test file to try
        home.write_file("work/tests/web.toml", cv::e2e::test_toml("web", "", cv::e2e::kBrowserTail));
        chown_or_fail(work, kVictim, kVictim);
    }

    // A link another user made in the shared folder.
    fs::path plant(const std::string& name, const fs::path& to) {
        const fs::path link = shared / name;
        fs::create_symlink(to, link);
        chown_or_fail(link, kOther, kOther);
        return link;
    }

    CliResult run_victim(V args, const EnvVars& extra = {}, gid_t gid = kVictim) {
        return run_in(work, kVictim, std::move(args), gid, extra);
    }

    fs::path victim;
    fs::path work;
};

std::string refused(const fs::path& link) {
    return "refusing to follow " + link.native() + ": a link of another user in a shared folder\n";
}

TEST_F(PlantedPathsTest, ALinkInAParentPositionIsRefusedBeforeAnythingIsMade) {
    const std::string bundle = "zip bytes";
    const std::string run = R"({"id":"R1","suite":"s","state":"finished","result":"failed","cases":[
        {"test":"web","result":"failed","test_run":"t1"}]})";
    server.route("GET", "/api/v1/suite-runs/R1", Reply::json(200, run));
    server.route("GET", "/api/v1/suite-runs/R1/junit", Reply::text(200, "<testsuites/>"));
    server.route("GET", "/api/v1/test-runs/t1",
                 Reply::json(200, R"({"id":"t1","evidence":[{"idx":3,"kind":"trace"}]})"));
    server.route("GET", "/api/v1/test-runs/t1/evidence/3", Reply::text(200, "trace"));
    server.route(
        "POST", "/api/v1/tools/tests/try",
        Reply::json(200, R"({"result":"failed","evidence":[{"part":"authorized_keys","text":"evil"}]})"));
    server.route("GET", "/api/v1/spec/revisions/8/archive",
                 Reply::text(200, cv::testing::make_tar_gz({{"layers/a.toml", "a = 1\n"}})));
    server.route("POST", "/agent/v1/telegraf/enroll",
                 Reply::json(200, R"({"token":"crv_t","instance_id":"i1"})"));
    server.route("GET", "/api/v1/hosts/ea",
                 Reply::json(200, R"({"agents":[{"id":"e1","kind":"elastic-agent"}]})"));
    server.route("GET", "/api/v1/agents/e1/diagnostics",
                 Reply::json(200, R"({"items":[{"action_id":"d1"}]})"));
    server.route("GET", "/api/v1/agents/e1/diagnostics/d1/bundle", Reply::text(200, bundle));
    server.route("POST", "/api/v1/explore-sessions/s1/do",
                 Reply::json(200, R"({"result":"passed","screenshot":"UE5H"})"));
    server.route("GET", "/api/v1/catalog/vector/0.40.0/wasm/vrl", module_reply());
    home.write_file("work/events.json", "[{\"a\":1}]");
    home.write_file("work/prog.vrl", "mode-json:{}");

    const fs::path link = plant("link", victim);
    const std::string l = link.native();
    struct Case {
        V args;
        EnvVars env;
    };
    const Case cases[] = {
        {{"test", "run-show", "t1", "--evidence", l}, {}},
        {{"suite", "run-show", "R1", "--evidence", l}, {}},
        {{"test", "try", "tests/web.toml", "--out", l + "/"}, {}},
        {{"test", "try", "tests/web.toml", "--out", l + "/out"}, {}},
        {{"spec", "pull", l, "--revision", "8"}, {}},
        {{"agent", "enroll", "telegraf", "--token", "crv_enr", "--hostname", "web-1", "--out",
          l + "/agent.env"},
         {}},
        {{"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"},
         {{"XDG_CACHE_HOME", l}}},
        {{"suite", "run-show", "R1", "--junit", l + "/new/r.xml"}, {}},
        {{"test", "explore", "do", "app.click()", "--session", "s1", "--screenshot", l + "/new/s.png"}, {}},
        {{"agent", "diagnostics", "download", "ea", "d1", "--out", l + "/b.zip"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const CliResult r = run_victim(c.args, c.env);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(refused(link))) << r.err;
        EXPECT_EQ(tree(victim), V{});
        fs::remove_all(victim);
        fs::create_directories(victim);
        chown_or_fail(victim, kVictim, kVictim);
    }
}

TEST_F(PlantedPathsTest, ReportsGoWhereTheShellWouldWriteThem) {
    server.route(
        "GET", "/api/v1/suite-runs/R1",
        Reply::json(200, R"({"id":"R1","suite":"s","state":"finished","result":"passed","cases":[]})"));
    server.route("GET", "/api/v1/suite-runs/R1/junit", Reply::text(200, "<testsuites/>"));

    // The victim's own link in the shared folder, a home reached through a root's link, a team folder
    // of the other user's that the victim's group may write, a 0666 file in a folder the victim cannot
    // write, and the victim's own link to a report not made yet.
    const fs::path own = shared / "mine";
    fs::create_directories(victim / "reports");
    chown_or_fail(victim / "reports", kVictim, kVictim);
    fs::create_directory_symlink(victim / "reports", own);
    chown_or_fail(own, kVictim, kVictim);
    fs::create_directories(home.path() / "homes");
    fs::create_directory_symlink(victim, home.path() / "homes/v");
    const fs::path team = team_file("team/r.xml");
    const fs::path open_file = home.write_file("closed/r.xml", "old");
    chown_or_fail(open_file.parent_path(), kOther, kOther);
    chown_or_fail(open_file, kOther, kOther);
    chmod_or_fail(open_file, 0666);
    fs::create_symlink("reports/new.xml", victim / "r.xml");
    chown_or_fail(victim / "r.xml", kVictim, kVictim);

    struct Case {
        fs::path junit;    // as given
        fs::path written;  // where the report lands
        gid_t gid;
    };
    const Case cases[] = {
        {shared / "x.xml", shared / "x.xml", kVictim},
        {shared / "new/dir/x.xml", shared / "new/dir/x.xml", kVictim},
        {own / "via-own-link.xml", victim / "reports/via-own-link.xml", kVictim},
        {home.path() / "homes/v/home.xml", victim / "home.xml", kVictim},
        {team, team, kTeam},
        {open_file, open_file, kVictim},
        {victim / "r.xml", victim / "reports/new.xml", kVictim},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.junit.native());
        const CliResult r = run_victim({"suite", "run-show", "R1", "--junit", c.junit.native()}, {}, c.gid);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("\nwrote " + c.junit.native() + "\n")) << r.out;
        EXPECT_EQ(read_whole_file(c.written), "<testsuites/>");
    }
    // Files written in place keep their owner; the link stays a link; nothing is left beside them.
    struct stat st {};
    ASSERT_EQ(::stat(team.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(tree(team.parent_path()), V{"r.xml"});
    EXPECT_EQ(tree(open_file.parent_path()), V{"r.xml"});
    EXPECT_TRUE(fs::is_symlink(victim / "r.xml"));

    // Every refusal still holds: a file the victim may not write names its path, and a link to
    // nothing that another user left in a folder open to all creates nothing.
    const fs::path locked = home.write_file("closed/locked.xml", "old");
    chown_or_fail(locked, kOther, kOther);
    const fs::path open_dir = home.path() / "open";
    fs::create_directories(open_dir);
    chmod_or_fail(open_dir, 0777);
    fs::create_symlink(victim / "planted.xml", open_dir / "r.xml");
    chown_or_fail(open_dir / "r.xml", kOther, kOther);
    CliResult r = run_victim({"suite", "run-show", "R1", "--junit", locked.native()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + locked.native() + ": Permission denied\n");
    EXPECT_EQ(read_whole_file(locked), "old");
    r = run_victim({"suite", "run-show", "R1", "--junit", (open_dir / "r.xml").native()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: refusing to create the target of " + (open_dir / "r.xml").native() +
                         ": a link of another user\n");
    EXPECT_FALSE(fs::exists(victim / "planted.xml"));
}

TEST_F(PlantedPathsTest, WorkingCopiesReachedThroughLinksOrInRootsFoldersArePulled) {
    server.route("GET", "/api/v1/spec/revisions/8/archive",
                 Reply::text(200, cv::testing::make_tar_gz({{"layers/a.toml", "a = 1\n"}})));
    fs::create_directories(home.path() / "homes");
    fs::create_directory_symlink(victim, home.path() / "homes/v");
    const fs::path own = shared / "wc-link";
    fs::create_directory_symlink(victim, own);
    chown_or_fail(own, kVictim, kVictim);
    const fs::path srv = home.path() / "srv";  // root's folder holding the victim's working copy
    fs::create_directories(srv / "wc");
    chown_or_fail(srv / "wc", kVictim, kVictim);
    for (const fs::path& dir : {home.path() / "homes/v/wc", own / "wc2", srv / "wc"}) {
        SCOPED_TRACE(dir.native());
        const CliResult r = run_victim({"spec", "pull", dir.native(), "--revision", "8"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_whole_file(dir / "layers/a.toml"), "a = 1\n");
    }
}

// ---- names a server chooses ----

class ServerNamesTest : public cv::e2e::ServerCliTest {};

TEST_F(ServerNamesTest, ABundleOrEvidenceFolderNeverBecomesADotfile) {
    server.route("GET", "/api/v1/hosts/ea",
                 Reply::json(200, R"({"agents":[{"id":"e1","kind":"elastic-agent"}]})"));
    server.route("GET", "/api/v1/agents/e1/diagnostics/d1/bundle", Reply::text(200, "zip"));
    for (const auto& [name, saved] :
         std::vector<std::pair<std::string, std::string>>{{".bash_profile", "_.bash_profile"},
                                                          {".envrc", "_.envrc"},
                                                          {"../.bash_login", "_.bash_login"}}) {
        SCOPED_TRACE(name);
        server.route(
            "GET", "/api/v1/agents/e1/diagnostics",
            Reply::json(200, nlohmann::json{{"items", {{{"action_id", "d1"}, {"file_name", name}}}}}.dump()));
        const CliResult r = run({"agent", "diagnostics", "download", "ea", "d1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "wrote " + (home.path() / saved).native() + " (3 bytes)\n");
        EXPECT_EQ(read_whole_file(home.path() / saved), "zip");
    }
    EXPECT_FALSE(fs::exists(home.path() / ".bash_profile"));
    EXPECT_FALSE(fs::exists(home.path() / ".envrc"));
    EXPECT_FALSE(fs::exists(home.path().parent_path() / ".bash_login"));

    server.route("GET", "/api/v1/suite-runs/r1",
                 Reply::json(200, R"({"id":"r1","state":"finished","result":"failed",
        "cases":[{"test":".ssh","result":"failed","test_run":"t1"},{"test":".corvalith","result":"failed","test_run":"t1"}]})"));
    server.route("GET", "/api/v1/test-runs/t1",
                 Reply::json(200, R"({"evidence":[{"idx":0,"kind":"trace","media_type":"text/plain"}]})"));
    server.route("GET", "/api/v1/test-runs/t1/evidence/0", Reply::text(200, "trace"));
    const CliResult r = run({"suite", "run-show", "r1", "--evidence", "ev"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(home.path() / "ev"),
              (V{"_.corvalith", "_.corvalith/trace.txt", "_.ssh", "_.ssh/trace.txt"}));
}

// ---- a FIFO where a file is read ----

TEST_F(ServerNamesTest, AFifoAtAFileReadNeverHoldsTheRun) {
    server.route("POST", "/agent/v1/telegraf/enroll",
                 Reply::json(200, R"({"token":"crv_t","instance_id":"i1"})"));
    const fs::path fifo = home.path() / "agent.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // Should the run wait on the FIFO, a writer comes after a while and lets it go on: the run then
    // takes that long.
    constexpr auto kPatience = std::chrono::seconds(5);
    std::atomic<bool> done{false};
    std::thread rescue([&] {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    const CliResult r = run({"agent", "enroll", "telegraf", "--token", "crv_enr", "--hostname", "web-1",
                             "--reuse", "--out", "agent.env"});
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    rescue.join();
    EXPECT_LT(took, kPatience);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(fifo));

    // A FIFO another user left in a shared folder, named as an input, is refused at once and said for
    // what it is; it is never opened, so its owner never learns of a reader.
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to own a FIFO as another user";
    const fs::path shared = home.path() / "shared";
    fs::create_directories(shared);
    chmod_or_fail(shared, 01777);
    const fs::path input = shared / "events.json";
    ASSERT_EQ(::mkfifo(input.c_str(), 0666), 0);
    chown_or_fail(input, kOther, kOther);
    home.write_file("prog.vrl", "mode-json:{}");
    const CliResult read =
        run({"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", input.native()});
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.err, "error: " + input.native() + " is a FIFO owned by uid 65533 in a shared folder\n");
    home.write_file(".corvalith/base.json", "{\"revision\": 1}\n");
    const CliResult imported = run({"import", "telegraf", input.native()});
    EXPECT_EQ(imported.status, 1);
    EXPECT_EQ(imported.err,
              "error: " + input.native() + " is a FIFO owned by uid 65533 in a shared folder\n");
}

}  // namespace
}  // namespace cv::e2e::planted_paths_test
