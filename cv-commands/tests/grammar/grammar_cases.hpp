// Tables of command lines run through the root parser: what each line is accepted with (values by
// argument id) or the text its refusal holds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cv-commands/cli/root.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands::test {

struct GrammarCase {
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>> values;  // accepted: values by id
    std::string refusal;                                     // refused: a text the message holds
};

inline ParseOutcome parse_line(const std::vector<std::string>& args) {
    return parse_command_line(args, "test");
}

inline std::string line_of(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += "[" + a + "]";
    return line;
}

// The matches of a line the parser must accept.
inline Matches accepted(const std::vector<std::string>& args) {
    const ParseOutcome out = parse_line(args);
    EXPECT_TRUE(out.cli.has_value()) << line_of(args) << ": " << out.text;
    return out.cli ? out.cli->matches : Matches{};
}

// Each case accepted with its values, or refused on standard error with status 2 and an "error: "
// line; parsed with the program's grammar, or with `root` when one is given.
inline void expect_grammar_cases(const std::vector<GrammarCase>& cases, const CommandSpec* root = nullptr) {
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(line_of(c.args));
        const ParseOutcome out =
            root != nullptr ? parse_with_grammar(*root, c.args, "v") : parse_line(c.args);
        if (c.refusal.empty()) {
            ASSERT_TRUE(out.cli.has_value()) << out.text;
            for (const auto& [id, values] : c.values) EXPECT_EQ(out.cli->matches.get_all(id), values) << id;
        } else {
            EXPECT_FALSE(out.cli.has_value());
            EXPECT_EQ(out.status, 2);
            EXPECT_FALSE(out.to_stdout);
            EXPECT_TRUE(out.text.starts_with("error: ")) << out.text;
            EXPECT_NE(out.text.find(c.refusal), std::string::npos) << out.text;
        }
    }
}

// Each command path of `root` below the root with its command, parents before children.
inline std::vector<std::pair<std::vector<std::string>, const CommandSpec*>> command_paths(
    const CommandSpec& root) {
    std::vector<std::pair<std::vector<std::string>, const CommandSpec*>> out;
    std::function<void(const std::vector<std::string>&, const CommandSpec&)> walk =
        [&](const std::vector<std::string>& path, const CommandSpec& cmd) {
            for (const CommandSpec& sub : cmd.subs) {
                std::vector<std::string> next = path;
                next.push_back(sub.name);
                out.emplace_back(next, &sub);
                walk(next, sub);
            }
        };
    walk({}, root);
    return out;
}

}  // namespace cv::commands::test
