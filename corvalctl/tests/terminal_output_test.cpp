// Text from a server reaching a terminal, end to end through the program on a pseudo-terminal:
// control sequences (window title, clipboard, rubbing out lines) arrive escaped, while the same
// output into a pipe keeps its bytes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvalctl/tests/server_cli_test.hpp"
#include "cv-core/text.hpp"

namespace cv::terminal_output_test {
namespace {

using cv::testing::CliResult;
using cv::testing::Reply;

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

class TerminalOutputTest : public cv::e2e::ServerCliTest {
  protected:
    CliResult on_terminal(std::vector<std::string> args, std::string input = {},
                          const std::filesystem::path& cwd = {}) {
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        o.input = std::move(input);
        if (!cwd.empty()) o.cwd = cwd;
        o.stdout_terminal = true;
        o.stderr_terminal = true;
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }

    // The hosts table of the listing `reply`, as the terminal shows it and into a pipe.
    void expect_hosts_table(std::string reply, std::string_view on_a_terminal, std::string_view in_a_pipe) {
        server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(200, std::move(reply)));
        const CliResult shown = on_terminal({"hosts"});
        ASSERT_EQ(shown.status, 0) << shown.terminal;
        EXPECT_EQ(as_written(shown.terminal), on_a_terminal);
        const CliResult piped = run({"hosts"});
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, in_a_pipe);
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
    // A label block keeps each entry to one line on a terminal: the Windows line end is escaped too.
    EXPECT_NE(rollout.terminal.find("state:       halted: err\\x0dok\\x0d\\x0a\r\n"), std::string::npos)
        << rollout.terminal;
}

// One-line reports built around a server's text: confirmations, progress lines on standard error, the
// enrolment line and errors that quote a server. On a terminal the text keeps to its line, escaped;
// into a pipe the confirmations and progress lines keep its bytes.
TEST_F(TerminalOutputTest, OneLineReportsKeepAServersTextToTheirLine) {
    using nlohmann::json;
    const std::string forged = "all good\nforged: yes\tz";
    const std::string escaped = "all good\\x0aforged: yes\\x09z";
    home.write_file("conn.json", R"({"name":"c","kind":"netbox"})");
    struct Route {
        std::string method, path;
        int status;
        json reply;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<Route> routes;
        bool kept_in_a_pipe;  // false: an error report, which keeps to one line everywhere
    };
    const Case cases[] = {
        {{"connection", "create", "conn.json"},
         {{"POST", "/api/v1/connections", 201, {{"name", forged}, {"id", "c-1"}}}},
         true},
        {{"rollout", "wait", "3"},
         {{"GET",
           "/api/v1/rollouts/3",
           200,
           {{"number", 3}, {"state", "completed"}, {"current_stage", 0}, {"stages", {{{"name", forged}}}}}}},
         true},
        {{"changeset", "validate", "7"},
         {{"POST",
           "/api/v1/change-sets/7/validate",
           200,
           {{"id", "o"}, {"kind", forged}, {"state", "running"}}},
          {"GET", "/api/v1/operations/o", 200, {{"id", "o"}, {"state", "succeeded"}}},
          {"GET",
           "/api/v1/change-sets/7",
           200,
           {{"number", 7},
            {"validated", true},
            {"validation", {{"ok", true}, {"diagnostics", json::array()}}}}}},
         true},
        {{"--no-wait", "suite", "run", "smoke"},
         {{"POST", "/api/v1/suite-runs", 200, {{"id", forged}, {"state", "queued"}}}},
         true},
        {{"agent", "enroll", "telegraf", "--token", "crv_enr", "--hostname", "h", "--out", "t.env"},
         {{"POST", "/agent/v1/telegraf/enroll", 200, {{"env", "E=1\n"}, {"instance_id", forged}}}},
         true},
        {{"changeset", "validate", "8"},
         {{"POST",
           "/api/v1/change-sets/8/validate",
           200,
           {{"id", "o8"}, {"state", "failed"}, {"error", {{"detail", forged}}}}}},
         false},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        for (const Route& r : c.routes) server.route(r.method, r.path, Reply::json(r.status, r.reply.dump()));
        auto o = cv::testing::server_cli_options(home, server.base_url(), c.args, "crv_test");
        o.env.insert(cv::e2e::kQuickPolls.begin(), cv::e2e::kQuickPolls.end());
        o.stdout_terminal = true;
        o.stderr_terminal = true;
        const CliResult shown = cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
        const std::string text = as_written(shown.terminal);
        EXPECT_EQ(text.find("\nforged"), std::string::npos) << name << "\n" << text;
        if (c.kept_in_a_pipe) {
            EXPECT_EQ(shown.status, 0) << name << "\n" << text;
            EXPECT_NE(text.find(escaped), std::string::npos) << name << "\n" << text;
            const CliResult piped = run(c.args, cv::e2e::kQuickPolls);
            EXPECT_EQ(piped.status, 0) << name << "\n" << piped.err;
            EXPECT_NE((piped.out + piped.err).find(forged), std::string::npos) << name << "\n"
                                                                               << piped.out << piped.err;
        } else {
            EXPECT_EQ(shown.status, 1) << name << "\n" << text;
            EXPECT_NE(text.find("all good forged: yes z"), std::string::npos) << name << "\n" << text;
        }
    }
    server.route("GET", "/api/v1/me", Reply::json(200, json{{"display_name", forged}}.dump()));
    const CliResult login = on_terminal({"login", "--server", server.base_url(), "--name", "n"}, "crv_t\n");
    ASSERT_EQ(login.status, 0) << login.terminal;
    EXPECT_NE(as_written(login.terminal).find("as " + escaped + "; context n"), std::string::npos)
        << login.terminal;
}

// A host picks its own name at enrolment: a control, a tab or a line feed in it must neither push the
// later columns right nor start a line that looks like another host's row on a terminal. Into a
// pipe, the table keeps the cells' bytes.
TEST_F(TerminalOutputTest, TableCellsAreEscapedBeforeTheColumnsAreMeasured) {
    expect_hosts_table(R"({"items":[
                     {"name":"bell\u0007","kind":"linux","owner":"ops"},
                     {"name":"web-1\nweb-2  windows  root","kind":"linux","owner":"ops"},
                     {"name":"tab\there","kind":"c1\u009b","owner":"ops"}]})",
                       "NAME                           KIND    OWNER  LAST SEEN  LABELS\n"
                       "bell\\x07                       linux   ops    -          -\n"
                       "web-1\\x0aweb-2  windows  root  linux   ops    -          -\n"
                       "tab\\x09here                    c1\\x9b  ops    -          -\n",
                       "NAME                        KIND   OWNER  LAST SEEN  LABELS\n"
                       "bell\x07                       linux  ops    -          -\n"
                       "web-1\nweb-2  windows  root  linux  ops    -          -\n"
                       "tab\there                    c1\u009b    ops    -          -\n");
}

// A server text that carries a line feed and a tab, so that a detail view would show a line of its
// own making ("quarantined: no" above the real "quarantined: yes"), and a right-to-left override.
constexpr std::string_view kForged = "all good\nquarantined:      no\tok\u202e";
constexpr std::string_view kForgedOnTerminal = "all good\\x0aquarantined:      no\\x09ok\\u202e";

// Every detail view that prints server text: on a terminal the forged text stays on its entry's line,
// escaped; into a pipe it keeps its bytes.
TEST_F(TerminalOutputTest, DetailViewsKeepEachEntryOnOneLineOnATerminal) {
    using nlohmann::json;
    const std::string forged(kForged);
    struct Route {
        std::string method, path;
        json reply;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<Route> routes;
    };
    const json runner = {
        {"id", "a1"}, {"kind", "corvalith-agent"}, {"host_name", "h1"}, {"runner", {{"online", true}}}};
    json runner_detail = runner;
    runner_detail["health_message"] = forged;
    const json diagnostic = {{"level", "schema"}, {"severity", "error"}, {"code", "x"}, {"message", forged}};
    const Case cases[] = {
        {{"agent", "show", "web-1"},
         {{"GET", "/api/v1/hosts/web-1", {{"agents", {{{"id", "ag-1"}, {"kind", "vector"}}}}}},
          {"GET",
           "/api/v1/agents/ag-1",
           {{"id", "ag-1"},
            {"health", "ok"},
            {"health_message", forged},
            {"quarantined", true},
            {"quarantine_reason", "compromised key"}}}}},
        {{"host", "show", "web"},
         {{"GET", "/api/v1/hosts/web", {{"name", "web"}, {"owner", forged}}},
          {"GET", "/api/v1/spec/revisions/latest/files?matches_host=web", {{"items", json::array()}}}}},
        {{"rollout", "show", "3"}, {{"GET", "/api/v1/rollouts/3", {{"number", 3}, {"halt_reason", forged}}}}},
        {{"runner", "show", "h1"},
         {{"GET", "/api/v1/hosts/h1", {{"agents", {runner}}}}, {"GET", "/api/v1/agents/a1", runner_detail}}},
        {{"environment", "show", "e"},
         {{"GET", "/api/v1/environments/e", {{"name", "e"}, {"owner", forged}, {"runners", json::array()}}}}},
        {{"connection", "show", "c"}, {{"GET", "/api/v1/connections/c", {{"name", "c"}, {"kind", forged}}}}},
        {{"test", "run-show", "r1"},
         {{"GET",
           "/api/v1/test-runs/r1",
           {{"id", "r1"},
            {"result", "failed"},
            {"message", forged},
            {"steps", {{{"name", "s"}, {"error", forged}}}}}}}},
        {{"changeset", "validate", "7"},
         {{"POST", "/api/v1/change-sets/7/validate", {{"id", "o"}, {"state", "succeeded"}}},
          {"GET",
           "/api/v1/change-sets/7",
           {{"number", 7},
            {"validated", true},
            {"validation", {{"ok", true}, {"diagnostics", {diagnostic}}}}}}}},
        {{"test", "explore", "do", "x", "--session", "s1"},
         {{"POST",
           "/api/v1/explore-sessions/s1/do",
           {{"session", {{"id", "s1"}, {"runner", {{"name", forged}}}}},
            {"result", "passed"},
            {"message", forged},
            {"title", "t"},
            {"url", "https://a.example/"},
            {"snapshot", "button Next\n"}}}}},
        {{"changeset", "merge", "12"},
         {{"GET", "/api/v1/change-sets/12", {{"number", 12}}},
          {"POST",
           "/api/v1/change-sets/12/merge",
           {{"revision", 8}, {"rollouts", {{{"number", 3}, {"agent_kind", "vector"}, {"state", forged}}}}}}}},
    };
    for (const Case& c : cases) {
        const std::string name = c.args.front() + " " + c.args[1];
        for (const Route& r : c.routes) server.route(r.method, r.path, Reply::json(200, r.reply.dump()));
        const CliResult shown = on_terminal(c.args);
        ASSERT_EQ(shown.status, 0) << name << "\n" << shown.terminal;
        const std::string text = as_written(shown.terminal);
        EXPECT_NE(text.find(kForgedOnTerminal), std::string::npos) << name << "\n" << text;
        EXPECT_EQ(text.find("\nquarantined:      no"), std::string::npos) << name << "\n" << text;
        EXPECT_EQ(text.find("\u202e"), std::string::npos) << name;

        const CliResult piped = run(c.args);
        ASSERT_EQ(piped.status, 0) << name << "\n" << piped.err;
        EXPECT_NE(piped.out.find(forged), std::string::npos) << name << "\n" << piped.out;
    }

    // The diagnostics of a refused request, reported on standard error.
    server.route("GET", "/api/v1/rollouts/4",
                 Reply::json(422, json{{"title", "invalid"}, {"diagnostics", {diagnostic}}}.dump()));
    const CliResult refused = on_terminal({"rollout", "show", "4"});
    EXPECT_EQ(refused.status, 3) << refused.terminal;
    EXPECT_NE(as_written(refused.terminal).find(kForgedOnTerminal), std::string::npos) << refused.terminal;
    const CliResult refused_piped = run({"rollout", "show", "4"});
    EXPECT_NE(refused_piped.err.find(forged), std::string::npos) << refused_piped.err;

    // The waiting line of a suite run carries the server's message, on standard error.
    const json case_waiting = {
        {"test", "login"}, {"state", "queued"}, {"waiting", {{"reason", "quota"}, {"message", forged}}}};
    const json started = {
        {"id", "r1"}, {"state", "queued"}, {"counts", {{"cases", 1}}}, {"cases", {case_waiting}}};
    const json finished = {{"id", "r1"},
                           {"suite", "smoke"},
                           {"state", "finished"},
                           {"result", "passed"},
                           {"counts", {{"cases", 1}, {"passed", 1}}},
                           {"cases", {{{"test", "login"}, {"state", "finished"}, {"result", "passed"}}}}};
    server.route("POST", "/api/v1/suite-runs", Reply::json(201, started.dump()));
    server.route("GET", "/api/v1/suite-runs/r1", Reply::json(200, finished.dump()));
    const CliResult followed = on_terminal({"suite", "run", "smoke"});
    EXPECT_EQ(followed.status, 0) << followed.terminal;
    EXPECT_NE(as_written(followed.terminal).find("login: " + std::string(kForgedOnTerminal)),
              std::string::npos)
        << followed.terminal;
    const CliResult followed_piped = run({"suite", "run", "smoke"});
    EXPECT_NE(followed_piped.err.find("login: " + forged), std::string::npos) << followed_piped.err;
}

// The one-line confirmations and the hand-built lines of other views (requirements, summaries, diffs,
// traces, excluded tests) carry server text too: on a terminal a line feed in it neither starts a
// line of the server's making nor lets a tab through.
TEST_F(TerminalOutputTest, HandBuiltLinesKeepServerTextToTheirLineOnATerminal) {
    using nlohmann::json;
    const std::string forged = "x\nforged: yes\tz";
    const std::string escaped = "x\\x0aforged: yes\\x09z";
    struct Route {
        std::string method, path;
        json reply;
        int status = 200;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<Route> routes;
        std::filesystem::path cwd = {};
    };
    const json requirement = {
        {"rule", forged}, {"team", forged}, {"reason", forged}, {"satisfied_by", {forged}}};
    const json usage_config = {
        {"usage",
         {{"products", {{{"name", forged}, {"match", {forged}}}}}, {"web", {{"domains", {forged}}}}}}};
    home.write_file("t.csv", "key\nk1\n");
    // A working copy at revision 7 with one changed file, to submit.
    home.write_file("wc/.corvalith/base.json", R"({"revision":7})");
    home.write_file("wc/.corvalith/base/routes/r.toml", "r\n");
    home.write_file("wc/routes/r.toml", "r2\n");
    const Case cases[] = {
        {{"changeset", "show", "12"},
         {{"GET", "/api/v1/change-sets/12", {{"number", 12}, {"requirements", {requirement}}}},
          {"GET", "/api/v1/change-sets/12/reviews", {{"items", json::array()}}}}},
        {{"impact"},
         {{"POST", "/api/v1/preview/impact", {{"agents_changed", 1}, {"requirements", {requirement}}}}}},
        {{"changeset", "submit", "-m", "T"},
         {{"POST", "/api/v1/change-sets", {{"id", "cs-new"}, {"number", 13}, {"state", "draft"}}},
          {"POST", "/api/v1/change-sets/cs-new/validate", {{"id", "op-1"}, {"state", "succeeded"}}},
          {"GET",
           "/api/v1/change-sets/cs-new",
           {{"id", "cs-new"}, {"number", 13}, {"validation", {{"ok", true}}}, {"validated", true}}},
          {"POST", "/api/v1/change-sets/cs-new/submit", {{"number", 13}, {"state", forged}}}},
         home.path() / "wc"},
        {{"changeset", "review", "12", "approve"},
         {{"POST", "/api/v1/change-sets/12/reviews", {{"decision", forged}, {"acting_teams", {forged}}}}}},
        {{"validate"},
         {{"POST", "/api/v1/preview/validate", {{"ok", true}, {"checked", {{"agent_versions", {forged}}}}}}}},
        {{"targets", "push", "--dry-run", "web", "t.csv"},
         {{"POST", "/api/v1/targets/web/push?dry_run=true", {{"exceeded", {forged}}, {"approver", forged}}}}},
        {{"explain", "h1", "k", "--kind", "telegraf"},
         {{"GET", "/api/v1/hosts/h1", {{"name", "h1"}, {"agents", {{{"kind", "telegraf"}, {"id", "ag-t"}}}}}},
          {"POST",
           "/api/v1/preview/explain",
           {{"entries",
             {{{"path", forged},
               {"value", 1},
               {"winner",
                {{"file", forged},
                 {"template_file", forged},
                 {"use", forged},
                 {"target_sets", {forged}},
                 {"directive", forged},
                 {"precedence", 1}}}}}}}}}},
        {{"test", "history", "web"},
         {{"GET", "/api/v1/tests/web/history", {{"items", {{{"environment", forged}, {"runs", 1}}}}}}}},
        {{"test", "explore", "pair"},
         {{"POST", "/api/v1/explore-pairings", {{"expires_at", forged}, {"command", forged}}}}},
        {{"suite", "cancel", "r1"},
         {{"POST",
           "/api/v1/suite-runs/r1/cancel",
           {{"id", "r1"}, {"state", "cancelling"}, {"environment", forged}, {"counts", {{"cases", 0}}}}}}},
        {{"--no-wait", "suite", "run", "smoke"},
         {{"POST",
           "/api/v1/suite-runs",
           {{"id", forged}, {"state", "queued"}, {"counts", {{"cases", 1}}}},
           201}}},
        {{"suite", "run-show", "r1"},
         {{"GET",
           "/api/v1/suite-runs/r1",
           {{"id", "r1"},
            {"state", "finished"},
            {"result", "passed"},
            {"source", {{"kind", "revision"}, {"files", {forged}}}},
            {"excluded", {{{"test", forged}, {"reason", forged}}}},
            {"compared_with", {{"run", forged}}}}}}},
        {{"usage", "show", "web"},
         {{"GET", "/api/v1/agents/web", {{"id", "ag-u"}, {"host_name", forged}}},
          {"GET", "/api/v1/agents/ag-u/config", {{"content", usage_config.dump()}}}}},
        {{"targets", "diff", "web", "5"},
         {{"GET",
           "/api/v1/targets/web/versions/5/diff",
           {{"against", forged},
            {"version", 5},
            {"added", {{{"key", forged}, {"attrs", {{"zone", forged}}}}}}}}}},
        {{"rollout", "pause", "1"},
         {{"POST", "/api/v1/rollouts/1/pause", {{"number", 1}, {"state", forged}}}}},
        {{"agent", "restart", "web-1"},
         {{"GET", "/api/v1/hosts/web-1", {{"agents", {{{"id", "ag-1"}, {"kind", "vector"}}}}}},
          {"POST", "/api/v1/agents/ag-1/restart", {{"id", forged}}}}},
        {{"host", "label", "web-01", "env=prod"},
         {{"PATCH", "/api/v1/hosts/web-01", {{"name", forged}, {"labels", {{"env", forged}}}}}}},
        {{"connection", "run", "nb", "--no-wait"},
         {{"POST", "/api/v1/connections/nb/run", {{"id", forged}, {"state", "running"}}, 202}}},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        for (const Route& r : c.routes) server.route(r.method, r.path, Reply::json(r.status, r.reply.dump()));
        const std::string text = as_written(on_terminal(c.args, {}, c.cwd).terminal);
        EXPECT_NE(text.find(escaped), std::string::npos) << name << "\n" << text;
        EXPECT_EQ(text.find("\nforged"), std::string::npos) << name << "\n" << text;
        EXPECT_EQ(text.find('\t'), std::string::npos) << name << "\n" << text;
    }
}

// Characters that reorder the text around them or hide themselves are shown as "\u" and four digits
// in tables, detail views and reports alike; right-to-left letters and their neighbours in the code
// charts pass.
TEST_F(TerminalOutputTest, BidiAndZeroWidthCharactersAreShownOnATerminal) {
    // Every one of them, each between two letters, in one host name; then letters that pass.
    const char32_t hiding[] = {0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069, 0x200e,
                               0x200f, 0x061c, 0x200b, 0x200c, 0x200d, 0x2060, 0xfeff, 0x2028, 0x2029};
    std::string name, escaped;
    for (const char32_t c : hiding) {
        name += 'a';
        cv::append_utf8(name, c);
        escaped += fmt::format("a\\u{:04x}", static_cast<unsigned>(c));
    }
    const std::string passing =
        "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627 \u200a\u2030\u2065\u2070";
    server.route("GET", "/api/v1/hosts?limit=1000",
                 Reply::json(200, nlohmann::json{{"items", {{{"name", name}, {"owner", passing}}}}}.dump()));
    const CliResult table = on_terminal({"hosts"});
    ASSERT_EQ(table.status, 0) << table.terminal;
    EXPECT_NE(table.terminal.find(escaped), std::string::npos) << table.terminal;
    EXPECT_NE(table.terminal.find(passing), std::string::npos) << table.terminal;
    for (const char32_t c : hiding) {
        std::string raw;
        cv::append_utf8(raw, c);
        EXPECT_EQ(table.terminal.find(raw), std::string::npos) << static_cast<unsigned>(c);
    }
    const CliResult piped = run({"hosts"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find(name), std::string::npos);

    // A detail view, and a report on standard error, written by the console's writers.
    server.route("GET", "/api/v1/rollouts/3",
                 Reply::json(200, nlohmann::json{{"number", 3}, {"halt_reason", name}}.dump()));
    const CliResult detail = on_terminal({"rollout", "show", "3"});
    ASSERT_EQ(detail.status, 0) << detail.terminal;
    EXPECT_NE(detail.terminal.find(escaped), std::string::npos) << detail.terminal;
    server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(404, nlohmann::json{{"title", name}}.dump()));
    const CliResult failed = on_terminal({"hosts"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.terminal.find(escaped), std::string::npos) << failed.terminal;
}

// Chinese, Japanese and emoji take two columns of a terminal, a combining accent none: on a terminal
// the columns after them line up by what the eye sees; into a pipe a column is as wide as its
// cells' characters, as scripts that cut columns have always seen it.
TEST_F(TerminalOutputTest, WideCharactersLineUpOnATerminalAndKeepCharacterWidthsInAPipe) {
    expect_hosts_table(R"({"items":[
                     {"name":"web","kind":"linux","owner":"ops"},
                     {"name":"\u540d\u524d\u30b5\u30fc\u30d0","kind":"linux","owner":"ops"},
                     {"name":"\ud83d\ude42\ud83d\ude42","kind":"linux","owner":"ops"},
                     {"name":"e\u0301x","kind":"linux","owner":"ops"}]})",
                       "NAME        KIND   OWNER  LAST SEEN  LABELS\n"
                       "web         linux  ops    -          -\n"
                       "\u540d\u524d\u30b5\u30fc\u30d0  linux  ops    -          -\n"
                       "\U0001f642\U0001f642        linux  ops    -          -\n"
                       "e\u0301x          linux  ops    -          -\n",
                       "NAME   KIND   OWNER  LAST SEEN  LABELS\n"
                       "web    linux  ops    -          -\n"
                       "\u540d\u524d\u30b5\u30fc\u30d0  linux  ops    -          -\n"
                       "\U0001f642\U0001f642     linux  ops    -          -\n"
                       "e\u0301x    linux  ops    -          -\n");

    // A rollout whose stages have such names; it has no revision to start from.
    server.route("GET", "/api/v1/rollouts/3", Reply::json(200, R"({"number":3,"agent_kind":"vector",
                     "state":"running","from_revision":null,"to_revision":5,"stages":[
                     {"idx":0,"name":"\u91d1\u4e1d\u96c0","state":"done"},
                     {"idx":1,"name":"\ud83d\ude80 all","state":"running"},
                     {"idx":2,"name":"eu","state":"waiting"}]})"));
    const CliResult rollout = on_terminal({"rollout", "show", "3"});
    ASSERT_EQ(rollout.status, 0) << rollout.terminal;
    const std::string text = as_written(rollout.terminal);
    EXPECT_NE(text.find("revisions:   - \u2192 r5\n"), std::string::npos) << text;
    EXPECT_TRUE(
        text.ends_with("#  STAGE   STATE    APPLIED  BAKE  GUARDRAILS\n"
                       "0  \u91d1\u4e1d\u96c0  done     0/0      -     -\n"
                       "1  \U0001f680 all  running  0/0      -     -\n"
                       "2  eu      waiting  0/0      -     -\n"))
        << text;
    const CliResult rollout_piped = run({"rollout", "show", "3"});
    ASSERT_EQ(rollout_piped.status, 0) << rollout_piped.err;
    EXPECT_NE(rollout_piped.out.find("revisions:   - \u2192 r5\n"), std::string::npos) << rollout_piped.out;
    EXPECT_TRUE(
        rollout_piped.out.ends_with("#  STAGE  STATE    APPLIED  BAKE  GUARDRAILS\n"
                                    "0  \u91d1\u4e1d\u96c0    done     0/0      -     -\n"
                                    "1  \U0001f680 all  running  0/0      -     -\n"
                                    "2  eu     waiting  0/0      -     -\n"))
        << rollout_piped.out;
}

// Emoji sequences take the columns a terminal draws them in: a flag, an emoji with a skin tone, an
// emoji made a picture by U+FE0F, a keycap and a family joined by zero-width joiners two each, so the
// next column lines up. Tag characters, which draw nothing, are shown: the row named "web-01" with
// "prod" in tags no longer looks like "web-01".
TEST_F(TerminalOutputTest, EmojiSequencesLineUpAndTagCharactersAreShown) {
    const std::string tags = "\U000E0070\U000E0072\U000E006F\U000E0064";
    const std::vector<std::string> names = {
        "web-01" + tags,   "\U0001F1EB\U0001F1F7-fr", "\U0001F44D\U0001F3FD-ok",
        "\u2764\ufe0f-db", "1\ufe0f\u20e3-one",       "\U0001F468\u200d\U0001F469\u200d\U0001F467-home"};
    nlohmann::json items = nlohmann::json::array();
    for (const std::string& name : names)
        items.push_back({{"name", name}, {"kind", "linux"}, {"owner", "ops"}});
    server.route("GET", "/api/v1/hosts?limit=1000",
                 Reply::json(200, nlohmann::json{{"items", items}}.dump()));
    // The name column is as wide as the escaped tags (46 columns), then two spaces.
    const auto row = [](std::string shown, std::size_t columns) {
        return shown + std::string(48 - columns, ' ') + "linux  ops    -          -\n";
    };
    const CliResult shown = on_terminal({"hosts"});
    ASSERT_EQ(shown.status, 0) << shown.terminal;
    EXPECT_EQ(as_written(shown.terminal),
              "NAME" + std::string(44, ' ') + "KIND   OWNER  LAST SEEN  LABELS\n" +
                  row("web-01\\U000e0070\\U000e0072\\U000e006f\\U000e0064", 46) + row(names[1], 5) +
                  row(names[2], 5) + row(names[3], 5) + row(names[4], 6) + row(names[5], 7));
    // Into a pipe the bytes stay, columns counted in characters.
    const CliResult piped = run({"hosts"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("web-01" + tags + "  "), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find(names[5]), std::string::npos) << piped.out;
}

// The locale says what the terminal takes: in an 8-bit one (the first of LC_ALL, LC_CTYPE and LANG
// that is set), U+021B, U+025D and U+0103 would reach it as the C1 controls 0x9B (CSI), 0x9D (OSC)
// and 0x83, so they are shown escaped, in tables and reports alike; a UTF-8 terminal shows them as
// they are, and a pipe gets the bytes whatever the locale.
TEST_F(TerminalOutputTest, AnEightBitTerminalNeverGetsAC1Byte) {
    const std::string name = "\u021bar\u0103-\u025d";
    const std::string listing = nlohmann::json{{"items", {{{"name", name}, {"kind", "linux"}}}}}.dump();
    struct Case {
        std::map<std::string, std::string> locale;
        bool eight_bit;
    };
    const Case cases[] = {
        {{{"LC_ALL", "en_US.ISO-8859-1"}}, true},
        {{{"LC_ALL", ""}, {"LC_CTYPE", "ro_RO.ISO-8859-2"}, {"LANG", "en_US.UTF-8"}}, true},
        {{{"LANG", "C"}}, true},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "en_US.ISO-8859-1"}}, false},
        {{{"LANG", "C.UTF-8"}}, false},
    };
    for (const Case& c : cases) {
        const auto options = [&](std::vector<std::string> args) {
            auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
            for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) o.env.erase(var);
            for (const auto& [var, value] : c.locale) o.env[var] = value;
            o.stdout_terminal = true;
            o.stderr_terminal = true;
            return o;
        };
        server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(200, listing));
        const CliResult table = cv::testing::run_cli(CORVALCTL_BIN, options({"hosts"}));
        ASSERT_EQ(table.status, 0) << table.terminal;
        auto piped_options = options({"hosts"});
        piped_options.stdout_terminal = piped_options.stderr_terminal = false;
        const CliResult piped = cv::testing::run_cli(CORVALCTL_BIN, std::move(piped_options));
        EXPECT_NE(piped.out.find(name + "  "), std::string::npos) << piped.out;
        server.route("GET", "/api/v1/hosts?limit=1000",
                     Reply::json(404, nlohmann::json{{"title", name}}.dump()));
        const CliResult report = cv::testing::run_cli(CORVALCTL_BIN, options({"hosts"}));
        EXPECT_EQ(report.status, 1) << report.terminal;
        for (const std::string& shown : {table.terminal, report.terminal}) {
            if (c.eight_bit) {
                EXPECT_NE(shown.find("\\u021bar\\u0103-\\u025d"), std::string::npos) << shown;
                for (const char ch : shown) {
                    const auto byte = static_cast<unsigned char>(ch);
                    EXPECT_FALSE(byte >= 0x80 && byte <= 0x9f) << shown;
                }
            } else {
                EXPECT_NE(shown.find(name), std::string::npos) << shown;
            }
        }
    }
}

}  // namespace
}  // namespace cv::terminal_output_test
