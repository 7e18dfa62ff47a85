// What another local user can plant for someone running the program: links in a shared sticky
// folder that a report writer would follow, a working copy's state folder above the user's own
// folder, and enrolment reply values that would add lines to an env file. End to end through the
// program; the planted files get a foreign owner by chown, and the user runs as another uid where
// root would be let through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/other_users.hpp"
#include "corvalctl/tests/take_back_advice.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "testing/tar_gz.hpp"

namespace cv::e2e::planted_files_test {
namespace {

using cv::commands::user_command_name;
using cv::commands::user_display_name;

class PlantedFilesTest : public OtherUsersTest {
  protected:
    // `status` in `cwd`, as the user `uid` or as this one.
    CliResult status_in(const fs::path& cwd, std::optional<uid_t> uid) {
        return run_in(cwd, uid, {"status"});
    }
};

const std::string kRun = R"({"id":"R1","suite":"smoke","state":"finished","result":"passed","cases":[]})";

TEST_F(PlantedFilesTest, ReportWritersFollowALinkOnlyWhereTheKernelWould) {
    server.route("GET", "/api/v1/suite-runs/R1", Reply::json(200, kRun));
    server.route("GET", "/api/v1/suite-runs/R1/junit", Reply::text(200, "<testsuites/>"));
    const fs::path keys = home.write_file("victim/.ssh/authorized_keys", "ssh-ed25519 AAAA me\n");
    const fs::path open = home.path() / "open";  // a folder that is not sticky
    fs::create_directories(open);
    chmod_or_fail(open, 0777);

    struct Case {
        std::string name;
        fs::path link;
        fs::path points_to;
        uid_t link_owner;    // 0: this user
        uid_t folder_owner;  // the owner given to the link's folder
        std::string junit;   // the --junit path below the home
        bool followed;
    };
    const Case cases[] = {
        {"another user's link in a sticky shared folder", shared / "junit.xml", keys, kOther, 0,
         "shared/junit.xml", false},
        {"another user's link to a folder on the way", shared / "d", keys.parent_path(), kOther, 0,
         "shared/d/authorized_keys", false},
        {"the user's own link there", shared / "own.xml", keys, 0, 0, "shared/own.xml", true},
        {"a link of the shared folder's owner", shared / "owner.xml", keys, kOther, kOther,
         "shared/owner.xml", true},
        {"another user's link in a folder without the sticky bit", open / "junit.xml", keys, kOther, 0,
         "open/junit.xml", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home.write_file("victim/.ssh/authorized_keys", "ssh-ed25519 AAAA me\n");
        fs::create_symlink(c.points_to, c.link);
        chown_or_fail(c.link, c.link_owner);
        chown_or_fail(c.link.parent_path(), c.folder_owner);
        const fs::path target = home.path() / c.junit;
        const CliResult r = run({"suite", "run-show", "R1", "--junit", target.native()});
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_whole_file(keys), "<testsuites/>");
            EXPECT_TRUE(fs::is_symlink(c.link));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "error: refusing to follow " + c.link.native() +
                                 ": a link of another user in a shared folder\n");
            EXPECT_EQ(read_whole_file(keys), "ssh-ed25519 AAAA me\n");
        }
        chown_or_fail(c.link.parent_path(), 0);
        fs::remove(c.link);
    }
}

TEST_F(PlantedFilesTest, TheScreenshotWriterRefusesAPlantedLinkToo) {
    const fs::path victim = home.write_file("victim/notes.txt", "mine");
    const fs::path link = shared / "a.png";
    fs::create_symlink(victim, link);
    chown_or_fail(link, kOther);
    server.route("POST", "/api/v1/explore-sessions/s1/do",
                 Reply::json(200, R"({"result":"passed","screenshot":"UE5H"})"));
    const CliResult r =
        run({"test", "explore", "do", "app.click()", "--session", "s1", "--screenshot", link.native()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err,
              "error: refusing to follow " + link.native() + ": a link of another user in a shared folder\n");
    EXPECT_EQ(read_whole_file(victim), "mine");
}

TEST_F(PlantedFilesTest, AWorkingCopyInAnotherUsersFolderIsRefused) {
    // The attacker's state folder and layer above the victim's own folder, in a shared folder.
    home.write_file("shared/.corvalith/base.json", "{\"revision\": 4}");
    home.write_file("shared/layers/attacker-layer.toml", "x");
    const fs::path state = shared / ".corvalith";
    chown_or_fail(state, kOther);
    const fs::path work = shared / "victim-work";
    fs::create_directories(work);
    chown_or_fail(work, kVictim);

    auto status_as = [&](std::optional<uid_t> uid) { return status_in(work, uid); };
    const std::string refused =
        "error: refusing the working copy at " + shared.native() + ": its state folder " + state.native() +
        " is owned by " + user_display_name(kOther) +
        "; run corvalctl as that user, or, if the working copy is yours, take it back with `" +
        take_back_advice("'" + shared.native() + "'", shared, kOther, kVictim) + "`\n";
    CliResult r = status_as(kVictim);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);

    // A link owned by the attacker to a state folder of the victim's is refused as well.
    const fs::path real = home.path() / "victim-state";
    fs::rename(state, real);
    chown_or_fail(real, kVictim);
    fs::create_directory_symlink(real, state);
    chown_or_fail(state, kOther);
    r = status_as(kVictim);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);

    // The user's own state folder is used. Root acts in a working copy only as its folder's owner, so a
    // state folder of anyone else in root's shared folder is refused to root too.
    chown_or_fail(state, kVictim);
    r = status_as(kVictim);
    EXPECT_EQ(r.status, 0) << r.err;
    // Root's refusal of a state folder whose link or target `owner` has.
    const auto refused_to_root = [&](uid_t owner) {
        return "error: refusing the working copy at " + shared.native() + ": its state folder " +
               state.native() + " is owned by " + user_display_name(owner) + ", not by " +
               user_display_name(0) + ", who owns the folder; run corvalctl as that user: `sudo -u " +
               user_command_name(owner) + " corvalctl \u2026`\n";
    };
    chown_or_fail(real, kOther);
    r = status_as(std::nullopt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused_to_root(kVictim));
    // Root's own link to a file of another user's is judged by that file's owner.
    chown_or_fail(state, 0);
    fs::remove_all(real);
    home.write_file("victim-state", "not a folder");
    chown_or_fail(real, kOther);
    r = status_as(std::nullopt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused_to_root(kOther));
}

TEST_F(PlantedFilesTest, AWorkingCopyWhoseFolderIsAnotherUsersIsRefused) {
    // The victim's own state folder in a folder another user owns and may change.
    const fs::path work = home.path() / "theirs";
    home.write_file("theirs/.corvalith/base.json", "{\"revision\": 4}");
    home.write_file("theirs/layers/l.toml", "x");
    chown_or_fail(work / ".corvalith", kVictim);
    chown_or_fail(work / ".corvalith/base.json", kVictim);
    chown_or_fail(work, kOther);
    chmod_or_fail(work, 0777);
    fs::create_directories(work / "sub");

    auto status_as = [&](std::optional<uid_t> uid) { return status_in(work / "sub", uid); };
    CliResult r = status_as(kVictim);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: refusing the working copy at " + work.native() + ": the folder is owned by " +
                         user_display_name(kOther) +
                         ", who could change what you submit; run corvalctl as that user, or keep your "
                         "working copy in a folder of your own\n");

    // The folder's owner, root running the program, and a folder that root owns are trusted.
    chown_or_fail(work / ".corvalith", kOther);
    chown_or_fail(work / ".corvalith/base.json", kOther);
    r = status_as(kOther);
    EXPECT_EQ(r.status, 0) << r.err;
    r = status_as(std::nullopt);
    EXPECT_EQ(r.status, 0) << r.err;
    chown_or_fail(work, 0);
    chown_or_fail(work / ".corvalith", kVictim);
    r = status_as(kVictim);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A first pull into a folder that another user owns: run as root it makes everything that user's,
// as later pulls do; run as anyone else it is refused before anything is written, as every command
// refuses a working copy in such a folder.
TEST_F(PlantedFilesTest, AFirstPullIntoAnotherUsersFolder) {
    server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, R"({"revision":3})"));
    Reply archive =
        Reply::json(200, cv::testing::make_tar_gz({{"layers/a/l.toml", "l\n"}, {"routes/r.toml", "r\n"}}));
    archive.content_type = "application/gzip";
    server.route("GET", "/api/v1/spec/revisions/3/archive", archive);
    const fs::path theirs = home.path() / "theirs";

    struct Case {
        std::string name;
        std::optional<uid_t> runner;  // none: root, as this test runs
        std::string dir;              // below the home
        bool refused;
    };
    const Case cases[] = {
        {"root in the user's empty folder", std::nullopt, "theirs", false},
        {"root in a folder it makes below the user's", std::nullopt, "theirs/new/wc", false},
        {"another user in a folder open to all", kVictim, "theirs", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        chown_or_fail(theirs, kOther);
        chmod_or_fail(theirs, 0777);
        const fs::path target = home.path() / c.dir;
        const CliResult r = run_in(home.path(), c.runner, {"spec", "pull", target.native()});
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "error: refusing the working copy at " + target.native() +
                                 ": the folder is owned by " + user_display_name(kOther) +
                                 ", who could change what you submit; run corvalctl as that user, or keep "
                                 "your working copy in a folder of your own\n");
            EXPECT_TRUE(fs::is_empty(theirs));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "r3: 2 files in " + target.native() + "\n");
        EXPECT_TRUE(fs::exists(target / ".corvalith/base/routes/r.toml"));
        EXPECT_EQ(cv::testing::not_owned_by(theirs, kOther, kOther), std::vector<std::string>{});
    }
}

TEST_F(PlantedFilesTest, ReplyValuesThatWouldAddAnEnvLineAreRefusedAndNothingIsWritten) {
    struct Case {
        std::string kind;
        std::vector<std::string> extra;
        std::string reply;
        std::string error;
    };
    const std::string lf = "the enrollment response's instance_id holds a line break or NUL character";
    const Case cases[] = {
        {"corvalith-agent", {}, R"({"token":"crv_a","instance_id":"i1\nLD_PRELOAD=/tmp/evil.so"})", lf},
        {"telegraf", {}, R"({"token":"crv_t","instance_id":"i1\rX=1"})", lf},
        {"telegraf",
         {},
         R"({"token":"crv_t\u0000","instance_id":"i1"})",
         "the enrollment response's token holds a line break or NUL character"},
        {"telegraf",
         {"--format", "plist"},
         R"({"token":"t","instance_id":"i1","watch_interval":"1m\n"})",
         "the enrollment response's watch_interval holds a line break or NUL character"},
        {"telegraf",
         {},
         R"({"env":"A=1\rLD_PRELOAD=/tmp/evil.so\n"})",
         "the enrollment response's env holds a stray carriage return or NUL character"},
        {"telegraf",
         {},
         R"({"env":"A=1\u0000\n"})",
         "the enrollment response's env holds a stray carriage return or NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        server.route("POST", "/agent/v1/" + c.kind + "/enroll", Reply::json(200, c.reply));
        std::vector<std::string> args = {"agent",   "enroll",     c.kind, "--token",
                                         "crv_enr", "--hostname", "web-1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliResult printed = run(args);
        EXPECT_EQ(printed.status, 1);
        EXPECT_EQ(printed.err, "error: " + c.error + "\n");
        EXPECT_EQ(printed.out, "");
        args.insert(args.end(), {"--out", "agent.env"});
        CliResult written = run(args);
        EXPECT_EQ(written.err, "error: " + c.error + "\n");
        EXPECT_FALSE(fs::exists(home.path() / "agent.env"));
    }
    // Whole lines with CR LF ends stay as the listener sent them.
    server.route("POST", "/agent/v1/telegraf/enroll", Reply::json(200, R"({"env":"A=1\r\nB=2\r\n"})"));
    const CliResult crlf = run({"agent", "enroll", "telegraf", "--token", "crv_enr", "--hostname", "web-1"});
    EXPECT_EQ(crlf.status, 0) << crlf.err;
    EXPECT_EQ(crlf.out, "A=1\r\nB=2\r\n");
}

}  // namespace
}  // namespace cv::e2e::planted_files_test
