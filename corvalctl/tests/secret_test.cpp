// `secret`, end to end through the program against the fake server; `secret set` also on a
// pseudo-terminal, where the value must never be seen.
#include <signal.h>
#include <termios.h>

#include "corvalctl/tests/delivery_support.hpp"

namespace cv::e2e::delivery_test {
namespace {

// Searched for in the output of runs, so it must stay a string that no prompt, message or table
// contains by itself.
constexpr std::string_view kValue = "s3cr3t-Value";

// Adds to the delivery fixture what the terminal tests need: a child stopped at the prompt, a look
// at its terminal's echo flag, and a search of its streams for the secret. The child is driven
// step by step, so a test can inspect the terminal between the prompt, the typing and the exit.
class SecretTest : public DeliveryTest {
  protected:
    // `secret set` with standard input on a terminal, waiting at its prompt.
    std::unique_ptr<cv::testing::CliProcess> set_at_prompt(V extra = {}) {
        V args = {"secret", "set", "db"};
        args.insert(args.end(), extra.begin(), extra.end());
        CliOptions o = options_in_wc(std::move(args));
        o.stdin_terminal = true;
        auto child = std::make_unique<cv::testing::CliProcess>(CORVALCTL_BIN, std::move(o));
        // Waiting for the prompt sets the order: the program must have echo off by the time it
        // prompts, so nothing typed after this point can show. Typing earlier would race with that
        // switch.
        EXPECT_TRUE(child->wait_for_err("value of db (end with Ctrl-D):\n"));
        return child;
    }

    static bool echo_on(const cv::testing::CliProcess& child) {
        // Unreadable settings fail the test here and then return false, so a caller that expects
        // echo to be off cannot pass quietly on them.
        const auto settings = child.terminal_settings();
        EXPECT_TRUE(settings);
        return settings && (settings->c_lflag & ECHO) != 0;
    }

    // The value appears on no stream of the run.
    static void expect_unseen(const CliResult& r) {
        // The terminal's own output is searched as well as the two streams, since an echoed value
        // would show up there.
        for (const std::string* stream : {&r.out, &r.err, &r.terminal})
            EXPECT_EQ(stream->find(kValue), std::string::npos) << *stream;
    }
};

TEST_F(SecretTest, ListShowDisableDeliveries) {
    // In a query the space of "team a" is sent as "+", while path segments use %20. The filters
    // also have a fixed order: owner precedes unset although the command below gives them the
    // other way round.
    server.route("GET", "/api/v1/secrets?owner=team+a&unset=true",
                 ok({{"items", json::array({{{"name", "db"},
                                             {"owner", "team a"},
                                             {"current_version", 3},
                                             {"referenced_by", {{"spec_objects", 2}, {"agents", 5}}}}})}}));
    CliResult list = run({"secret", "list", "--unset", "--owner", "team a"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "NAME  OWNER   CURRENT  MIN ASSURANCE  SPEC REFS  AGENTS\n"
              "db    team a  3        -              2          5\n");
    // Without filters the request has no query string at all.
    server.route("GET", "/api/v1/secrets", ok({{"items", json::array()}}));
    EXPECT_EQ(run({"secret", "list"}).out, "NAME  OWNER  CURRENT  MIN ASSURANCE  SPEC REFS  AGENTS\n");

    server.route("GET", "/api/v1/secrets/db", ok({{"name", "db"}, {"owner", "core"}}));
    CliResult show = run({"secret", "show", "db"});
    EXPECT_TRUE(show.out.starts_with("name:            db\nowner:           core\n")) << show.out;
    EXPECT_TRUE(show.out.ends_with("\n\nVERSION  STATE  BY  AT  COMMENT\n")) << show.out;

    server.route("POST", "/api/v1/secrets/db/versions/-2/disable", Reply::json(200, ""));
    // The "--" keeps "-2" from being read as an option. The reply body is empty, so the message
    // has to come from the arguments.
    CliResult disable = run({"secret", "disable", "db", "--", "-2"});
    EXPECT_EQ(disable.out, "db: version -2 disabled\n");
    EXPECT_EQ(last_body(), json::object());
    server.route("POST", "/api/v1/secrets/db/versions/3/disable",
                 ok({{"version", 3}, {"state", "disabled"}}));
    // "+3" is read as a number: the request goes to versions/3, without the sign.
    EXPECT_EQ(json::parse(run_json({"secret", "disable", "db", "+3"}).out)["state"], "disabled");

    // The first page carries next_cursor "2", so the program must ask again with cursor=2; the
    // second has none, which ends the loop. Rows of both pages land in one table, and times keep
    // their full fraction here.
    server.route(
        "GET", "/api/v1/secrets/db/deliveries?limit=1000",
        ok({{"items", json::array({{{"ts", "2026-01-01T00:00:00.123456Z"}, {"version", 3}, {"host", "h"}}})},
            {"next_cursor", "2"}}));
    server.route("GET", "/api/v1/secrets/db/deliveries?limit=1000&cursor=2",
                 ok({{"items", json::array({{{"version", 4}, {"agent_id", "a"}, {"channel", "push"}}})}}));
    CliResult deliveries = run({"secret", "deliveries", "db"});
    EXPECT_EQ(deliveries.out,
              "TIME                         VERSION  HOST  AGENT  CHANNEL  ASSURANCE\n"
              "2026-01-01T00:00:00.123456Z  3        h     -      -        -\n"
              "-                            4        -     a      push     -\n");
}

TEST_F(SecretTest, SetReadsTheValueFromStandardInputOrAFile) {
    server.route("POST", "/api/v1/secrets/db/versions", ok({{"version", 4}}));
    server.route("PUT", "/api/v1/change-sets/CS%2012/secrets/db", ok({{"staged", true}}));
    write("v.txt", "\n");
    write("empty.txt", "");
    struct Case {
        V args;
        std::string input;
        json body;  // null: refused with "empty secret value", nothing sent
        std::string out;
    };
    // Piped input loses one final line end, "\n" or "\r\n": "v\n\n" becomes "v\n", while a lone
    // "\r" stays. A file is taken as it is, so v.txt with just a newline is a valid value and the
    // piped text beside it is not read. Emptiness is judged after the trimming, which is why a
    // piped "\n" is refused.
    const Case cases[] = {
        {{}, "a\nb\n", {{"value", "a\nb"}, {"comment", nullptr}}, "db: version 4 written\n"},
        {{"-m", ""}, "v\r\n", {{"value", "v"}, {"comment", ""}}, "db: version 4 written\n"},
        {{"-m", "rotated"}, "v\n\n", {{"value", "v\n"}, {"comment", "rotated"}}, "db: version 4 written\n"},
        {{}, "v\r", {{"value", "v\r"}, {"comment", nullptr}}, "db: version 4 written\n"},
        {{"--from-file", "v.txt"},
         "ignored",
         {{"value", "\n"}, {"comment", nullptr}},
         "db: version 4 written\n"},
        {{"--change-set", "CS 12"},
         "v",
         {{"value", "v"}, {"comment", nullptr}},
         "db: value staged in CS 12; its merge writes it\n"},
        {{}, "", nullptr, ""},
        {{}, "\n", nullptr, ""},
        {{"--from-file", "empty.txt"}, "x", nullptr, ""},
    };
    for (const Case& c : cases) {
        // Cleared per case, or requests of earlier cases would hide whether a refused value was
        // really never sent.
        server.clear_requests();
        V args = {"secret", "set", "db"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult r = run_in_wc(args, c.input);
        if (c.body.is_null()) {
            EXPECT_EQ(r.status, 2) << c.input;
            EXPECT_EQ(r.err, "error: empty secret value\n");
            EXPECT_EQ(server.request_count(), 0u);
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.input << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "") << "no prompt for a pipe";
        EXPECT_EQ(last_body(), c.body);
    }
    // A relative path is resolved in the folder the command runs in, and the error names the full
    // path.
    CliResult missing = run_in_wc({"secret", "set", "db", "--from-file", "nope.txt"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: " + (wc / "nope.txt").native() + ": No such file or directory\n");
    // The byte 0xff cannot occur in UTF-8. This is a read failure with status 1, unlike an empty
    // value, which counts as wrong usage with status 2.
    CliResult not_utf8 = run_in_wc({"secret", "set", "db"}, "\xff\xfe");
    EXPECT_EQ(not_utf8.status, 1);
    EXPECT_EQ(not_utf8.err, "error: stream did not contain valid UTF-8\n");
}

TEST_F(SecretTest, FailingRunsNeverShowTheValue) {
    const std::string value(kValue);
    server.route("POST", "/api/v1/secrets/db/versions",
                 Reply::json(422, R"({"title":"refused","detail":"no"})"));
    write("v.txt", value);
    // Both output forms are tried, because an error is reported through different code for text
    // and JSON and either could quote the request.
    for (const V& extra : {V{}, V{"-o", "json"}}) {
        V args = {"secret", "set", "db", "--from-file", "v.txt"};
        args.insert(args.end(), extra.begin(), extra.end());
        CliResult r = run_in_wc(args);
        EXPECT_EQ(r.status, 3);
        expect_unseen(r);
    }
    // A transport failure while the reply is read.
    server.route("POST", "/api/v1/secrets/db/versions", [](const cv::testing::RecordedRequest&) {
        // The status line says 200 but the body breaks off, so the program fails after it has sent
        // the value; that error must not show it either.
        Reply broken = Reply::json(200, R"({"version":1})");
        broken.break_body = true;
        return broken;
    });
    CliResult transport = run_in_wc({"secret", "set", "db"}, value + "\n");
    EXPECT_EQ(transport.status, 1);
    expect_unseen(transport);
}

TEST_F(SecretTest, TerminalInputIsNeverEchoed) {
    server.route("POST", "/api/v1/secrets/db/versions", ok({{"version", 7}}));
    auto child = set_at_prompt();
    EXPECT_FALSE(echo_on(*child)) << "echo is off while the value is typed";
    // The typed text ends with a newline so that Ctrl-D, sent next, comes at the start of a line,
    // where a terminal treats it as end of input. The value keeps its inner newline and loses the
    // last one.
    child->type(std::string(kValue) + "\nline two\n");
    child->type("\x04");
    CliResult r = child->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "value of db (end with Ctrl-D):\n\n");
    EXPECT_EQ(r.out, "db: version 7 written\n");
    EXPECT_EQ(last_body(), (json{{"value", std::string(kValue) + "\nline two"}, {"comment", nullptr}}));
    expect_unseen(r);
    // Checked after finish(), so it is the state the program leaves behind for whoever uses the
    // terminal next.
    EXPECT_TRUE(echo_on(*child)) << "echo is back after success";

    // A refused write: the error is reported, echo is back, the value is seen nowhere.
    server.route("POST", "/api/v1/secrets/db/versions", Reply::json(500, R"({"title":"boom"})"));
    auto failing = set_at_prompt({"-m", "c"});
    failing->type(std::string(kValue) + "\n\x04");
    CliResult error = failing->finish();
    EXPECT_EQ(error.status, 1);
    EXPECT_EQ(error.err, "value of db (end with Ctrl-D):\n\nerror: 500 boom\n");
    expect_unseen(error);
    EXPECT_TRUE(echo_on(*failing)) << "echo is back after an error";

    // Ctrl-C while typing: nothing sent, echo back.
    server.clear_requests();
    auto interrupted = set_at_prompt();
    // No newline follows, so the signal arrives while the program is still waiting for the line.
    interrupted->type(kValue);
    interrupted->send_signal(SIGINT);
    CliResult ctrl_c = interrupted->finish();
    // A normal exit status and a message show that the program handles SIGINT itself; being killed
    // by it would leave no chance to turn echo back on.
    EXPECT_EQ(ctrl_c.status, 1);
    EXPECT_EQ(ctrl_c.err, "value of db (end with Ctrl-D):\n\nerror: interrupted\n");
    expect_unseen(ctrl_c);
    EXPECT_TRUE(echo_on(*interrupted)) << "echo is back after Ctrl-C";
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(interrupted->unread_input(), "\n") << "what was typed is left for the shell";

    // --from-file: no prompt, standard input left alone.
    write("v.txt", "x");
    // The route still answers 500 from above, so an error text without the prompt before it proves
    // that the terminal was not asked for a value.
    CliOptions o = options_in_wc({"secret", "set", "db", "--from-file", "v.txt"});
    o.stdin_terminal = true;
    CliResult file = cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    EXPECT_EQ(file.err, "error: 500 boom\n");
}

}  // namespace
}  // namespace cv::e2e::delivery_test
