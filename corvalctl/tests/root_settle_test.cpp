// Root and the journal of a killed change, end to end through the program: root settles a user's own
// killed pull as that user, and refuses a state folder that another user planted in a folder open to
// all (as /tmp is) before anything in it is settled. The tests run as root and give the runs and the
// files to two other uids.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvalctl/tests/program.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::root_settle_test {
namespace {

namespace fs = std::filesystem;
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

    // `args` in `cwd` as `uid` (root when none), killed by the fault injector as it puts base.json in
    // place when `killed`.
    CliResult run_in(const fs::path& cwd, std::optional<uid_t> uid, std::vector<std::string> args,
                     bool killed = false) {
        cv::testing::CliOptions o = options(std::move(args));
        o.cwd = cwd;
        if (uid) o.run_as = std::pair{*uid, static_cast<gid_t>(*uid)};
        if (killed)
            o = with_fault(std::move(o), cwd,
                           {.at = 1, .kill = true, .calls = "renameat", .name = "base.json"});
        return cv::testing::run_cli(kProgram, std::move(o));
    }

    // A pull from r7 to r8 in `folder` as `uid`, killed as it puts base.json in place.
    void pull_killed_in(const fs::path& folder, uid_t uid) {
        serve(7, kR7);
        ASSERT_EQ(run_in(folder, uid, {"spec", "pull"}).status, 0);
        serve(8, kR8);
        ASSERT_TRUE(run_in(folder, uid, {"spec", "pull"}, true).signaled);
        ASSERT_TRUE(fs::exists(folder / ".corvalith/journal"));
    }
};

// A user's own pull, killed: root's next run in their working copy undoes it as the user, and every
// file stays theirs.
TEST_F(RootSettles, AUsersOwnKilledPull) {
    const fs::path theirs = home.path() / "theirs";
    fs::create_directories(theirs);
    cv::testing::chown_tree(theirs, kUser);
    pull_killed_in(theirs, kUser);

    const CliResult r = run_in(theirs, std::nullopt, {"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "note: undid the interrupted `spec pull` in " + theirs.native() + "\n");
    EXPECT_EQ(r.out, "base r7\nno changes\n");
    EXPECT_FALSE(fs::exists(theirs / ".corvalith/journal"));
    EXPECT_EQ(cv::testing::read_whole_file(theirs / "routes/r.toml"), "r = 7\n");
    EXPECT_EQ(cv::testing::not_owned_by(theirs, kUser, kUser), std::vector<std::string>{});
}

// A journal planted in a sticky folder open to all: its `files` name another user's file beside it,
// with the text the change would have written. Root's run in a folder below is refused before any
// settle: nothing of the other user's is deleted or added, nothing of root's is made, and the planter's
// files stay where they are.
TEST_F(RootSettles, AJournalPlantedInASharedFolderIsRefused) {
    const fs::path shared = home.path() / "tmp";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    pull_killed_in(shared, kPlanter);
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
                             ", who owns the folder; run corvalctl as the user whose working copy it is\n");
        EXPECT_EQ(cv::testing::list_tree(shared), before);
        EXPECT_EQ(cv::testing::read_whole_file(notes), "n = 8\n");
    }
    // A first pull into the shared folder itself is refused likewise.
    const CliResult r = run_in(home.path(), std::nullopt, {"spec", "pull", shared.native()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(cv::testing::list_tree(shared), before);
}

}  // namespace
}  // namespace cv::e2e::root_settle_test
