// The command-line grammar through the real program: help on a bare command, the generated help
// command, global options at any depth, and the catalog as the browser assistant reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvalctl/tests/program.hpp"
#include "cv-commands/cli/registry.hpp"
#include "cv-commands/cli/root.hpp"
#include "testing/cli_runner.hpp"
#include "testing/temp_home.hpp"

namespace {

using cv::testing::CliResult;
using cv::testing::TempHome;

using cv::e2e::corvalctl;

TEST(GrammarCli, BareCommandsAnswerWithTheirHelpOnStandardError) {
    TempHome home;
    CliResult root = corvalctl(home, {});
    EXPECT_EQ(root.status, 2);
    EXPECT_EQ(root.out, "");
    std::size_t at = 0;
    for (const auto& top : cv::commands::top_level_commands()) {
        at = root.err.find("\n  " + std::string(top.name) + " ", at);
        ASSERT_NE(at, std::string::npos) << top.name;
    }

    CliResult group = corvalctl(home, {"rollout"});
    EXPECT_EQ(group.status, 2);
    EXPECT_EQ(group.out, "");
    EXPECT_NE(group.err.find("Usage: corvalctl rollout [OPTIONS] SUBCOMMAND"), std::string::npos)
        << group.err;
    EXPECT_NE(group.err.find("start-stage"), std::string::npos);

    // With an argument after the group, the missing-command error instead of the help.
    CliResult with_option = corvalctl(home, {"rollout", "--no-wait"});
    EXPECT_EQ(with_option.status, 2);
    EXPECT_TRUE(with_option.err.starts_with("error: ")) << with_option.err;
    EXPECT_EQ(with_option.err.find("start-stage"), std::string::npos);
}

TEST(GrammarCli, HelpCommandAndHelpFlagPrintToStandardOutput) {
    TempHome home;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help", "agent", "diagnostics", "request"},
          {"agent", "diagnostics", "help", "request"},
          {"agent", "diagnostics", "request", "-h"},
          {"-o", "json", "agent", "diagnostics", "request", "--help"}}) {
        CliResult r = corvalctl(home, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Usage: corvalctl agent diagnostics request"), std::string::npos) << r.out;
    }
    CliResult unknown = corvalctl(home, {"help", "agent", "nothing"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("nothing"), std::string::npos);
}

// Each kind of usage error in one form, on standard error with status 2, followed by the hint.
TEST(GrammarCli, UsageErrorsReadAlike) {
    TempHome home;
    const std::string hint = "Run with --help for more information.\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        // A missing positional, a missing option value.
        {{"rollout", "show"}, "error: the argument '<RO>' is required\n" + hint},
        {{"restore", "a.toml"}, "error: the argument '--revision <REVISION>' is required\n" + hint},
        {{"agents", "--kind"},
         "error: a value is required for '--kind <KIND>' but none was supplied\n"
         "  [possible values: telegraf, elastic-agent, corvalith-agent, vector, logstash, alloy]\n\n" +
             hint},
        {{"log", "--limit"},
         "error: a value is required for '--limit <LIMIT>' but none was supplied\n" + hint},
        // Unexpected arguments: a word, the version flag after a command.
        {{"context", "use", "a", "b"}, "error: unexpected argument 'b' found\n" + hint},
        {{"status", "--version"}, "error: unexpected argument '--version' found\n" + hint},
        // A mistyped option: the nearest option of the command, or of the global ones.
        {{"restore", "a.toml", "--revison", "3"},
         "error: unexpected argument '--revison' found\n\n  tip: a similar argument exists: "
         "'--revision'\n\n" +
             hint},
        {{"diff", "--stats"},
         "error: unexpected argument '--stats' found\n\n  tip: a similar argument exists: '--stat'\n\n" +
             hint},
        {{"agents", "--helth", "ok"},
         "error: unexpected argument '--helth' found\n\n  tip: a similar argument exists: '--health'\n\n" +
             hint},
        {{"rollout", "list", "--no-wiat=1"},
         "error: unexpected argument '--no-wiat' found\n\n  tip: a similar argument exists: '--no-wait'\n\n" +
             hint},
        // Nothing near enough: no tip.
        {{"agents", "--zzz"}, "error: unexpected argument '--zzz' found\n" + hint},
        // A global option where the command's options and subcommands exclude each other.
        {{"agents", "-o", "json", "summary"},
         "error: the subcommand 'summary' cannot be used with '-o'\n\n"
         "  tip: '-o' is a global option: give it before 'agents' or after 'summary'\n\n" +
             hint},
        // Arguments that exclude each other; a missing subcommand after an option.
        {{"agent", "config", "web-1", "--desired", "--applied"},
         "error: the argument '--desired' cannot be used with '--applied'\n" + hint},
        {{"rollout", "--no-wait"},
         "error: 'corvalctl rollout' requires a subcommand but one was not provided\n" + hint},
        // An invalid value.
        {{"-o", "jsn", "status"},
         "error: invalid value 'jsn' for '--output <OUTPUT>'\n  [possible values: table, json]\n\n"
         "  tip: a similar value exists: 'json'\n\n" +
             hint},
    };
    for (const auto& [args, err] : cases) {
        const CliResult r = corvalctl(home, args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    // The global options in a command's own help.
    const CliResult help = corvalctl(home, {"agents", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\nGlobal options:\n  -o,--output OUTPUT=table    Output format:"),
              std::string::npos)
        << help.out;
}

// "--" ends the options: a word after it is a value, refused as one where the command takes none; an
// option given before its subcommand is refused with the line that puts it after it.
TEST(GrammarCli, SeparatorAndMisplacedOptions) {
    TempHome home;
    const std::string hint = "Run with --help for more information.\n";
    const auto belongs = [&](const std::string& option, const std::string& path, const std::string& line) {
        return "error: unexpected argument '" + option + "' found\n\n  tip: '" + option + "' belongs to '" +
               path + "': corvalctl " + line + "\n\n" + hint;
    };
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"status", "--", "--help"}, "error: unexpected argument '--help' found\n" + hint},
        {{"status", "--", "-o", "json"}, "error: unexpected argument '-o' found\n" + hint},
        {{"test", "explore", "snapshot", "--", "--session=x"},
         "error: unexpected argument '--session=x' found\n" + hint},
        {{"token", "--", "list"}, "error: unexpected argument 'list' found\n" + hint},
        {{"agent", "--kind", "telegraf", "show", "edge"},
         belongs("--kind", "agent show", "agent show --kind telegraf edge")},
        {{"spec", "--revision", "3", "pull"}, belongs("--revision", "spec pull", "spec pull --revision 3")},
        {{"agent", "diagnostics", "--out", "x", "download", "edge"},
         belongs("--out", "agent diagnostics download", "agent diagnostics download --out x edge")},
        {{"test", "explore", "--session", "s1", "do", "x"},
         belongs("--session", "test explore do", "test explore do --session s1 x")},
    };
    for (const auto& [args, err] : cases) {
        const CliResult r = corvalctl(home, args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    // A command with many values takes one that begins with "-" after "--" as a file to read.
    const CliResult mib = corvalctl(home, {"mib", "--", "-a.mib"});
    EXPECT_EQ(mib.status, 1) << mib.err;
    EXPECT_NE(mib.err.find("-a.mib"), std::string::npos) << mib.err;
    EXPECT_EQ(mib.err.find("unexpected argument"), std::string::npos) << mib.err;
}

// On a terminal, help wraps its descriptions at blanks to the terminal's width, under the description
// column; into a pipe it stays as the parser renders it without a width.
TEST(GrammarCli, HelpWrapsToTheTerminal) {
    TempHome home;
    const auto words = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string w; in >> w;) out.push_back(w);
        return out;
    };
    for (const std::vector<std::string>& args : {std::vector<std::string>{"agents", "--help"},
                                                 {"agent", "enroll", "--help"},
                                                 {"agent", "tap", "--help"}}) {
        const CliResult piped = corvalctl(home, args);
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, cv::commands::parse_command_line(args, "").text);

        cv::testing::CliOptions o;
        o.args = args;
        o.env = home.env();
        o.cwd = home.path();
        o.stdout_terminal = true;
        o.terminal_columns = 80;
        const CliResult tty = cv::testing::run_cli(cv::e2e::kProgram, std::move(o));
        ASSERT_EQ(tty.status, 0) << tty.err;
        std::string shown = tty.terminal;
        for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
        EXPECT_NE(shown, piped.out);
        EXPECT_EQ(words(shown), words(piped.out));
        std::istringstream lines(shown);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
}

TEST(GrammarCli, CatalogAsTheAssistantReadsIt) {
    TempHome home;
    CliResult full = corvalctl(home, {"commands", "--json"});
    ASSERT_EQ(full.status, 0) << full.err;
    const auto catalog = nlohmann::json::parse(full.out);
    EXPECT_EQ(catalog["program"], "corvalctl");
    EXPECT_EQ(catalog["version"], "1.0.0-rc.11");
    ASSERT_EQ(catalog["commands"].size(), 183u);
    std::set<std::string> names;
    for (const auto& c : catalog["commands"]) {
        const std::string name = c["name"];
        names.insert(name);
        EXPECT_TRUE(c["usage"].get<std::string>().starts_with("corvalctl " + name)) << c["usage"];
    }
    for (const auto& row : cv::commands::effects())
        EXPECT_EQ(names.count(std::string(row.path)), 1u) << row.path;

    CliResult assistant = corvalctl(home, {"--no-wait", "commands", "--assistant", "--json"});
    ASSERT_EQ(assistant.status, 0) << assistant.err;
    const auto offered = nlohmann::json::parse(assistant.out);
    EXPECT_EQ(offered["program"], "cv");
    EXPECT_EQ(offered["commands"].size(), 107u);
    EXPECT_EQ(offered["global_args"], catalog["global_args"]);
}

}  // namespace
