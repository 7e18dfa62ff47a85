/*
 * Pins the text form of key paths: segments joined by dots, with quotes around those that are not
 * plain. split_key_path reads the form and join_key_path writes it, and splitting what was joined
 * must give back the same segments. The reverse need not hold for hand-written text, since a"b is
 * read without quotes but joined with them. Malformed text throws a cv::Error whose message is
 * compared in full.
 */
#include "cv-core/key_path.hpp"

#include <gtest/gtest.h>

#include "cv-core/error.hpp"

namespace {

using cv::core::join_key_path;
using cv::core::split_key_path;
using Segments = std::vector<std::string>;

TEST(KeyPath, SplitsBareAndQuotedSegments) {
    struct Case {
        std::string text;
        Segments want;
    };
    // Quotes and backslashes have a meaning only in a segment that begins with a quote; in a"b or
    // a\b they are ordinary characters. Within quotes a backslash stands for the next character
    // itself, so \n gives the letter n and not a line break. An empty segment is possible only as
    // a pair of quotes.
    const Case cases[] = {
        {"a.b", {"a", "b"}},
        {"\"a.b\".c", {"a.b", "c"}},
        {"\"\"", {""}},
        {"a\"b", {"a\"b"}},
        {"a b", {"a b"}},
        {"a\\b", {"a\\b"}},
        {"\"x\\\"y\\\\z\\n\"", {"x\"y\\zn"}},
        {"inputs.\"cpu.0\".\"\"", {"inputs", "cpu.0", ""}},
        {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_key_path(c.text), c.want) << c.text;
    }
}

TEST(KeyPath, RefusesMalformedPaths) {
    struct Case {
        std::string text, message;
    };
    // A closing quote must be followed by a dot or the end. The message names the whole character
    // found there, so é appears with both of its bytes, and it shows the path with its own quotes
    // escaped.
    const Case cases[] = {
        {"", "empty segment in \"\""},
        {"a..b", "empty segment in \"a..b\""},
        {".a", "empty segment in \".a\""},
        {"a.", "empty segment in \"a.\""},
        {"\"a\"b", "unexpected 'b' after quoted segment in \"\\\"a\\\"b\""},
        {"\"a\"\xC3\xA9", "unexpected '\xC3\xA9' after quoted segment in \"\\\"a\\\"\xC3\xA9\""},
        {"\"ab\\", "dangling escape"},
        {"\"ab", "unterminated quote in \"\\\"ab\""},
    };
    for (const auto& c : cases) {
        try {
            split_key_path(c.text);
            // Records the failure without leaving the loop, so the remaining paths are still
            // tried.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const cv::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

TEST(KeyPath, JoinsAndSplitsBack) {
    EXPECT_EQ(join_key_path({"a.b", "c"}), "\"a.b\".c");
    EXPECT_EQ(join_key_path({"x-1", "y_2"}), "x-1.y_2");
    EXPECT_EQ(join_key_path({"a b", ""}), "\"a b\".\"\"");
    // The last pair needs escapes, not just quotes: q"uote and back\slash must each get a
    // backslash before the special character, or the split would end early or drop it.
    for (const Segments& segs : {Segments{"a.b", "c"}, Segments{"x-1", "y_2"}, Segments{"a b", ""},
                                 Segments{"q\"uote", "back\\slash"}}) {
        EXPECT_EQ(split_key_path(join_key_path(segs)), segs);
    }
    // Control characters stay as they are between the quotes: an escape would read back as its
    // letter ("a\tb" as atb).
    EXPECT_EQ(join_key_path({"a\tb"}), "\"a\tb\"");
    EXPECT_EQ(join_key_path({"\b\t"}), "\"\b\t\"");
}

// Every path of one to three segments built from characters that need quoting (controls, quotes,
// backslashes, dots, blanks, combining marks, non-ASCII) splits back into the same segments, and
// its written form is a fixed point.
TEST(KeyPath, GeneratedSegmentsRoundTrip) {
    // Each ordered pair of the 15 pieces makes a segment, 225 in all, so every special character
    // occurs first, last, doubled and beside each other one. Pieces such as \n spelled as two
    // characters look like escapes already and would be lost if their backslash were not escaped
    // again.
    const std::vector<std::string> pieces = {"",     "a",    "\t",       "\n",       "\x01",
                                             "\x7f", "\"",   "\\",       ".",        " ",
                                             "\\n",  "\\\"", "\xC3\xA9", "\xCC\x81", "\xE2\x80\xA8"};
    std::vector<std::string> segments;
    for (const std::string& a : pieces)
        for (const std::string& b : pieces) segments.push_back(a + b);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // The multipliers 7 and 13 share no factor with 225, so the computed index visits each
        // segment once and the neighbours vary without trying all pairs. For i = 100 the second
        // segment is 703 % 225 = 28.
        const Segments paths[] = {{segments[i]},
                                  {segments[i], segments[(i * 7 + 3) % segments.size()]},
                                  {"x", segments[(i * 13 + 5) % segments.size()], segments[i]}};
        for (const Segments& path : paths) {
            const std::string written = join_key_path(path);
            // ASSERT stops at the first path that does not come back, which keeps one fault from
            // printing hundreds of failures.
            ASSERT_EQ(split_key_path(written), path) << written;
            EXPECT_EQ(join_key_path(split_key_path(written)), written);
        }
    }
}

}  // namespace
