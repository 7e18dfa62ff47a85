// "--" ends the options for every command, and an option given before the subcommand it belongs to
// is refused with the line that puts it there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv-commands/cli/root.hpp"
#include "cv-commands/tests/grammar/grammar_cases.hpp"

namespace cv::commands::test {
namespace {

const std::string kHint = "Run with --help for more information.\n";

// The options a line of `cmd` cannot leave out, each with a value it accepts.
std::vector<std::string> required_options(const CommandSpec& cmd) {
    std::vector<std::string> out;
    for (const ArgSpec& a : cmd.args) {
        if (!a.required || a.positional || a.long_name.empty()) continue;
        out.push_back("--" + a.long_name);
        if (a.action != ArgAction::set_true) out.push_back(a.values.empty() ? "1" : a.values.front());
    }
    return out;
}

// After "--", a word that reads as the help flag or a global option is a value on every command
// path: where the command takes no values it is refused as an unexpected argument, with no tip and
// no help; where it takes some, it is the first of them (or refused as a value, never as an option).
TEST(EndOfOptions, EveryCommandTakesTheWordsAfterItAsValues) {
    const CommandSpec root = build_cli_command();
    const auto commands = command_paths(root);
    ASSERT_GT(commands.size(), 183u);
    for (const auto& [path, cmd] : commands) {
        const ArgSpec* first = nullptr;
        for (const ArgSpec& a : cmd->args) {
            if (a.positional && first == nullptr) first = &a;
        }
        for (const std::vector<std::string>& tail :
             {std::vector<std::string>{"--help"}, {"-o", "json"}, {"--version"}}) {
            std::vector<std::string> args = path;
            const auto options = required_options(*cmd);
            args.insert(args.end(), options.begin(), options.end());
            args.push_back("--");
            args.insert(args.end(), tail.begin(), tail.end());
            SCOPED_TRACE(line_of(args));
            const ParseOutcome out = parse_line(args);
            if (first == nullptr) {
                EXPECT_EQ(out.text, "error: unexpected argument '" + tail[0] + "' found\n" + kHint);
                EXPECT_EQ(out.status, 2);
                EXPECT_FALSE(out.to_stdout);
                continue;
            }
            if (tail.size() > 1) continue;  // a second value may be one too many; the first says enough
            EXPECT_EQ(out.text.find("Usage:"), std::string::npos) << out.text;
            if (out.cli) {
                const auto values = out.cli->matches.get_all(first->id);
                ASSERT_FALSE(values.empty()) << first->id;
                EXPECT_EQ(values.front(), tail[0]);
            } else {
                EXPECT_EQ(out.status, 2);
                EXPECT_EQ(out.text.find("unexpected argument '" + tail[0] + "'"), std::string::npos)
                    << out.text;
                EXPECT_EQ(out.text.find("tip: a similar argument"), std::string::npos) << out.text;
            }
        }
    }
}

TEST(EndOfOptions, ValuesThatLookLikeOptions) {
    expect_grammar_cases({
        // Commands whose positional takes many values.
        {{"validate", "--", "-x.toml", "--y.toml"}, {{"paths", {"-x.toml", "--y.toml"}}}, ""},
        {{"validate", "a.toml", "--", "-x.toml"}, {{"paths", {"a.toml", "-x.toml"}}}, ""},
        {{"restore", "--revision", "3", "--", "-x.toml", "b.toml"}, {{"paths", {"-x.toml", "b.toml"}}}, ""},
        {{"mib", "--", "-a.mib"}, {{"files", {"-a.mib"}}}, ""},
        // One positional; a negative number that needs the separator.
        {{"host", "show", "--", "-x"}, {{"host", {"-x"}}}, ""},
        {{"secret", "disable", "db", "--", "-2"}, {{"version", {"-2"}}}, ""},
        // "--" itself and an empty word after it are values too.
        {{"validate", "--", "--", ""}, {{"paths", {"--", ""}}}, ""},
        // Words no command takes: the whole word is refused, never read as an option or a subcommand.
        {{"test", "explore", "snapshot", "--", "--session=x"},
         {},
         "unexpected argument '--session=x' found\n"},
        {{"token", "--", "list"}, {}, "unexpected argument 'list' found\n"},
        {{"status", "--", "-o", "json"}, {}, "unexpected argument '-o' found\n"},
        {{"--", "status"}, {}, "unexpected argument 'status' found\n"},
        {{"host", "show", "h1", "--", "-x"}, {}, "unexpected argument '-x' found\n"},
        // A value after "--" is checked as any value is.
        {{"rollout", "start", "--", "--help"}, {}, "invalid value '--help' for '<KIND>'"},
    });
    // Options before "--" still count; the global ones too.
    const Matches m = accepted({"-o", "json", "validate", "--", "-o"});
    EXPECT_EQ(m.get("output"), "json");
    EXPECT_EQ(m.get_all("paths"), std::vector<std::string>{"-o"});
    // No tip names the word refused.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"test", "explore", "snapshot", "--", "--session"},
                                               {"token", "--", "list"},
                                               {"agent", "show", "web-1", "--", "--kind"}}) {
        const ParseOutcome out = parse_line(args);
        EXPECT_EQ(out.text.find("tip:"), std::string::npos) << line_of(args) << ": " << out.text;
    }
}

// An option given before the subcommand it belongs to: the tip names the subcommand and the line that
// gives the option after it, its value with it.
TEST(OptionBeforeItsCommand, TheTipSaysWhereItGoes) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"agent", "--kind", "telegraf", "show", "edge"},
         "'--kind' belongs to 'agent show': corvalctl agent show --kind telegraf edge"},
        {{"spec", "--revision", "3", "pull"},
         "'--revision' belongs to 'spec pull': corvalctl spec pull --revision 3"},
        {{"agent", "diagnostics", "--out", "x", "download", "edge"},
         "'--out' belongs to 'agent diagnostics download': corvalctl agent diagnostics download --out x "
         "edge"},
        {{"test", "explore", "--session", "s1", "do", "x"},
         "'--session' belongs to 'test explore do': corvalctl test explore do --session s1 x"},
        // Before the top-level command, joined to its value, among global options, or a word that
        // needs quoting.
        {{"--kind=telegraf", "agent", "show", "edge"},
         "'--kind' belongs to 'agent show': corvalctl agent show --kind=telegraf edge"},
        {{"-o", "json", "agent", "--kind", "telegraf", "show", "edge", "--no-wait"},
         "'--kind' belongs to 'agent show': corvalctl -o json agent show --kind telegraf edge --no-wait"},
        {{"spec", "--revision", "3", "pull", "my dir"},
         "'--revision' belongs to 'spec pull': corvalctl spec pull --revision 3 'my dir'"},
    };
    for (const auto& [args, tip] : cases) {
        const ParseOutcome out = parse_line(args);
        SCOPED_TRACE(line_of(args));
        EXPECT_EQ(out.status, 2);
        EXPECT_FALSE(out.to_stdout);
        const std::string option = tip.substr(1, tip.find('\'', 1) - 1);
        EXPECT_EQ(out.text,
                  "error: unexpected argument '" + option + "' found\n\n  tip: " + tip + "\n\n" + kHint);
    }
    // The line the tip offers is one the parser takes.
    const Matches m = accepted({"agent", "show", "--kind", "telegraf", "edge"});
    EXPECT_EQ(m.get("kind"), "telegraf");
    // An option no later command has keeps the usual refusal.
    for (const std::string word : {"--kinds", "--=kind"}) {
        const ParseOutcome other = parse_line({"agent", word, "telegraf", "show", "edge"});
        EXPECT_EQ(other.text.find("belongs to"), std::string::npos) << other.text;
        EXPECT_NE(other.text.find("error: unexpected argument '--"), std::string::npos) << other.text;
    }
}

}  // namespace
}  // namespace cv::commands::test
