/*
 * Pins the glob language in two stages: compile_glob turns a pattern into tokens or throws a
 * cv::Error, and glob_match runs those tokens over a text. A match must cover the whole text, and
 * one question mark or class takes one character, not one byte. Case folding is chosen at match
 * time, so one compiled pattern serves both ways. The last test guards the running time of
 * patterns with many stars.
 */
#include "cv-core/glob.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cv-core/error.hpp"

namespace cv::core {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

struct MatchCase {
    std::string pattern;
    std::string text;
    // Passed on to glob_match; the pattern is compiled the same way whether it is set or not.
    bool fold;
    bool expected;
};

TEST(GlobMatch, TableOfCases) {
    // A bracket right after "[" or "[!" is a member, so "[]a]" holds ']' and 'a'. A dash is a
    // member at either end or when escaped: "[a\-z]" holds 'a', '-' and 'z', not the letters
    // between. Only '!' negates; '^' is an ordinary member. In "a*?b" the question mark still
    // needs a character of its own, so "ab" fails even with the star empty.
    const MatchCase cases[] = {
        {"", "", false, true},
        {"", "a", false, false},
        {"*", "", false, true},
        {"*", "anything at all", false, true},
        {"***", "", false, true},
        {"a*b", "ab", false, true},
        {"a*b", "axxb", false, true},
        {"a*b", "a/b/b", false, true},
        {"a*b", "abc", false, false},
        {"a*b", "a", false, false},
        {"a*a", "a", false, false},
        {"?", "\xC3\xA9", false, true},  // é is one character of two bytes
        {"?", "", false, false},
        {"??", "\xC3\xA9", false, false},
        {"[]a]", "]", false, true},
        {"[]a]", "a", false, true},
        {"[]a]", "b", false, false},
        {"[!]a]", "]", false, false},
        {"[!]a]", "a", false, false},
        {"[!]a]", "b", false, true},
        {"[a-]", "-", false, true},
        {"[-a]", "-", false, true},
        {"[^a]", "^", false, true},
        {"[^a]", "b", false, false},
        {"[a-a]", "a", false, true},
        {"[\\]]", "]", false, true},
        {"[a\\-z]", "-", false, true},
        {"[a\\-z]", "b", false, false},
        {"\\*", "*", false, true},
        {"\\*", "x", false, false},
        {"\\\\", "\\", false, true},
        {"{a,b}", "{a,b}", false, true},
        {"!x", "!x", false, true},
        {"*.txt", ".hidden.txt", false, true},
        {"web-*", "web-01", false, true},
        {"web-*", "Web-01", false, false},
        // Case folding: ASCII only, literals and ranges alike.
        {"HOST-*", "host-01", true, true},
        {"[a-c]", "B", true, true},
        {"[!a-c]", "B", true, false},
        {"\xC3\x89", "\xC3\xA9", true, false},  // É does not fold to é
        {"HOST-*", "host-01", false, false},
        // Backtracking to the most recent star only, still finds late matches.
        {"*a*b*c", "xxaxxbxxbxxc", false, true},
        {"*ab", "aab", false, true},
        {"a*?b", "ab", false, false},
        {"a*?b", "axb", false, true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE("pattern " + c.pattern + " text " + c.text);
        EXPECT_EQ(glob_match(compile_glob(c.pattern), c.text, c.fold), c.expected);
    }
}

TEST(GlobCompile, RunsOfStarsAreOneToken) {
    EXPECT_EQ(compile_glob("a**b").tokens, compile_glob("a*b").tokens);
    // The three tokens are 'a', one star and 'b'; the pattern text below still keeps both stars as
    // written.
    EXPECT_EQ(compile_glob("a**b").tokens.size(), 3u);
    EXPECT_EQ(compile_glob("a**b").pattern, "a**b");
}

TEST(GlobCompile, ClassesKeepRangesInOrder) {
    const GlobPattern p = compile_glob("[!a-cx\\]-]");
    ASSERT_EQ(p.tokens.size(), 1u);
    const GlobToken& t = p.tokens.front();
    EXPECT_EQ(t.kind, GlobToken::Kind::Class);
    EXPECT_TRUE(t.negated);
    // A single member is stored as a range whose ends are equal, so matching needs one kind of
    // test. The escaped bracket does not close the class, and the dash before the real closing
    // bracket is a member.
    const std::vector<GlobRange> want = {{U'a', U'c'}, {U'x', U'x'}, {U']', U']'}, {U'-', U'-'}};
    EXPECT_EQ(t.ranges, want);
}

TEST(GlobCompile, Errors) {
    // "[]" and "[!]" are unterminated because their bracket counts as the first member, which
    // leaves nothing to close the class. A backslash at the very end is reported as such even
    // inside an open class.
    const std::pair<std::string, std::string> cases[] = {
        {"abc\\", "trailing backslash"}, {"[a\\", "trailing backslash"},
        {"[a-\\", "trailing backslash"}, {"[abc", "unterminated ["},
        {"[", "unterminated ["},         {"[]", "unterminated ["},
        {"[!]", "unterminated ["},       {"[a-", "unterminated ["},
        {"[z-a]", "reversed range z-a"}, {"[\xC3\xA9-a]", "reversed range \xC3\xA9-a"},
    };
    for (const auto& [pattern, message] : cases) {
        SCOPED_TRACE(pattern);
        EXPECT_THAT([&pattern = pattern] { compile_glob(pattern); },
                    ThrowsMessage<cv::Error>(StrEq(message)));
    }
}

TEST(GlobMatch, LongTextWithManyStarsStaysLinear) {
    // A pattern that would be exponential for naive backtracking.
    const GlobPattern p = compile_glob("*a*a*a*a*a*a*a*a*b");
    // Without a 'b' the match can fail only after the last star has been tried across the text.
    // Once a 'b' is added, the eight letters take the first eight characters and the last star
    // takes the other 19992.
    const std::string text(20000, 'a');
    EXPECT_FALSE(glob_match(p, text));
    EXPECT_TRUE(glob_match(p, text + "b"));
}

}  // namespace
}  // namespace cv::core
