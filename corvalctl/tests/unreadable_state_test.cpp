// A working copy whose state folder is there but cannot be read: mode 000, root's after a sudo, a
// disk that fails to read it, no memory or no descriptors left to look at it. It is never taken for
// no working copy: a copy moved into another is never mistaken for the outer one (whose status,
// rebase or restore would act on the wrong files), and one standing alone is not told to pull
// first. End to end through the program, the user run as another uid where root would be let
// through.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "corvalctl/tests/other_users.hpp"
#include "corvalctl/tests/program.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "testing/tar_gz.hpp"

namespace cv::e2e::unreadable_state_test {
namespace {

using cv::commands::user_display_name;

// What keeps the state folder of a working copy from being read.
struct Cause {
    std::string name;
    // Done to the state folder before the runs (as root); nothing when empty.
    std::function<void(const fs::path&)> make;
    std::optional<uid_t> runner;  // the user the program runs as; none: this process's
    std::string fault_name;       // looks at paths holding it fail with `fault_error` (the fault injector)
    std::string fault_error;
    // The error naming the state folder, or how it begins (a refusal whose advice follows).
    std::function<std::string(const fs::path& root)> said;
    bool whole = true;
};

class UnreadableStateTest : public OtherUsersTest {
  protected:
    void SetUp() override {
        OtherUsersTest::SetUp();
        if (IsSkipped()) return;
        serve(3, {{"layers/a.toml", "a = 3\n"}, {"layers/b.toml", "b = 3\n"}});
    }

    // Revision `n` holding `files` as the latest, with its archive.
    void serve(int n, const std::map<std::string, std::string>& files) {
        server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, json{{"revision", n}}.dump()));
        server.route("GET", fmt::format("/api/v1/spec/revisions/{}", n),
                     Reply::json(200, json{{"revision", n}}.dump()));
        std::vector<cv::testing::TarEntry> entries;
        for (const auto& [path, text] : files) entries.push_back({path, text});
        Reply archive = Reply::json(200, cv::testing::make_tar_gz(entries));
        archive.content_type = "application/gzip";
        server.route("GET", fmt::format("/api/v1/spec/revisions/{}/archive", n), archive);
    }

    // A folder of the user's with revision 3 pulled into it by them.
    void pulled(const fs::path& dir) {
        fs::create_directories(dir);
        chown_or_fail(dir, kVictim);
        const CliResult r = run_in(dir, kVictim, {"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // `args` run in `cwd` as `c` says: as its user, under its fault.
    CliResult run_with(const Cause& c, const fs::path& cwd, V args) {
        CliOptions o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        o.cwd = cwd;
        if (c.runner) o.run_as = std::pair{*c.runner, static_cast<gid_t>(*c.runner)};
        if (!c.fault_name.empty())
            o = with_fault(std::move(o), cwd, {.name = c.fault_name, .error = c.fault_error, .looks = true});
        return cv::testing::run_cli(kProgram, std::move(o));
    }

    // Every file below `dir`, the lock files and stat caches of both copies aside.
    static SpecFiles files(const fs::path& dir) {
        return cv::testing::list_tree(
            dir, {.left_out = {".corvalith/lock", ".corvalith/stat-cache", "team/.corvalith/lock",
                               "team/.corvalith/stat-cache"}});
    }

    std::vector<Cause> causes() const {
        const auto cannot_be_read = [](std::string cause) {
            return [cause](const fs::path& root) {
                return "error: the state folder " + (root / ".corvalith").native() +
                       " cannot be read: " + cause + "\n";
            };
        };
        return {
            {"mode 000", [](const fs::path& state) { chmod_or_fail(state, 0); }, kVictim, "", "",
             cannot_be_read("Permission denied")},
            // A sudo left the state folder root's: refused as another user's, with the advice to take
            // it back.
            {"root's, 0700",
             [](const fs::path& state) {
                 chown_or_fail(state, 0);
                 chmod_or_fail(state, 0700);
             },
             kVictim, "", "",
             [](const fs::path& root) {
                 return "error: refusing the working copy at " + root.native() + ": its state folder " +
                        (root / ".corvalith").native() + " is owned by " + user_display_name(0) + ";";
             },
             false},
            {"an I/O error looking at base.json",
             {},
             std::nullopt,
             "base.json",
             "EIO",
             cannot_be_read("Input/output error")},
            {"no memory to open it",
             {},
             std::nullopt,
             ".corvalith",
             "ENOMEM",
             cannot_be_read("Cannot allocate memory")},
            {"no descriptor left to open it",
             {},
             std::nullopt,
             ".corvalith",
             "EMFILE",
             cannot_be_read("Too many open files")},
        };
    }

    // Whether `r` ended with the error `c` says for the working copy at `root`.
    static void expect_said(const Cause& c, const CliResult& r, const fs::path& root) {
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string said = c.said(root);
        if (c.whole) {
            EXPECT_EQ(r.err, said);
        } else {
            EXPECT_TRUE(r.err.starts_with(said)) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
};

// A working copy moved into another (`mv team parent/team`), its state folder unreadable: status,
// rebase and restore in it end naming that state folder and the cause, and change nothing of either
// copy; none of them falls through to the outer one.
TEST_F(UnreadableStateTest, ACopyInsideAnotherIsNeverTakenForTheOuterOne) {
    int n = 0;
    for (const Cause& c : causes()) {
        SCOPED_TRACE(c.name);
        const fs::path at = home.path() / fmt::format("nested{}", n++);
        const fs::path parent = at / "parent";
        const fs::path team = parent / "team";
        serve(3, {{"layers/a.toml", "a = 3\n"}, {"layers/b.toml", "b = 3\n"}});
        pulled(parent);
        pulled(at / "team");
        const fs::path edited =
            home.write_file(fs::relative(at / "team/layers/b.toml", home.path()), "b = 'mine'\n");
        chown_or_fail(edited, kVictim);
        fs::rename(at / "team", team);
        // Revision 4 changes a.toml and removes b.toml.
        serve(4, {{"layers/a.toml", "a = 4\n"}});
        if (c.make) c.make(team / ".corvalith");
        const SpecFiles before = files(parent);
        for (const V& args : {V{"status"}, V{"rebase"}, V{"restore", "--revision", "4", "layers/b.toml"}}) {
            SCOPED_TRACE(args.front());
            const CliResult r = run_with(c, team, args);
            expect_said(c, r, team);
            EXPECT_EQ(files(parent), before);
        }
    }
}

// Standing alone, such a working copy is named with its cause, never "not in a working copy", and a
// pull there (told "already contains spec files" before) ends the same way with nothing written.
TEST_F(UnreadableStateTest, ACopyStandingAloneIsNamedWithItsCause) {
    int n = 0;
    for (const Cause& c : causes()) {
        SCOPED_TRACE(c.name);
        const fs::path team = home.path() / fmt::format("alone{}", n++) / "team";
        pulled(team);
        if (c.make) c.make(team / ".corvalith");
        const SpecFiles before = files(team);
        for (const V& args : {V{"status"}, V{"spec", "pull"}}) {
            SCOPED_TRACE(args.front());
            const CliResult r = run_with(c, team, args);
            expect_said(c, r, team);
            EXPECT_EQ(files(team), before);
        }
    }
}

}  // namespace
}  // namespace cv::e2e::unreadable_state_test
