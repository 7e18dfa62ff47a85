// The command-line grammar through the real program: help on a bare command, the generated help
// command, global options at any depth, and the catalog as the browser assistant reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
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
