// Root under a sudo that gave it its own home (Debian's default: HOME=/root, SUDO_UID the user's):
// root has no login there, and a command that needs the server says so and what to run instead,
// rather than advising a login that would store a token for root. End to end through the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "corvalctl/tests/program.hpp"

namespace cv::e2e::sudo_home {
namespace {

TEST(SudoHome, ACommandThatNeedsTheServerSaysRootHasNoLogin) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root runs as sudo makes it run";
    // A home of root's without a configuration, as root's is before any login.
    cv::testing::TempHome home;
    const std::string shown = home.path().native();
    const struct {
        const char* name;
        cv::testing::EnvVars env;
        std::string err;
    } cases[] = {
        {"sudo, HOME root's",
         {{"SUDO_UID", "1000"}},
         "error: no server: sudo set HOME to " + shown +
             ", root's, where root has no login; run corvalctl without sudo, or with `sudo -E` to keep "
             "your HOME and its login\n"},
        {"root without sudo",
         {},
         "error: no server: run `corvalctl login --server URL`, or set CORVALCTL_SERVER\n"},
        {"sudo with a server given",
         {{"SUDO_UID", "1000"}, {"CORVALCTL_SERVER", "http://127.0.0.1:9"}},
         "error: no API token: run `corvalctl login`, or set CORVALCTL_TOKEN\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::testing::CliResult r = corvalctl(home, {"hosts"}, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
}  // namespace cv::e2e::sudo_home
