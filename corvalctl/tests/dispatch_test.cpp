// The process entry and the dispatch, end to end through the program: parse outcomes, the common
// set-up of every dispatched command and its failures, `commands`, groups not in this build.
#include "cv-commands/cli/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/program.hpp"
#include "cv-commands/cli/root.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"

namespace cv::e2e::dispatch_test {
namespace {

// Accepts exactly twelve lowercase hexadecimal digits. The length test is needed because
// find_first_not_of also returns npos for an empty string.
bool is_hex12(std::string_view s) {
    return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

TEST(Entry, VersionAndHelpGoToStandardOutput) {
    TempHome home;
    CliResult v = corvalctl(home, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    const std::string head = "corvalctl 1.0.0-rc.11 (";
    ASSERT_TRUE(v.out.starts_with(head)) << v.out;
    ASSERT_TRUE(v.out.ends_with(")\n")) << v.out;
    // What lies between the opening bracket and the closing ")\n" must be the twelve digits. The
    // head is 23 characters, so a good output of 37 gives 37 - 23 - 2 = 12. The two assertions
    // above must come first: on a shorter output the unsigned subtraction could wrap, or substr
    // could throw.
    EXPECT_TRUE(is_hex12(v.out.substr(head.size(), v.out.size() - head.size() - 2))) << v.out;

    // Only the first element spells out its type. The list's element type is deduced from it, and
    // the bare braces after it convert to that type.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"help", "context"}}) {
        CliResult h = corvalctl(home, args);
        EXPECT_EQ(h.status, 0) << args.front();
        EXPECT_NE(h.out.find("Usage: corvalctl"), std::string::npos) << h.out;
        EXPECT_EQ(h.err, "");
    }
}

TEST(Entry, EveryOtherParseOutcomeGoesToStandardErrorWithStatus2) {
    TempHome home;
    // The cases are an empty command line, unknown names, a group without its subcommand, a name
    // in the wrong case, --version after a subcommand, a value outside the allowed set, a missing
    // argument and a byte that is not valid UTF-8.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"no-such-command"},
        {"--no-such-option"},
        {"context"},
        {"Rollout"},
        {"status", "--version"},
        {"-o", "yaml", "commands"},
        {"context", "use"},
        {"commands", "\xff"},
    };
    for (const auto& args : cases) {
        CliResult r = corvalctl(home, args);
        // The label is guarded because the first case is empty, and front() on an empty vector is
        // undefined.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args.front());
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    // No arguments at all: the root help, on standard error.
    EXPECT_NE(corvalctl(home, {}).err.find("Usage: corvalctl"), std::string::npos);
    // None of the refused command lines may leave a configuration file behind.
    EXPECT_FALSE(fs::exists(home.config_file()));
}

TEST(Entry, TheParserShowsPossibleValuesAndSuggestsNearNames) {
    TempHome home;
    CliResult r = corvalctl(home, {"connection", "cloud-export", "-h"});
    EXPECT_EQ(r.status, 0);
    // The match includes the line break and the indentation, so it pins the column where the
    // possible values go as well as their text.
    EXPECT_NE(r.out.find("--min-assurance MIN_ASSURANCE=low\n                              "
                         "[possible values: low, high]\n"),
              std::string::npos)
        << r.out;
    r = corvalctl(home, {"enrollment-token", "create", "-h"});
    EXPECT_NE(
        r.out.find("[possible values: telegraf, elastic-agent, corvalith-agent, vector, logstash, alloy]"),
        std::string::npos)
        << r.out;

    // Standard error is compared as a whole, so blank lines and the closing hint count too. The
    // last case shows that suggestions are also made inside a group: "sumbit" finds "submit" under
    // changeset.
    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{"-o", "jsn", "context", "list"},
         "error: invalid value 'jsn' for '--output <OUTPUT>'\n  [possible values: table, json]\n\n"
         "  tip: a similar value exists: 'json'\n\nRun with --help for more information.\n"},
        {{"stauts"},
         "error: unrecognized subcommand 'stauts'\n\n  tip: a similar subcommand exists: 'status'\n\n"
         "Run with --help for more information.\n"},
        {{"changeset", "sumbit"},
         "error: unrecognized subcommand 'sumbit'\n\n  tip: a similar subcommand exists: 'submit'\n\n"
         "Run with --help for more information.\n"},
    };
    for (const auto& [args, err] : refusals) {
        r = corvalctl(home, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }

    // "-o=json" is "--output=json".
    home.write_file(home.config_file().lexically_relative(home.path()),
                    "current = \"a\"\n[contexts.a]\nserver = \"https://a.example\"\ntoken = \"t\"\n");
    // The context written above gives the listing a row to compare; its name is looked for in
    // quotes below.
    r = corvalctl(home, {"-o=json", "context", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, corvalctl(home, {"--output=json", "context", "list"}).out);
    EXPECT_NE(r.out.find("\"a\""), std::string::npos) << r.out;
    // The equality above would also hold if both spellings were ignored, so the JSON output must
    // differ from the default listing too.
    EXPECT_NE(r.out, corvalctl(home, {"context", "list"}).out);
}

TEST(Entry, TheTestPollIntervalConcernsOnlyCommandsThatPoll) {
    TempHome home;
    // One value is not a number and the other is zero. Neither may cause a failure or even a
    // warning in these commands.
    for (const char* text : {"abc", "0"}) {
        for (std::vector<std::string> args :
             {std::vector<std::string>{"--version"}, {"help"}, {"commands"}, {"context", "list"}}) {
            const CliResult r = corvalctl(home, args, {{"CORVALCTL_POLL_INTERVAL_MS", text}});
            EXPECT_EQ(r.status, 0) << args.front() << " " << text << ": " << r.err;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Entry, ProgramNameIsFixed) {
    TempHome home;
    // The program is started through a symbolic link with another name. Usage and version text
    // built from the name it was started by would show "cv-renamed".
    const fs::path other = home.path() / "cv-renamed";
    fs::create_symlink(kProgram, other);
    CliResult r = corvalctl(home, {"--help"}, {}, other);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: corvalctl"), std::string::npos);
    EXPECT_EQ(r.out.find("cv-renamed"), std::string::npos);
    EXPECT_TRUE(corvalctl(home, {"--version"}, {}, other).out.starts_with("corvalctl 1.0.0-rc.11 ("));
}

TEST(DispatchEndToEnd, CommandsNeedsNoContext) {
    TempHome home;
    // The home is fresh and holds no configuration, so the table has to come out with no context
    // to select.
    CliResult table = corvalctl(home, {"commands"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with("COMMAND")) << table.out;
    EXPECT_EQ(table.err, "");

    // The global --output does not turn the table into JSON; the command's own --json does.
    EXPECT_EQ(corvalctl(home, {"-o", "json", "commands"}).out, table.out);
    // The opposite mix to the one above: the command's --json holds even when the global option
    // asks for a table.
    CliResult json = corvalctl(home, {"commands", "--json", "-o", "table"});
    EXPECT_EQ(json.status, 0);
    // parse throws on malformed text and at() on a missing key, and either one fails the test.
    const auto catalog = nlohmann::json::parse(json.out);
    EXPECT_EQ(catalog.at("program"), "corvalctl");
    EXPECT_TRUE(json.out.ends_with("}\n"));

    CliResult assistant = corvalctl(home, {"commands", "--assistant"});
    EXPECT_EQ(assistant.status, 0);
    EXPECT_LT(assistant.out.size(), table.out.size());
    // The leading line break ties the match to the start of a row, so the word "login" inside
    // another row's text does not count.
    EXPECT_EQ(assistant.out.find("\nlogin "), std::string::npos);
}

TEST(DispatchEndToEnd, SetUpFailuresEndEveryCommandWithStatus1) {
    TempHome home;
    // One failing set-up: the label shown on failure, the command line, the extra environment and
    // the exact error text.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        cv::testing::EnvVars env;
        std::string err;
    };
    // `commands` succeeds without any context, so its failures here come from the set-up and not
    // from the command. The third case shows that a server and a token from the environment do not
    // make up for an unknown context name.
    const Case cases[] = {
        {"unknown --context", {"commands", "--context", "nope"}, {}, "error: no context \"nope\"\n"},
        {"unknown CORVALCTL_CONTEXT",
         {"commands"},
         {{"CORVALCTL_CONTEXT", "nope"}},
         "error: no context \"nope\"\n"},
        {"unknown context with overrides",
         {"--context", "nope", "rollout", "list"},
         {{"CORVALCTL_SERVER", "https://s.example"}, {"CORVALCTL_TOKEN", "crv_t"}},
         "error: no context \"nope\"\n"},
        {"configuration is a directory",
         {"commands"},
         {{"CORVALCTL_CONFIG", home.path().native()}},
         "error: reading " + home.path().native() + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        CliResult r = corvalctl(home, c.args, c.env);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

TEST(DispatchEndToEnd, BrokenConfigurationFailsLocalCommandsToo) {
    TempHome home;
    const fs::path config =
        home.write_file(home.config_file().lexically_relative(home.path()), "current = \"a\"\n[contexts.a\n");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"commands"}, {"status"}, {"rollout", "list"}}) {
        CliResult r = corvalctl(home, args);
        EXPECT_EQ(r.status, 1) << args.front();
        const std::string head = "error: reading " + config.native() + ": ";
        EXPECT_TRUE(r.err.starts_with(head)) << r.err;
        // The column is left open; only the line number is fixed.
        EXPECT_NE(r.err.find(" at line 2, column "), std::string::npos) << r.err;
        // The first line break must be the last character. Empty text would satisfy this too,
        // since npos equals the wrapped size() - 1, so the check of the head above is needed
        // beside it.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
        EXPECT_EQ(r.out, "");
    }
}

TEST(DispatchEndToEnd, UnusableCaFileFailsTheSetUp) {
    TempHome home;
    // The file exists and can be read but has no PEM block, so the refusal is about its content.
    const fs::path ca = home.write_file("ca.pem", "not a certificate\n");
    home.write_file(home.config_file().lexically_relative(home.path()),
                    "current = \"a\"\n[contexts.a]\nserver = \"https://a.example\"\ntoken = \"crv_a\"\n"
                    "ca_cert = \"" +
                        ca.native() + "\"\n");
    // `commands` sends nothing to a server, so this failure shows that the CA file is loaded
    // during the set-up.
    CliResult r = corvalctl(home, {"commands"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: " + ca.native() + " holds no PEM certificate")) << r.err;
    EXPECT_EQ(r.out, "");

    // The override wins over the context's file, and a missing file names its path.
    r = corvalctl(home, {"commands"}, {{"CORVALCTL_CA_CERT", "missing.pem"}});
    EXPECT_EQ(r.status, 1);
    // The path appears as it was given, relative, and not resolved to an absolute one.
    EXPECT_EQ(r.err, "error: CA file missing.pem: No such file or directory\n");

    // A dangling `current` is no context: nothing to read, the set-up succeeds.
    home.write_file(home.config_file().lexically_relative(home.path()),
                    "current = \"gone\"\n[contexts.a]\nserver = \"https://a.example\"\ntoken = \"crv_a\"\n"
                    "ca_cert = \"" +
                        ca.native() + "\"\n");
    // contexts.a still names the unusable ca.pem, so success here means the CA of a context that
    // is not selected is left unread.
    EXPECT_EQ(corvalctl(home, {"commands"}).status, 0);
}

// A context's CA that is no longer a file a run can open by its path (a FIFO or a folder made at the
// path since the login, a descriptor's name an earlier version kept) is refused at once, never waited
// on, naming the context and the login to run again. CORVALCTL_CA_CERT, for one run, still takes a
// pipe.
TEST(DispatchEndToEnd, AKeptCaThatIsNoLongerAFileIsRefusedAtOnce) {
    TempHome home;
    FakeServer server({.tls = true});
    server.route("GET", "/api/v1/hosts", Reply::json(200, R"({"items":[]})"));
    const fs::path ca = home.path() / "ca.pem";
    // This copy is the server's real CA. The cases that feed it through a descriptor are therefore
    // refused for the name and not for the content.
    fs::copy_file(server.ca_pem_path(), ca);
    const fs::path fifo = home.path() / "ca.fifo";
    // Nothing ever writes to this FIFO, so a run that simply opened it for reading would block
    // instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = home.path() / "ca2.pem";
    fs::create_directory(folder);
    // Rewrites the whole configuration for each case, with ca_cert as the only part that changes.
    const auto keep = [&](const std::string& path) {
        home.write_file(home.config_file().lexically_relative(home.path()),
                        "current = \"a\"\n[contexts.a]\nserver = \"" + server.base_url() +
                            "\"\ntoken = \"crv_a\"\nca_cert = \"" + path + "\"\n");
    };
    const std::string descriptor = "it names a descriptor, not a file";
    struct Case {
        std::string kept;    // the context's ca_cert
        std::string script;  // run by bash, "$0" the program
        std::string why;     // why the kept CA is refused; empty when the run reaches the server
    };
    // The scripts name ca.pem by a relative path and so count on starting in the home folder. exec
    // replaces the shell, which makes the status that of the program. The last case keeps the FIFO
    // as the context's CA and passes the real one through a pipe, so it succeeds only if the
    // override keeps the FIFO from being opened.
    const Case cases[] = {
        {fifo.native(), R"(exec "$0" hosts)", "it is not a regular file"},
        {folder.native(), R"(exec "$0" hosts)", "it is not a regular file"},
        // The descriptor of this run that the name leads to is its own output's pipe: read, it would
        // wait for ever.
        {"/dev/fd/63", R"(exec "$0" hosts > >(cat))", descriptor},
        {"/dev/fd/3", R"(exec "$0" hosts 3<ca.pem)", descriptor},
        {"/dev/stdin", R"(exec "$0" hosts <ca.pem)", descriptor},
        {fifo.native(), R"(CORVALCTL_CA_CERT=<(cat ca.pem) exec "$0" hosts)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept + " with " + c.script);
        keep(c.kept);
        // The server and its request log are shared by all cases, so each one compares with the
        // count taken just before its run.
        const std::size_t sent = server.request_count();
        const CliResult r = corvalctl_in_bash(home, c.script);
        if (c.why.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(server.request_count(), sent + 1);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        // The kept path is repeated exactly as stored, and the suggested command carries the
        // context's own server and name.
        EXPECT_EQ(r.err, "error: refusing the CA file " + c.kept + " that context a keeps: " + c.why +
                             "; run `corvalctl login --server " + server.base_url() +
                             " --name a --ca-cert FILE` again with the path of a file\n");
        EXPECT_EQ(server.request_count(), sent) << "nothing was sent";
    }
}

TEST(DispatchEndToEnd, HelpOfAKnownCommand) {
    TempHome home;
    // Counted in the linked library, not through the program. Adding or removing a top-level
    // command means changing this number.
    ASSERT_EQ(cv::commands::top_level_commands().size(), 51u);
    const CliResult r = corvalctl(home, {"import", "filebeat", "--help"});
    EXPECT_EQ(r.status, 0);
    // The usage line must show the full path of the nested command, not just its group.
    EXPECT_NE(r.out.find("Usage: corvalctl import filebeat"), std::string::npos) << r.out;
}
}  // namespace cv::e2e::dispatch_test
