// Help wrapped to the width of the terminal it goes to.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cv-commands/cli/root.hpp"
#include "cv-commands/tests/grammar/grammar_cases.hpp"

namespace cv::commands::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// At 80 and at 60 columns, on every command: no line runs past the edge but for a word too long for
// any line; lines continue under the description column (or under the usage); the words and their
// order stay as they are; no line ends in a blank.
TEST(HelpWidth, LinesWrapAtBlanksToTheTerminal) {
    const CommandSpec root = build_cli_command();
    auto commands = command_paths(root);
    commands.emplace(commands.begin(), std::vector<std::string>{}, &root);
    for (const std::size_t width : {80u, 60u}) {
        for (const auto& [path, cmd] : commands) {
            std::vector<std::string> args = path;
            args.push_back("--help");
            SCOPED_TRACE(line_of(args) + " at " + std::to_string(width));
            const ParseOutcome plain = parse_line(args);
            const ParseOutcome wrapped = parse_command_line(args, "test", HelpWidth{width, 0});
            ASSERT_EQ(wrapped.status, 0);
            EXPECT_TRUE(wrapped.to_stdout);
            EXPECT_EQ(words_of(wrapped.text), words_of(plain.text));
            const auto plain_lines = lines_of(plain.text);
            for (const std::string& line : lines_of(wrapped.text)) {
                EXPECT_FALSE(line.ends_with(" ")) << line;
                if (line.size() > width) {
                    // Only the last word is past the edge, and it is longer than a description line.
                    EXPECT_LT(line.rfind(' '), width) << line;
                    EXPECT_GT(line.size() - line.rfind(' ') - 1, width - 30) << line;
                }
                if (std::find(plain_lines.begin(), plain_lines.end(), line) != plain_lines.end()) continue;
                const std::size_t indent = line.find_first_not_of(' ');
                EXPECT_TRUE(indent == 0 || indent == 2 || indent == 7 || indent == 30) << line;
            }
        }
    }
}

TEST(HelpWidth, WrapsWhereTheHelpGoesAndOnlyThere) {
    // `agent enroll` holds the longest descriptions: wrapped on standard output at 80 columns.
    const std::vector<std::string> help{"agent", "enroll", "--help"};
    const std::string plain = parse_line(help).text;
    const std::string at80 = parse_command_line(help, "test", HelpWidth{80, 0}).text;
    std::size_t longest = 0;
    for (const auto& line : lines_of(plain)) longest = std::max(longest, line.size());
    EXPECT_GT(longest, 200u);
    EXPECT_NE(at80, plain);
    for (const auto& line : lines_of(at80)) EXPECT_LE(line.size(), 80u) << line;
    // The width of the other stream changes nothing.
    EXPECT_EQ(parse_command_line(help, "test", HelpWidth{0, 80}).text, plain);
    // A bare command answers with its help on standard error: wrapped to that stream's width.
    const std::vector<std::string> bare{"agent"};
    const ParseOutcome on_err = parse_command_line(bare, "test", HelpWidth{0, 40});
    EXPECT_EQ(on_err.status, 2);
    EXPECT_NE(on_err.text, parse_line(bare).text);
    EXPECT_EQ(words_of(on_err.text), words_of(parse_line(bare).text));
    EXPECT_EQ(parse_command_line(bare, "test", HelpWidth{40, 0}).text, parse_line(bare).text);
    // Narrower than the description column and a few words: descriptions keep at least 20 columns.
    for (const auto& line : lines_of(parse_command_line(help, "test", HelpWidth{10, 0}).text)) {
        if (line.starts_with(std::string(30, ' ')) && line.find(' ', 30) != std::string::npos) {
            EXPECT_LE(line.size(), 50u) << line;
        }
    }
}

}  // namespace
}  // namespace cv::commands::test
