// Text from a server reaching a terminal, end to end through the program on a pseudo-terminal:
// control sequences (window title, clipboard, rubbing out lines) arrive escaped, while the same
// output into a pipe keeps its bytes.
#include <gtest/gtest.h>

#include <string>

#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::terminal_output_test {
namespace {

using cv::testing::CliResult;
using cv::testing::Reply;

class TerminalOutputTest : public cv::e2e::ServerCliTest {
  protected:
    CliResult on_terminal(std::vector<std::string> args, std::string input = {}) {
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        o.input = std::move(input);
        o.stdout_terminal = true;
        o.stderr_terminal = true;
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }
};

// A host whose name retitles the window, whose owner writes the clipboard and whose kind rubs out the
// line above; a C1 control introducer (U+009B) too, and a tab, which stays as it is.
constexpr std::string_view kHostile = R"({"items":[{"name":"web\u001b]0;owned\u0007",
    "owner":"x\u001b]52;c;ZXZpbA==\u0007","kind":"\u001b[1A\u001b[2Kfake\u009b2J",
    "labels":{"t":"a\tb"}}]})";

TEST_F(TerminalOutputTest, ServerTextIsEscapedOnATerminalAndKeptInAPipe) {
    server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(200, std::string(kHostile)));
    const CliResult shown = on_terminal({"hosts"});
    ASSERT_EQ(shown.status, 0) << shown.terminal;
    for (const char* escaped :
         {"web\\x1b]0;owned\\x07", "x\\x1b]52;c;ZXZpbA==\\x07", "\\x1b[1A\\x1b[2Kfake\\u009b2J", "t=a\tb"}) {
        EXPECT_NE(shown.terminal.find(escaped), std::string::npos) << escaped << "\n" << shown.terminal;
    }
    EXPECT_EQ(shown.terminal.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.terminal.find("\xc2\x9b"), std::string::npos);

    const CliResult piped = run({"hosts"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("web\x1b]0;owned\x07"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("\x1b[1A\x1b[2Kfake\xc2\x9b"), std::string::npos) << piped.out;

    // Reports on standard error too.
    server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(404, R"({"title":"gone\u001b[2J"})"));
    const CliResult failed = on_terminal({"hosts"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.terminal.find("gone\\x1b[2J"), std::string::npos) << failed.terminal;
    EXPECT_EQ(failed.terminal.find('\x1b'), std::string::npos);
}

TEST_F(TerminalOutputTest, LoginGreetingIsEscapedOnATerminal) {
    server.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Eve\u001b]0;pwned\u0007"})"));
    const CliResult r = on_terminal({"login", "--server", server.base_url(), "--name", "n"}, "crv_t\n");
    ASSERT_EQ(r.status, 0) << r.terminal;
    EXPECT_NE(r.terminal.find("as Eve\\x1b]0;pwned\\x07; context n"), std::string::npos) << r.terminal;
    EXPECT_EQ(r.terminal.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace cv::terminal_output_test
