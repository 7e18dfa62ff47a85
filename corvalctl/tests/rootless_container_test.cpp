// A rootless container (`unshare -r`, `podman unshare`): the user who starts it is root inside, and
// the host's folders the container does not map (/, /tmp, the folders of these tests) show as the
// overflow uid, 65534. End to end through the program started in such a namespace by another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/other_users.hpp"
#include "corvalctl/tests/program.hpp"
#include "testing/namespaces.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::rootless_container_test {
namespace {

class RootlessContainer : public WorkingCopyRuns {
  protected:
    void SetUp() override {
        if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to own files as other users";
        chmod_or_fail(home.path(), 0755);
    }
};

// Owners the namespace does not map are nobody to act as: the user's working copy below such
// folders is pulled, read and pulled again as the container's root, that is as the user, exactly as
// outside the container, with or without CORVALCTL_CONFIG naming a configuration of the user's. No
// run acts as nobody ("acting as nobody (uid 65534) …: Operation not permitted"), and no state
// folder is refused as not nobody's.
TEST_F(RootlessContainer, TheWorkingCopyIsPulledAndReadAsOutside) {
    const std::pair<uid_t, gid_t> user{kOther, static_cast<gid_t>(kOther)};
    if (const std::string why = cv::testing::user_namespace_unavailable(user); !why.empty())
        GTEST_SKIP() << why;
    const fs::path program = cv::testing::program_for_other_users(CORVALCTL_BIN);
    ASSERT_FALSE(program.empty());
    fs::create_directories(wc);
    const fs::path config = home.write_file("cfg/config.toml", "");
    cv::testing::chown_tree(wc, kOther);
    cv::testing::chown_tree(config.parent_path(), kOther);

    const auto r7 = [&] { serve(7, {{"layers/a.toml", "a = 7\n"}}); };
    const auto r8 = [&] { serve(8, {{"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 8\n"}}); };
    const auto edited = [&] {
        cv::testing::chown_tree(home.write_file("wc/layers/a.toml", "a = 'mine'\n"), kOther);
    };
    struct Case {
        std::string name;
        V args;
        EnvVars extra;
        std::function<void()> before;
    };
    const Case cases[] = {
        {"a first pull", {"spec", "pull"}, {}, r7},
        {"status", {"status"}, {}, [] {}},
        {"status with CORVALCTL_CONFIG", {"status"}, {{"CORVALCTL_CONFIG", config.native()}}, [] {}},
        {"a later pull", {"spec", "pull"}, {}, r8},
        {"status of an edit, with CORVALCTL_CONFIG",
         {"status"},
         {{"CORVALCTL_CONFIG", config.native()}},
         edited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        CliOptions o = options(c.args);
        for (const auto& [k, v] : c.extra) o.env[k] = v;
        o.run_as = user;
        const CliResult inside =
            cv::testing::run_cli(cv::testing::kUnshare, cv::testing::in_user_namespace(program, o));
        EXPECT_EQ(inside.status, 0) << inside.err;
        EXPECT_EQ(inside.err, "");
        EXPECT_EQ(cv::testing::not_owned_by(wc, kOther), std::vector<std::string>{});
        if (c.args.front() == "status") {
            const CliResult outside = cv::testing::run_cli(program, o);
            EXPECT_EQ(inside.out, outside.out);
            EXPECT_EQ(outside.status, 0) << outside.err;
        }
    }
    EXPECT_EQ(read_whole_file(wc / "layers/b.toml"), "b = 8\n");
}

// A file whose ACL names a group the container does not map (it reads there as no id at all, and
// cannot be written back so): a pull in the container replaces it, and the group the ACL named, which
// the replacement cannot name, may do no more with it than the file's own group could (here nothing).
TEST_F(RootlessContainer, AFileWhoseAclNamesAnUnmappedGroupIsReplacedNoWider) {
    const std::pair<uid_t, gid_t> user{kOther, static_cast<gid_t>(kOther)};
    if (const std::string why = cv::testing::user_namespace_unavailable(user); !why.empty())
        GTEST_SKIP() << why;
    const fs::path program = cv::testing::program_for_other_users(CORVALCTL_BIN);
    ASSERT_FALSE(program.empty());
    fs::create_directories(wc);
    cv::testing::chown_tree(wc, kOther);
    const auto pull_inside = [&] {
        CliOptions o = options({"spec", "pull"});
        o.run_as = user;
        return cv::testing::run_cli(cv::testing::kUnshare, cv::testing::in_user_namespace(program, o));
    };
    serve(7, {{"layers/a.toml", "a = 7\n"}});
    CliResult r = pull_inside();
    ASSERT_EQ(r.status, 0) << r.err;
    // user::rw-, group::---, group:TEAM:r--, mask::r--, other::--- (ls shows 640).
    std::string acl(4, '\0');
    acl[0] = 2;
    for (const auto& [tag, perm, id] : std::vector<std::array<std::uint32_t, 3>>{{0x01, 6, 0xffffffff},
                                                                                 {0x04, 0, 0xffffffff},
                                                                                 {0x08, 4, kTeam},
                                                                                 {0x10, 4, 0xffffffff},
                                                                                 {0x20, 0, 0xffffffff}}) {
        const std::uint16_t entry[2] = {static_cast<std::uint16_t>(tag), static_cast<std::uint16_t>(perm)};
        acl.append(reinterpret_cast<const char*>(entry), sizeof entry);
        acl.append(reinterpret_cast<const char*>(&id), sizeof id);
    }
    const fs::path a = wc / "layers/a.toml";
    ASSERT_EQ(::setxattr(a.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);

    serve(8, {{"layers/a.toml", "a = 8\n"}});
    r = pull_inside();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_whole_file(a), "a = 8\n");
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(::getxattr(a.c_str(), "system.posix_acl_access", nullptr, 0), -1);
}

// A container's volume bound from a folder of the same disk at routes/: a rebase in the container,
// killed before its commit, staged what it has for routes/ in a folder of its own there. With the
// container gone, the host's routes/ is the folder beneath the volume, on the same device: the next
// command on the host clears the rebase away, says that folder holds copies only and is removed once
// its volume is back, and lists it; the next command in a container with the volume bound removes it,
// saying so. Nothing of the run's is left on the volume, and nothing else of it changes.
TEST_F(RootlessContainer, AVolumeFromTheSameDiskIsClearedOnceItIsBack) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::pair<uid_t, gid_t> user{kOther, static_cast<gid_t>(kOther)};
    const fs::path program = cv::testing::program_for_other_users(CORVALCTL_BIN);
    ASSERT_FALSE(program.empty());
    const fs::path volume = home.path() / "volume";
    const fs::path reports = home.path() / "reports";
    for (const fs::path& dir : {wc / "routes", volume, reports}) {
        fs::create_directories(dir);
        chown_or_fail(dir, kOther);
    }
    chown_or_fail(wc, kOther);
    chmod_or_fail(reports, 01777);
    const std::vector<cv::testing::BoundFolder> bound{{volume, wc / "routes"}};
    if (const std::string why = cv::testing::user_namespace_unavailable(user); !why.empty())
        GTEST_SKIP() << why;
    {
        CliOptions o;
        o.run_as = user;
        const CliResult r =
            cv::testing::run_cli(cv::testing::kUnshare, cv::testing::in_container("/bin/true", o, bound));
        if (r.status != 0) GTEST_SKIP() << "a folder bound in a rootless container: " << r.err;
    }
    // `args` in the container (with `fault` done), or on the host.
    const auto run_as_user = [&](V args, bool in_container,
                                 const std::optional<Fault>& fault = std::nullopt) {
        CliOptions o = options(std::move(args));
        if (fault) o = with_fault(std::move(o), wc, *fault);
        o.run_as = user;
        if (!in_container) return cv::testing::run_cli(program, std::move(o));
        return cv::testing::run_cli(cv::testing::kUnshare,
                                    cv::testing::in_container(program, std::move(o), bound));
    };
    const SpecFiles r7 = {{"layers/a.toml", "a = 7\n"}, {"routes/r.toml", "r = 7\n"}};
    const SpecFiles r8 = {
        {"layers/a.toml", "a = 7\n"}, {"routes/r.toml", "r = 8\n"}, {"routes/s.toml", "s = 8\n"}};
    const auto pulled_r7 = [&] {
        serve(7, r7);
        const CliResult r = run_as_user({"spec", "pull"}, true);
        ASSERT_EQ(r.status, 0) << r.err;
        serve(8, r8);
    };
    // How often a whole rebase there renames its journal into place: the last but one says it is
    // committed.
    ASSERT_NO_FATAL_FAILURE(pulled_r7());
    const fs::path count = reports / "journal-renames";
    const CliResult whole =
        run_as_user({"rebase"}, true, Fault{.calls = "renameat", .name = "journal", .report = count});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const long commit = std::stol(read_whole_file(count)) - 1;  // then "placed"
    ASSERT_NO_FATAL_FAILURE(pulled_r7());
    const auto volume_before = cv::testing::list_tree(volume);
    const CliResult killed = run_as_user(
        {"rebase"}, true, Fault{.at = commit, .kill = true, .calls = "renameat", .name = "journal"});
    ASSERT_TRUE(killed.signaled) << killed.err;
    const json doc = json::parse(read_whole_file(wc / ".corvalith/journal"));
    ASSERT_EQ(doc.at("phase"), "staging");
    ASSERT_EQ(doc.at("own").size(), 1u) << doc;
    const std::string own = doc.at("own").at(0).at("name");
    ASSERT_FALSE(fs::is_empty(volume / own));

    // The container gone: routes/ is the folder beneath the volume.
    const CliResult host = run_as_user({"status"}, false);
    EXPECT_EQ(host.status, 0) << host.err;
    EXPECT_EQ(host.err,
              fmt::format("note: cleared the interrupted `rebase` in {}; nothing of yours had changed, "
                          "and {} holds copies only and is removed once its file system is back\n",
                          wc.string(), (wc / "routes" / own).string()));
    EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
    EXPECT_TRUE(fs::exists(wc / ".corvalith/run-folders-away"));
    EXPECT_FALSE(fs::is_empty(volume / own));

    // The volume back, in a container again.
    const CliResult back = run_as_user({"status"}, true);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err,
              fmt::format("note: removed {}, which an interrupted run left on a file system that was "
                          "away (it held copies only)\n",
                          (wc / "routes" / own).string()));
    EXPECT_EQ(back.out, "base r7\nno changes\n");
    EXPECT_EQ(cv::testing::list_tree(volume), volume_before);
    EXPECT_FALSE(fs::exists(wc / ".corvalith/run-folders-away"));
    const CliResult again = run_as_user({"status"}, true);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(cv::testing::not_owned_by(wc, kOther), std::vector<std::string>{});
}

}  // namespace
}  // namespace cv::e2e::rootless_container_test
