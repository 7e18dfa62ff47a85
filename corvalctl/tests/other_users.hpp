// The end-to-end tests of what another local user can plant for someone running the program: the
// users involved, a shared folder open to all, and runs of the program as one of those users.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::e2e {

inline constexpr uid_t kOther = 65533;   // the user who plants
inline constexpr uid_t kVictim = 65534;  // the user who runs the program, where root would not do
inline constexpr gid_t kTeam = 65532;    // a group the victim shares with the other user

// Gives `path` itself (a link is not followed) to `uid` and `gid`; a failure fails the test.
inline void chown_or_fail(const fs::path& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// Gives `path` itself to `uid` and the group of the same number.
inline void chown_or_fail(const fs::path& path, uid_t uid) {
    chown_or_fail(path, uid, static_cast<gid_t>(uid));
}

inline void chmod_or_fail(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A home that every user may pass through, holding `shared`, a sticky folder open to all (as /tmp
// is). Skipped where this process may not start the program as another user.
class OtherUsersTest : public ServerCliTest {
  protected:
    void SetUp() override {
        if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to own files as other users";
        chmod_or_fail(home.path(), 0755);
        shared = home.path() / "shared";
        fs::create_directories(shared);
        chmod_or_fail(shared, 01777);
    }

    // `args` against the fake server with the variables `extra` added, started in `cwd` as the user
    // `uid` with the group `gid` (by default the one of the same number as the user), or as this
    // process's user when `uid` is none.
    CliResult run_in(const fs::path& cwd, std::optional<uid_t> uid, V args,
                     std::optional<gid_t> gid = std::nullopt, const EnvVars& extra = {}) {
        CliOptions o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        for (const auto& [k, v] : extra) o.env[k] = v;
        o.cwd = cwd;
        if (uid) o.run_as = std::pair{*uid, gid.value_or(static_cast<gid_t>(*uid))};
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }

    // The file `relative` below the home, holding "old", in a folder of its own: both the other
    // user's, in the group they share with the victim, and open to that group.
    fs::path team_file(const fs::path& relative) {
        const fs::path file = home.write_file(relative, "old");
        chown_or_fail(file.parent_path(), kOther, kTeam);
        chmod_or_fail(file.parent_path(), 02775);
        chown_or_fail(file, kOther, kTeam);
        chmod_or_fail(file, 0664);
        return file;
    }

    fs::path shared;
};

}  // namespace cv::e2e
