// Root and the journal of a killed change, end to end through the program: root settles a user's own
// killed pull as that user, and refuses a state folder that another user planted in a folder open to
// all (as /tmp is) before anything in it is settled. Root's runs in a folder a user shares with their
// group use the state folder they judged, even when a group member swaps in one of their own right
// after the look. The tests run as root and give the runs and the files to two other uids.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvalctl/tests/as_other_user.hpp"
#include "corvalctl/tests/program.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::root_settle_test {
namespace {

namespace fs = std::filesystem;
using cv::commands::user_command_name;
using cv::commands::user_display_name;
using cv::testing::CliResult;

constexpr uid_t kPlanter = 65533;  // the user who leaves a journal where others work
constexpr uid_t kUser = 65534;     // the user whose files lie beside it, and whose working copy root settles

const SpecFiles kR7 = {
    {"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}};
// b changed, r gone, n new.
const SpecFiles kR8 = {
    {"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 8\n"}, {"layers/sub/n.toml", "n = 8\n"}};

class RootSettles : public WorkingCopyRuns {
  protected:
    void SetUp() override {
        if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to act as other users";
        ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    }

    // `args` in `cwd` as `uid` (root when none), with the fault injector doing `fault` there when
    // given.
    CliResult run_in(const fs::path& cwd, std::optional<uid_t> uid, std::vector<std::string> args,
                     const std::optional<Fault>& fault = std::nullopt) {
        cv::testing::CliOptions o = options(std::move(args));
        o.cwd = cwd;
        if (uid) o.run_as = std::pair{*uid, static_cast<gid_t>(*uid)};
        if (fault) o = with_fault(std::move(o), cwd, *fault);
        return cv::testing::run_cli(kProgram, std::move(o));
    }

    // A pull from r7 to r8 in `folder` as `uid`, killed right before its journal says the change is
    // committed (the last time but one it renames its journal into place), or right after when `committed`
    // (the first rename after that one). A whole pull from r7 to r8 in a folder of its own, counted,
    // says which calls those are.
    void pull_killed_in(const fs::path& folder, uid_t uid, bool committed) {
        const fs::path counting = home.path() / "counting";
        const fs::path reports = home.path() / "reports";
        for (const fs::path& dir : {counting, reports}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            cv::testing::chown_tree(dir, uid);
        }
        serve(7, kR7);
        ASSERT_EQ(run_in(counting, uid, {"spec", "pull"}).status, 0);
        serve(8, kR8);
        const fs::path report = reports / "journal-renames";
        const CliResult whole = run_in(counting, uid, {"spec", "pull"},
                                       Fault{.calls = "renameat", .name = "journal", .report = report});
        ASSERT_EQ(whole.status, 0) << whole.err;
        const long commit = std::stol(cv::testing::read_whole_file(report)) - 1;  // then "placed"
        fs::remove_all(counting);

        serve(7, kR7);
        ASSERT_EQ(run_in(folder, uid, {"spec", "pull"}).status, 0);
        serve(8, kR8);
        // Before the commit the run renames nothing but its journal.
        const Fault kill = committed
                               ? Fault{.at = commit + 1, .kill = true, .calls = "renameat"}
                               : Fault{.at = commit, .kill = true, .calls = "renameat", .name = "journal"};
        ASSERT_TRUE(run_in(folder, uid, {"spec", "pull"}, kill).signaled);
        const fs::path journal = folder / ".corvalith/journal";
        ASSERT_TRUE(fs::exists(journal));
        EXPECT_EQ(nlohmann::json::parse(cv::testing::read_whole_file(journal)).at("phase"),
                  committed ? "committed" : "staging");
    }
};

// A user's own pull, killed before or after its commit: root's next run in their working copy undoes
// or completes it as the user, and every file stays theirs.
TEST_F(RootSettles, AUsersOwnKilledPull) {
    const struct {
        std::string name;
        bool committed;
        std::string done;  // what the note says was done, and what follows the working copy's name
        std::string status;
        SpecFiles files;
    } cases[] = {
        {"killed before its commit", false, "cleared", "base r7\nno changes\n", kR7},
        {"killed after its commit", true, "completed", "base r8\nno changes\n", kR8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path theirs = home.path() / "theirs";
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        cv::testing::chown_tree(theirs, kUser);
        ASSERT_NO_FATAL_FAILURE(pull_killed_in(theirs, kUser, c.committed));

        const CliResult r = run_in(theirs, std::nullopt, {"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "note: " + c.done + " the interrupted `spec pull` in " + theirs.native() +
                             (c.committed ? "" : "; nothing of yours had changed") + "\n");
        EXPECT_EQ(r.out, c.status);
        EXPECT_FALSE(fs::exists(theirs / ".corvalith/journal"));
        SpecFiles files = cv::testing::list_tree(theirs, {.folders = false});
        std::erase_if(files, [](const auto& e) { return e.first.starts_with(".corvalith/"); });
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(cv::testing::not_owned_by(theirs, kUser, kUser), std::vector<std::string>{});
    }
}

// A journal planted in a sticky folder open to all: its `files` name another user's file beside it,
// with the text the change would have written. Root's run in a folder below is refused before any
// settle: nothing of the other user's is deleted or added, nothing of root's is made, and the planter's
// files stay where they are.
TEST_F(RootSettles, AJournalPlantedInASharedFolderIsRefused) {
    const fs::path shared = home.path() / "tmp";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_NO_FATAL_FAILURE(pull_killed_in(shared, kPlanter, true));
    const fs::path journal = shared / ".corvalith/journal";
    nlohmann::json j = nlohmann::json::parse(cv::testing::read_whole_file(journal));
    bool named = false;
    for (nlohmann::json& f : j.at("files")) {
        if (f.at("path") != "layers/sub/n.toml") continue;
        f["path"] = "notes.txt";  // the other user's, holding the text the change wrote there
        named = true;
    }
    ASSERT_TRUE(named) << j.dump();
    const fs::path planted = home.write_file("planted.json", j.dump());
    cv::testing::chown_tree(planted, kPlanter);
    fs::rename(planted, journal);

    const fs::path notes = home.write_file("tmp/notes.txt", "n = 8\n");
    const fs::path build = shared / "vic-build";
    home.write_file("tmp/vic-build/Makefile.in", "all:\n");
    cv::testing::chown_tree(notes, kUser);
    cv::testing::chown_tree(build, kUser);
    const fs::path below = shared / "x";
    fs::create_directories(below);
    const auto before = cv::testing::list_tree(shared);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"spec", "pull"}}) {
        SCOPED_TRACE(args.back());
        const CliResult r = run_in(below, std::nullopt, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: refusing the working copy at " + shared.native() + ": its state folder " +
                             (shared / ".corvalith").native() + " is owned by " +
                             user_display_name(kPlanter) + ", not by " + user_display_name(0) +
                             ", who owns the folder; run corvalctl as that user: `sudo -u " +
                             user_command_name(kPlanter) + " corvalctl \u2026`\n");
        EXPECT_EQ(cv::testing::list_tree(shared), before);
        EXPECT_EQ(cv::testing::read_whole_file(notes), "n = 8\n");
    }
    // A first pull into the shared folder itself is refused likewise.
    const CliResult r = run_in(home.path(), std::nullopt, {"spec", "pull", shared.native()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(cv::testing::list_tree(shared), before);
}

// A team folder of root's, as an administrator makes it (root, the team's group, 2775), holding the
// working copy that one member pulled there. Run as root for the member by sudo (SUDO_UID theirs), a
// pull, a rebase over their change and a status all work as them, and every file stays theirs. A state
// folder of anyone else is refused with the command to run: another member's under the member's
// sudo, and the member's own without sudo.
TEST_F(RootSettles, SudoByTheOwnerInATeamFolderOfRoots) {
    const gid_t team_group = kUser;  // the member's own group, which the planter is given too
    const fs::path team = home.path() / "team";
    const auto run_there = [&](std::optional<uid_t> uid, std::optional<uid_t> sudo_for,
                               std::vector<std::string> args) {
        cv::testing::CliOptions o = options(std::move(args));
        o.cwd = team;
        if (uid) o.run_as = std::pair{*uid, team_group};
        if (sudo_for) o.env["SUDO_UID"] = std::to_string(*sudo_for);
        return cv::testing::run_cli(kProgram, std::move(o));
    };
    struct Case {
        std::string name;
        uid_t puller;                   // whose working copy the team folder holds
        std::optional<uid_t> sudo_for;  // the user sudo names to root's runs there
        std::string advice;             // after "... is owned by {puller}, not by root, who owns the
                                        // folder"; empty when root's runs act as the puller
    };
    const std::string run_as = "; run corvalctl as that user: `sudo -u ";
    const Case cases[] = {
        {"the member's own sudo", kUser, kUser, ""},
        {"the sudo of a member whose working copy it is not", kPlanter, kUser,
         ", or by " + user_display_name(kUser) + ", for whom sudo runs corvalctl" + run_as +
             user_command_name(kPlanter) + " corvalctl \u2026`"},
        {"root without sudo", kUser, std::nullopt, run_as + user_command_name(kUser) + " corvalctl \u2026`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(team);
        fs::create_directories(team);
        ASSERT_EQ(::chown(team.c_str(), 0, team_group), 0);
        ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
        serve(7, kR7);
        CliResult r = run_there(c.puller, std::nullopt, {"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
        serve(8, kR8);
        if (!c.advice.empty()) {
            const auto before = cv::testing::list_tree(team);
            for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"spec", "pull"}}) {
                SCOPED_TRACE(args.back());
                r = run_there(std::nullopt, c.sudo_for, args);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "error: refusing the working copy at " + team.native() +
                                     ": its state folder " + (team / ".corvalith").native() +
                                     " is owned by " + user_display_name(c.puller) + ", not by " +
                                     user_display_name(0) + ", who owns the folder" + c.advice + "\n");
                EXPECT_EQ(cv::testing::list_tree(team), before);
            }
            continue;
        }
        r = run_there(std::nullopt, c.sudo_for, {"spec", "pull"});
        EXPECT_EQ(r.status, 0) << r.err;
        cv::testing::chown_tree(home.write_file("team/layers/a.toml", "a = 'mine'\n"), kUser);
        serve(9, {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 9\n"}});
        r = run_there(std::nullopt, c.sudo_for, {"rebase"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run_there(std::nullopt, c.sudo_for, {"status", "-o", "json"});
        EXPECT_EQ(r.status, 0) << r.err;
        const nlohmann::json status = nlohmann::json::parse(r.out.empty() ? "null" : r.out);
        EXPECT_EQ(status.value("base_revision", nlohmann::json()), 9) << r.out;
        EXPECT_EQ(cv::testing::read_whole_file(team / "layers/a.toml"), "a = 'mine'\n");
        EXPECT_EQ(cv::testing::read_whole_file(team / "layers/b.toml"), "b = 9\n");
        EXPECT_FALSE(fs::exists(team / "layers/sub/n.toml"));
        EXPECT_EQ(cv::testing::not_owned_by(team, kUser, team_group), std::vector<std::string>{});
    }
}

// A team working copy: the team folder root's, open to the team's group (2775), and the working tree
// in it open to the group too. Another member makes a folder at its root under the name of a run's
// folder, with a file in it: the owner's pull, and root's for the owner by sudo, go on as in any
// working copy, and the member's folder and file stay as they are.
TEST_F(RootSettles, AMembersFolderOfARunsNameInATeamWorkingCopyIsLeftAlone) {
    const gid_t team_group = kUser;  // the owner's own group, which the member is given too
    const fs::path team = home.path() / "team";
    fs::create_directories(team);
    ASSERT_EQ(::chown(team.c_str(), 0, team_group), 0);
    ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
    const auto run_there = [&](std::optional<uid_t> uid, std::vector<std::string> args) {
        cv::testing::CliOptions o = options(std::move(args));
        o.cwd = team;
        if (uid) {
            o.run_as = std::pair{*uid, team_group};
        } else {
            o.env["SUDO_UID"] = std::to_string(kUser);
        }
        return cv::testing::run_cli(kProgram, std::move(o));
    };
    const auto working_files = [&] {
        SpecFiles out;
        for (auto& [path, text] : cv::testing::list_tree(team, {.folders = false}))
            if (!path.starts_with('.')) out.emplace(path, std::move(text));
        return out;
    };
    serve(7, kR7);
    CliResult r = run_there(kUser, {"spec", "pull"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The working tree open to the group; the state folder stays the owner's.
    for (const auto& e : fs::recursive_directory_iterator(team)) {
        if (e.path().native().find("/.corvalith") != std::string::npos) continue;
        ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 02775 : 0664), 0) << e.path();
    }
    // What the member does at the root: `mkdir .corvalith.1-0.new; echo x > .corvalith.1-0.new/d0`.
    const fs::path theirs = team / ".corvalith.1-0.new";
    ASSERT_EQ(folder_as(kPlanter, team_group, theirs, 0755, {"d0"}, "x\n"), 0);
    const auto left = cv::testing::list_tree(theirs);
    ASSERT_EQ(left.size(), 1u);

    const struct {
        std::string name;
        std::optional<uid_t> uid;
        std::int64_t revision;
        SpecFiles files;
    } pulls[] = {
        {"the owner's pull", kUser, 8, kR8},
        {"root's pull for the owner",
         std::nullopt,
         9,
         {{"layers/a.toml", "a = 9\n"}, {"routes/r.toml", "r = 9\n"}}},
    };
    for (const auto& pull : pulls) {
        SCOPED_TRACE(pull.name);
        serve(pull.revision, pull.files);
        r = run_there(pull.uid, {"spec", "pull"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(working_files(), pull.files);
        r = run_there(pull.uid, {"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, fmt::format("base r{}\nno changes\n", pull.revision));
        EXPECT_EQ(cv::testing::list_tree(theirs), left);
        EXPECT_EQ(cv::testing::not_owned_by(theirs, kPlanter, team_group), std::vector<std::string>{});
    }
}

// A working copy of the user's in a team folder: the folder is theirs, its group the planter's, and
// open to that group, so the planter may rename what is in it. Root's runs there are paused right
// before they open base.json, while the planter moves the state folder away and puts a copy of their
// own in its place.
class RootInATeamFolder : public RootSettles {
  protected:
    fs::path team = home.path() / "team";
    fs::path planted = team / ".planted";  // the planter's copy, until it takes the state folder's name
    fs::path moved = team / ".moved";      // where the planter moves the state folder
    fs::path pause = home.path() / "pauses/paused";

    void SetUp() override {
        RootSettles::SetUp();
        if (IsSkipped()) return;
        // The run makes the pause file as the user whose ids it takes in the team folder.
        fs::create_directories(pause.parent_path());
        cv::testing::chown_tree(pause.parent_path(), kUser);
    }

    // The team folder with r7 pulled into it by the user, and layers/a.toml then edited to `edited`
    // when given.
    void make_team(const std::optional<std::string>& edited = std::nullopt) {
        fs::remove_all(team);
        fs::create_directories(team);
        ASSERT_EQ(::chown(team.c_str(), kUser, kPlanter), 0);
        ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
        serve(7, kR7);
        const CliResult r = run_in(team, kUser, {"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (!edited) return;
        cv::testing::chown_tree(home.write_file("team/layers/a.toml", *edited), kUser);
    }

    // The planter's copy of the state folder, beside it, and every folder and file in it open to all,
    // so that a run could write there: its base copy holds the working copy's layers/a.toml as it is,
    // so that a run reading it sees no change. Its lock file stays the planter's alone: a run that
    // cannot lock a state folder reads it as it is.
    void plant() {
        fs::copy(team / ".corvalith", planted, fs::copy_options::recursive);
        fs::copy_file(team / "layers/a.toml", planted / "base/layers/a.toml",
                      fs::copy_options::overwrite_existing);
        cv::testing::chown_tree(planted, kPlanter);
        ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(planted)) {
            const mode_t mode = e.is_directory() ? 0777 : e.path().filename() == "lock" ? 0600 : 0666;
            ASSERT_EQ(::chmod(e.path().c_str(), mode), 0) << e.path();
        }
    }

    // The spec files of the working copy, its state folders aside.
    SpecFiles working_files() const {
        SpecFiles out;
        for (auto& [path, text] : cv::testing::list_tree(team, {.folders = false}))
            if (!path.starts_with('.')) out.emplace(path, std::move(text));
        return out;
    }

    // `args` run as root in the team folder and paused right before its `at`-th open of base.json,
    // where the planter swaps their copy in for the state folder. None when the run ends before it
    // opens base.json that often.
    std::optional<CliResult> swapped_at(std::vector<std::string> args, long at) {
        cv::testing::CliOptions o =
            with_fault(options(std::move(args)), team,
                       {.pause = pause, .pause_at = at, .pause_name = "base.json", .pause_reads = true});
        o.cwd = team;
        cv::testing::CliProcess run(kProgram, std::move(o));
        if (!reached_pause(run, pause, std::chrono::seconds(5))) {
            if (!run.ended()) {
                ADD_FAILURE() << "the run neither opened base.json nor ended within 5 s";
                return std::nullopt;
            }
            run.finish();
            return std::nullopt;
        }
        // The planter may do this: they can write the team folder, and rename a folder within it.
        fs::rename(team / ".corvalith", moved);
        fs::rename(planted, team / ".corvalith");
        fs::remove(pause);
        return run.finish();
    }
};

// Root's `status` reads the state folder whose owner it looked at: a copy put in its place right
// after the look, whose base copy would show no change, is neither read nor written to.
TEST_F(RootInATeamFolder, StatusReadsTheStateFolderItJudged) {
    ASSERT_NO_FATAL_FAILURE(make_team("a = 'mine'\n"));
    const CliResult plain = run_in(team, std::nullopt, {"status", "-o", "json"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_NE(nlohmann::json::parse(plain.out).at("files"), nlohmann::json::array()) << plain.out;
    ASSERT_NO_FATAL_FAILURE(plant());
    const auto left = cv::testing::list_tree(planted);

    const std::optional<CliResult> r = swapped_at({"status", "-o", "json"}, 1);
    ASSERT_TRUE(r) << "the run never opened base.json";
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->out, plain.out);
    EXPECT_EQ(cv::testing::list_tree(team / ".corvalith"), left);
}

// Root's pull of r8, the state folder swapped before each of its opens of base.json in turn: nothing
// is written into the planter's copy, and the working files stay those of the base copy in the
// state folder that was judged: r8's when the pull went through, r7's when it was refused.
TEST_F(RootInATeamFolder, APullWritesOnlyTheStateFolderItJudged) {
    for (long at = 1;; ++at) {
        SCOPED_TRACE(fmt::format("swapped before open {} of base.json", at));
        ASSERT_LE(at, 20) << "the pull opens base.json more often than a pull could need";
        ASSERT_NO_FATAL_FAILURE(make_team());
        ASSERT_NO_FATAL_FAILURE(plant());
        serve(8, kR8);
        const auto left = cv::testing::list_tree(planted);

        const std::optional<CliResult> r = swapped_at({"spec", "pull"}, at);
        if (!r) {
            EXPECT_GT(at, 1) << "the pull never opened base.json";
            break;
        }
        EXPECT_EQ(cv::testing::list_tree(team / ".corvalith"), left);
        const SpecFiles base = cv::testing::list_tree(moved / "base", {.folders = false});
        EXPECT_EQ(base, r->status == 0 ? kR8 : kR7) << r->err;
        EXPECT_EQ(working_files(), base);
    }
}

}  // namespace
}  // namespace cv::e2e::root_settle_test
