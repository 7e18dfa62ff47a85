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
