#include "cv-spec/javascript/js_tokens.hpp"

#include <gtest/gtest.h>

namespace cv::spec::js {
namespace {

// The tokens as "kind:text" words (I identifier, S string, P punctuation, O other), or the problem
// as "message @ line".
std::string tokens_shown(std::string_view text, const TokenRules& rules) {
    LargeVector<Token> tokens;
    std::deque<std::string> arena;
    if (const auto problem = tokenize(text, rules, tokens, arena))
        return std::string(problem->message) + " @ " + std::to_string(problem->line);
    std::string out;
    for (const Token& t : tokens) {
        if (!out.empty()) out += ' ';
        out += "ISPO"[static_cast<int>(t.kind)];
        out += ':';
        out += t.text;
    }
    return out;
}

// Each rule on one text, with the module scanner's rules (all on) and the script checker's (none).
TEST(JsTokens, TheRulesOfTheTwoReaders) {
    constexpr TokenRules strict{.strict = true, .spread = true, .default_before_regex = true};
    struct Case {
        std::string text, with_rules, without;
    };
    const Case cases[] = {
        {"'abc", "unterminated string @ 1", "S:abc"},
        {"'ab\\", "unterminated string @ 1", "S:ab\\"},
        {"'a\\rb'", "S:a\rb", "S:arb"},
        {"x /* open\n", "unterminated block comment @ 2", "I:x"},
        {"a = /x", "unterminated regular expression @ 1", "I:a P:= O:"},
        {"a = /x\\\ny\n", "unterminated regular expression @ 1", "unterminated regular expression @ 2"},
        {"`a${", "unterminated template literal @ 1", "O:"},
        {"f(...xs)", "I:f P:( P:... I:xs P:)", "I:f P:( P:. P:. P:. I:xs P:)"},
        {"default /x/g", "I:default O:", "I:default P:/ I:x P:/ I:g"},
        {"'a\nb'", "unterminated string @ 1", "unterminated string @ 1"},
        {"`a\n${b}c`", "O: I:b O:", "O: I:b O:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tokens_shown(c.text, strict), c.with_rules) << c.text;
        EXPECT_EQ(tokens_shown(c.text, {}), c.without) << c.text;
    }
}

}  // namespace
}  // namespace cv::spec::js
