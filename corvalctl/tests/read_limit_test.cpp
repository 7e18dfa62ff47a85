// Files named on the command line are read within a bound: a device or pipe without end
// ("/dev/zero", "<(yes)") and a regular file past the limit end the command with one line naming
// the file and the limit, under an address-space limit that reading them whole would pass. End to
// end through the program, started by a real shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::e2e::read_limit_test {
namespace {

const std::string kTooLarge = ": larger than 64 MiB, the most read of one file\n";

class ReadLimitTest : public ServerCliTest {
  protected:
    // `command` run by bash in the home under a 1 GiB address-space limit; "$0" is the program.
    CliResult run_limited(const std::string& command) {
        CliOptions o = cv::testing::server_cli_options(home, server.base_url(), {}, "crv_test");
        o.args = {"-c", "ulimit -v 1048576; " + command, CORVALCTL_BIN};
        return cv::testing::run_cli("/bin/bash", std::move(o));
    }
};

TEST_F(ReadLimitTest, FilesWithoutEndAndOversizedFilesEndWithOneLine) {
    // A regular file past the limit is refused by its size, before it is read.
    const fs::path big = home.write_file("big.mib", "");
    fs::resize_file(big, (std::uintmax_t{64} << 20) + 1);
    struct Case {
        std::string command;
        std::string err;
    };
    const Case cases[] = {
        {R"("$0" mib /dev/zero)", "error: /dev/zero" + kTooLarge},
        {R"("$0" mib <(yes))", "error: /dev/fd/63" + kTooLarge},
        {R"("$0" mib big.mib)", "error: " + big.native() + kTooLarge},
        {R"("$0" test explore do --session s --file /dev/zero)", "error: /dev/zero" + kTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const CliResult r = run_limited(c.command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(server.request_count(), 0u);

    // A file just within the limit is read.
    fs::resize_file(big, std::uintmax_t{64} << 20);
    const CliResult r = run_limited(R"("$0" mib big.mib)");
    EXPECT_TRUE(r.err.find(kTooLarge) == std::string::npos) << r.err;
}

// Standard input from a pipe without end is read within the same bound: a token up to its first
// line, a secret value to at most 64 MiB; input past that ends the command with one line and sends
// nothing.
TEST_F(ReadLimitTest, StandardInputWithoutEndIsReadWithinTheBound) {
    server.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Ada"})"));
    const std::string login = R"("$0" login --server )" + server.base_url();
    CliResult r = run_limited("yes crv_piped | " + login);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "logged in to " + server.base_url() + " as Ada; context 127.0.0.1\n");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests().front().header("authorization"), "Bearer crv_piped");

    const std::string too_large = "error: standard input" + kTooLarge;
    struct Case {
        std::string command;
        std::string err;
    };
    const Case cases[] = {
        {login + " < /dev/zero", too_large},  // a first line without end
        {R"(yes crv_piped | "$0" secret set S)", too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        r = run_limited(c.command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(server.request_count(), 1u) << "nothing more was sent";
}

}  // namespace
}  // namespace cv::e2e::read_limit_test
