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
         {"web\\x1b]0;owned\\x07", "x\\x1b]52;c;ZXZpbA==\\x07", "\\x1b[1A\\x1b[2Kfake\\x9b2J", "t=a\\x09b"}) {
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

// A terminal shows each line feed as carriage return and line feed; what the program wrote is the
// terminal's text with that undone.
std::string as_written(std::string shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n') continue;
        out += shown[i];
    }
    return out;
}

// The configuration of a Windows agent has CRLF line ends: on a terminal and in a pipe alike it
// comes out as it is; a lone carriage return, which would let a later text overwrite a line, is
// shown escaped on the terminal only. The same for a display name and a halt reason.
TEST_F(TerminalOutputTest, WindowsLineEndsPassAndLoneCarriageReturnsAreEscaped) {
    server.route("GET", "/api/v1/hosts/win",
                 Reply::json(200, R"({"name":"win","agents":[{"kind":"telegraf","id":"a"}]})"));
    server.route("POST", "/api/v1/preview/render",
                 Reply::json(200, R"({"content":"[agent]\r\n  interval = \"10s\"\r\nfake\rline\r\n"})"));
    const CliResult shown = on_terminal({"render", "win"});
    ASSERT_EQ(shown.status, 0) << shown.terminal;
    // On the terminal each line feed is shown as CR LF, so a passed CR LF arrives as CR CR LF.
    EXPECT_EQ(shown.terminal, "[agent]\r\r\n  interval = \"10s\"\r\r\nfake\\x0dline\r\r\n");
    const CliResult piped = run({"render", "win"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "[agent]\r\n  interval = \"10s\"\r\nfake\rline\r\n");

    server.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Eve\rAdmin"})"));
    const CliResult login = on_terminal({"login", "--server", server.base_url(), "--name", "n"}, "crv_t\n");
    ASSERT_EQ(login.status, 0) << login.terminal;
    EXPECT_NE(login.terminal.find("as Eve\\x0dAdmin; context n"), std::string::npos) << login.terminal;

    server.route("GET", "/api/v1/rollouts/3",
                 Reply::json(200, R"({"number":3,"state":"halted","halt_reason":"err\rok\r\n"})"));
    const CliResult rollout = on_terminal({"rollout", "show", "3"});
    ASSERT_EQ(rollout.status, 0) << rollout.terminal;
    EXPECT_NE(rollout.terminal.find("state:       halted: err\\x0dok\r\r\n"), std::string::npos)
        << rollout.terminal;
}

// A host picks its own name at enrolment: a control, a tab or a line feed in it must neither push the
// later columns right nor start a line that looks like another host's row on a terminal. Into a
// pipe, the table keeps the cells' bytes.
TEST_F(TerminalOutputTest, TableCellsAreEscapedBeforeTheColumnsAreMeasured) {
    server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(200, R"({"items":[
                     {"name":"bell\u0007","kind":"linux","owner":"ops"},
                     {"name":"web-1\nweb-2  windows  root","kind":"linux","owner":"ops"},
                     {"name":"tab\there","kind":"c1\u009b","owner":"ops"}]})"));
    const CliResult shown = on_terminal({"hosts"});
    ASSERT_EQ(shown.status, 0) << shown.terminal;
    EXPECT_EQ(as_written(shown.terminal),
              "NAME                           KIND    OWNER  LAST SEEN  LABELS\n"
              "bell\\x07                       linux   ops    -          -\n"
              "web-1\\x0aweb-2  windows  root  linux   ops    -          -\n"
              "tab\\x09here                    c1\\x9b  ops    -          -\n");

    const CliResult piped = run({"hosts"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out,
              "NAME                        KIND   OWNER  LAST SEEN  LABELS\n"
              "bell\x07                       linux  ops    -          -\n"
              "web-1\nweb-2  windows  root  linux  ops    -          -\n"
              "tab\there                    c1\u009b    ops    -          -\n");
}

}  // namespace
}  // namespace cv::terminal_output_test
