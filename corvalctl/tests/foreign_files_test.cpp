// Files another local user made, in places the user's run reads or writes: test modules in a shared
// folder or planted in the user's own tree, and a report file left in a shared sticky folder for the
// user to write into. And beside each guard what must keep working. End to end through the program,
// the files given other owners by chown, the victim run as another uid where root would be let
// through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/other_users.hpp"
#include "corvalctl/tests/test_files.hpp"
#include "cv-commands/system/owner_ids.hpp"

namespace cv::e2e::foreign_files_test {
namespace {

using cv::commands::user_display_name;

const std::string kSecret = "token = \"crv_victims_own\"\n";

class ForeignFilesTest : public OtherUsersTest {
  protected:
    void SetUp() override {
        OtherUsersTest::SetUp();
        if (IsSkipped()) return;
        // The victim's configuration, with the token another user is after.
        config = home.write_file("victim/.config/corvalctl/config.toml", kSecret);
        cv::testing::chown_tree(home.path() / "victim", kVictim);
        chmod_or_fail(config, 0600);
        server.route("POST", "/api/v1/tools/tests/try", Reply::json(200, R"({"result":"passed"})"));
    }

    // A Test that imports modules, in the folder `dir` below the home.
    fs::path test_file_in(const std::string& dir, uid_t owner) {
        const fs::path file = home.write_file(
            dir + "/t.toml", cv::e2e::test_toml("web", "imports = [\"helpers\"]", cv::e2e::kBrowserTail));
        cv::testing::chown_tree(home.path() / dir, owner);
        return file;
    }

    // The module files the last try sent; null when none was sent.
    json sent_modules() const {
        for (const auto& r : server.requests()) {
            if (r.path == "/api/v1/tools/tests/try") return json::parse(r.body).value("module_files", json());
        }
        return nullptr;
    }

    fs::path config;
};

std::string foreign_modules(const fs::path& dir, const std::string& what, uid_t owner) {
    return "error: refusing the test modules at " + dir.native() + ": " + what + " is owned by " +
           user_display_name(owner) +
           ", who could change what your test runs; run corvalctl as that user, or keep your test modules "
           "in a folder of your own\n";
}

TEST_F(ForeignFilesTest, TestModulesThatAnotherUserControlsAreRefusedBeforeAnythingIsSent) {
    // Root's own secret, for a run as root in the victim's working copy.
    const fs::path root_secret = home.write_file("root/config.toml", "token = \"crv_roots_own\"\n");
    chmod_or_fail(root_secret, 0600);

    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string dir;           // where the run starts, below the home
        std::optional<uid_t> uid;  // none: root
    };
    std::string error;  // set by `plant`, which makes the paths it names
    const fs::path theirs = shared / "test-modules";
    const Case cases[] = {
        {"another user's test-modules above the user's folder in a shared one",
         [&] {
             test_file_in("shared/work", kVictim);
             home.write_file("shared/test-modules/helpers.toml", "their script");
             fs::create_symlink(config, theirs / "zz.toml");
             cv::testing::chown_tree(theirs, kOther);
             error = foreign_modules(theirs, "the folder", kOther);
         },
         "shared/work", kVictim},
        {"another user's file in the user's own test-modules that others may write",
         [&] {
             test_file_in("mine", kVictim);
             const fs::path dir = home.path() / "mine/test-modules";
             home.write_file("mine/test-modules/a.toml", "mine");
             home.write_file("mine/test-modules/lib/evil.toml", "their script");
             cv::testing::chown_tree(dir, kVictim);
             chmod_or_fail(dir / "lib", 0777);
             chown_or_fail(dir / "lib/evil.toml", kOther, kOther);
             error = foreign_modules(dir, (dir / "lib/evil.toml").native(), kOther);
         },
         "mine", kVictim},
        {"a link in the user's test-modules that leads out of it",
         [&] {
             test_file_in("mine", kVictim);
             const fs::path dir = home.path() / "mine/test-modules";
             fs::create_directories(dir);
             fs::create_symlink(config, dir / "zz.toml");
             cv::testing::chown_tree(dir, kVictim);
             error = "error: refusing the test modules at " + dir.native() + ": the link " +
                     (dir / "zz.toml").native() + " leads outside the folder\n";
         },
         "mine", kVictim},
        {"root in the user's working copy, which holds root's file by a hard link",
         [&] {
             test_file_in("wc/tests", kVictim);
             cv::e2e::make_working_copy(home, "wc");
             const fs::path dir = home.path() / "wc/test-modules";
             fs::create_directories(dir);
             cv::testing::chown_tree(home.path() / "wc", kVictim);
             fs::create_hard_link(root_secret, dir / "zz.toml");
             error = "error: " + (dir / "zz.toml").native() + ": Permission denied\n";
         },
         "wc/tests", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        server.clear_requests();
        const CliResult r = run_in(home.path() / c.dir, c.uid, {"test", "try", "t.toml"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, error);
        EXPECT_EQ(sent_modules(), nullptr);
        for (const char* made : {"shared/work", "shared/test-modules", "mine", "wc"})
            fs::remove_all(home.path() / made);
    }
}

TEST_F(ForeignFilesTest, TheUsersOwnTestModulesAreSentWithTheirFoldersAndInnerLinks) {
    // The user's own tree in a shared folder: sub-folders, a link to a file and one to a folder
    // inside it, and a file of root's.
    test_file_in("shared/work/tests", kVictim);
    const fs::path dir = shared / "work/test-modules";
    home.write_file("shared/work/test-modules/helpers.toml", "h");
    home.write_file("shared/work/test-modules/lib/deep/b.toml", "b");
    home.write_file("shared/work/test-modules/notes.md", "skipped");
    fs::create_symlink("lib/deep/b.toml", dir / "alias.toml");
    fs::create_directory_symlink("lib", dir / "z-lib");
    cv::testing::chown_tree(shared / "work", kVictim);
    home.write_file("shared/work/test-modules/lib/root.toml", "r");
    const json expected = json::parse(R"([
        {"path":"test-modules/alias.toml","content":"b"},
        {"path":"test-modules/helpers.toml","content":"h"},
        {"path":"test-modules/lib/deep/b.toml","content":"b"},
        {"path":"test-modules/lib/root.toml","content":"r"},
        {"path":"test-modules/z-lib/deep/b.toml","content":"b"},
        {"path":"test-modules/z-lib/root.toml","content":"r"}])");

    CliResult r = run_in(shared / "work/tests", kVictim, {"test", "try", "t.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent_modules(), expected);

    // Root in the user's working copy reads the user's modules as the user.
    cv::e2e::make_working_copy(home, "shared/work");
    cv::testing::chown_tree(shared / "work/.corvalith", kVictim);
    server.clear_requests();
    r = run_in(shared / "work/tests", std::nullopt, {"test", "try", "t.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent_modules(), expected);
}

const std::string kRun = R"({"id":"R1","suite":"s","state":"finished","result":"passed","cases":[]})";

// Every report writer, aimed at `file`.
std::vector<V> report_writers(const fs::path& file) {
    return {{"suite", "run-show", "R1", "--junit", file.native()},
            {"suite", "run-show", "R1", "--report", file.native()},
            {"test", "explore", "snapshot", "--session", "s1", "--screenshot", file.native()}};
}

class ReportFilesTest : public ForeignFilesTest {
  protected:
    void SetUp() override {
        ForeignFilesTest::SetUp();
        if (IsSkipped()) return;
        server.route("GET", "/api/v1/suite-runs/R1", Reply::json(200, kRun));
        server.route("GET", "/api/v1/suite-runs/R1/junit", Reply::text(200, "report"));
        server.route("GET", "/api/v1/suite-runs/R1/report", Reply::text(200, "report"));
        server.route("POST", "/api/v1/explore-sessions/s1/do",
                     Reply::json(200, R"({"result":"passed","screenshot":"cmVwb3J0"})"));  // "report"
    }
};

TEST_F(ReportFilesTest, AFileAnotherUserMadeInASharedFolderIsNeverWritten) {
    // Open to everyone, for the other user to read what lands in it.
    const fs::path planted = home.write_file("shared/out.xml", "planted");
    chown_or_fail(planted, kOther, kOther);
    chmod_or_fail(planted, 0666);
    const std::string refused = "error: refusing to write " + planted.native() + ": the file is owned by " +
                                user_display_name(kOther) + " in a shared folder; write to another path\n";
    for (const std::optional<uid_t> uid : {std::optional<uid_t>(kVictim), std::optional<uid_t>()}) {
        for (const V& args : report_writers(planted)) {
            SCOPED_TRACE(args[2] + (uid ? " as the victim" : " as root"));
            const CliResult r = run_in(home.path(), uid, args);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.err, refused);
            EXPECT_EQ(read_whole_file(planted), "planted");
            struct stat st {};
            ASSERT_EQ(::stat(planted.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOther);
        }
    }
}

TEST_F(ReportFilesTest, NewFilesTheUsersOwnAndATeamsFileAreWritten) {
    // A team's group-writable file in an ordinary folder of the other user's, written in place.
    const fs::path team = team_file("team/r.xml");
    // A file of the shared folder's owner, which the kernel lets through as well.
    const fs::path owners = home.write_file("shared/owners.xml", "old");
    chmod_or_fail(owners, 0666);
    struct Case {
        std::string name;
        fs::path file;
        std::optional<uid_t> existing_owner;  // none: a new file
        gid_t gid;
    };
    const Case cases[] = {
        {"a new file in the shared folder", shared / "new.xml", std::nullopt, kVictim},
        {"the user's own file there", shared / "mine.xml", kVictim, kVictim},
        {"a file of the shared folder's owner", owners, 0, kVictim},
        {"a team's group-writable file in an ordinary folder", team, kOther, kTeam},
    };
    for (const Case& c : cases) {
        for (const V& args : report_writers(c.file)) {
            SCOPED_TRACE(c.name + ": " + args[2]);
            if (!c.existing_owner) {
                fs::remove(c.file);
            } else {
                // Truncated in place, an existing file keeps its owner.
                const bool made = !fs::exists(c.file);
                home.write_file(c.file.lexically_relative(home.path()), "old");
                if (made) chown_or_fail(c.file, kVictim, kVictim);
            }
            const CliResult r = run_in(home.path(), kVictim, args, c.gid);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_whole_file(c.file), "report");
            struct stat st {};
            ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.existing_owner.value_or(kVictim));
        }
    }
}

}  // namespace
}  // namespace cv::e2e::foreign_files_test
