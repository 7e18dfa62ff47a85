/*
 * Feeds configuration text to the parser and compares either the error message, position included,
 * or the resulting tree. Most cases go through one helper that turns success into "ok", so
 * accepted and refused inputs can sit in the same table. Syntax errors, the checks applied after
 * parsing, string unescaping and the nesting limit are covered in turn. The expected messages are
 * exact, so a change to the grammar, to the order of the expected items or to column counting
 * shows up here.
 */
#include "cv-lscl/parse.hpp"

#include <gtest/gtest.h>

namespace cv::lscl {
namespace {

// Only LsclParseError is turned into text; another exception leaves the helper and fails the test.
std::string error_of(std::string_view text, bool escapes = false) {
    try {
        parse_lscl(text, escapes);
        return "ok";
    } catch (const LsclParseError& e) {
        return e.what();
    }
}

TEST(LsclParse, ExpectedSets) {
    // An error lists what would have been accepted at the furthest position reached, in byte order
    // of the displayed items. In "5044codec => json" the number cannot run into a word, but
    // 5044codec also reads as a plugin name, so the parser gets as far as column 33 and misses a
    // "{" there. A lone "b" as a value fails the same way. With "/x { } }" the open regexp
    // swallows the rest, and the error falls at the end of the text, column 28.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"foo",
         "Expected one of \"#\", \"filter\", \"input\", \"output\", [ \\t\\r\\n], end of input at line 1, "
         "column 1"},
        {"input x", "Expected one of \"#\", \"{\", [ \\t\\r\\n] at line 1, column 7"},
        {"input { stdin { } ",
         "Expected one of \"#\", \"'\", \"if\", \"}\", '\"', [ \\t\\r\\n], [A-Za-z0-9_-] at line 1, column "
         "19"},
        {"filter {\n  if [a] = 1 { }\n}",
         "Expected one of \"!=\", \"!~\", \"#\", \"<\", \"<=\", \"==\", \"=~\", \">\", \">=\", \"and\", "
         "\"in\", "
         "\"nand\", \"not \", \"or\", \"xor\", \"{\", [ \\t\\r\\n] at line 2, column 10"},
        {"# a comment\r x", "Expected one of [\\n] at line 1, column 12"},
        {"input { tcp { port => 5044codec => json } }",
         "Expected one of \"#\", \"{\", [ \\t\\r\\n] at line 1, column 33"},
        {"filter { x { a => b } }", "Expected one of \"#\", \"{\", [ \\t\\r\\n] at line 1, column 21"},
        {"\u00e9\u00e9 x",
         "Expected one of \"#\", \"filter\", \"input\", \"output\", [ \\t\\r\\n], end of input at line 1, "
         "column 1"},
        {"input { \"\u00e9\" { a => \"b", "Expected one of '\"' at line 1, column 22"},
        {"filter { if [a] =~ /x { } }", "Expected one of '/' at line 1, column 28"},
        {"filter { if ![] { } }", "Expected one of [^\\]\\[,] at line 1, column 15"},
    };
    // Columns count characters: the unclosed string after "é" is reported at column 22, where
    // counting its two bytes would give 23.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(LsclParse, Tree) {
    // Covers both spellings "else if" and "elseif", both quote characters, hash keys with and
    // without quotes, a comment at each end, and sections written without blanks.
    const LsclConfig config = parse_lscl(
        "# head\ninput { beats { port => 5044 host => '0.0.0.0' } }\n"
        "filter {\n  if [type] == \"a\" { mutate { add_tag => [\"x\", 'y'] } }\n"
        "  else if [b] { drop { } }\n  elseif [c] in [1] { x1 {} } else { y1 { h => { \"k\" => 1 a1 => v1 } "
        "} }\n}\n"
        "filter{}\noutput { stdout { codec => rubydebug { metadata => true } } }\n# tail",
        false);
    // Two filter sections stay two entries in source order; the parser does not merge them.
    ASSERT_EQ(config.sections.size(), 4u);
    EXPECT_EQ(config.sections[1].kind, LsclSectionKind::Filter);
    EXPECT_EQ(config.sections[2].kind, LsclSectionKind::Filter);
    const LsclPlugin& beats = *config.sections[0].body.at(0).plugin;
    EXPECT_EQ(beats.name, "beats");
    ASSERT_EQ(beats.attributes.size(), 2u);
    EXPECT_EQ(beats.attributes[1].value.string.quote, '\'');
    EXPECT_EQ(beats.attributes[1].value.string.content, "0.0.0.0");
    const LsclBranch& branch = *config.sections[1].body.at(0).branch;
    ASSERT_EQ(branch.clauses.size(), 3u);
    // The condition is the source text without the blanks around it, quotes included.
    EXPECT_EQ(branch.clauses[0].condition, "[type] == \"a\"");
    EXPECT_EQ(branch.clauses[2].condition, "[c] in [1]");
    ASSERT_TRUE(branch.else_body.has_value());
    // A word followed by a block is a plugin value with its own attributes, whereas a word alone
    // would be a Bareword.
    EXPECT_EQ(config.sections[3].body.at(0).plugin->attributes.at(0).value.plugin->name, "rubydebug");
}

TEST(LsclParse, EmptyAndComments) {
    // The last comment may end with the text instead of a line feed, and a text without sections
    // is valid.
    for (std::string text : {"", "  \n", "# only", "# a\n# b\r\n", "input { }\n# last"})
        EXPECT_EQ(error_of(text), "ok") << text;
    // An escaped quote does not close the string even with escapes off; the flag affects the
    // value, not where the string ends.
    EXPECT_EQ(error_of("input { x { a => \"b\\\"c\" } }"), "ok");
    EXPECT_EQ(error_of("input { x { a => 1 # c\n b => 2 } }"), "ok");
    EXPECT_NE(error_of("input { x { a => 1# c\nb => 2 } }"), "ok");  // a comment alone does not separate
    EXPECT_NE(error_of("input { x { a => b } }"), "ok");             // one-letter bareword
    EXPECT_EQ(error_of("filter { if [a] not in [b] { } }"), "ok");
    // "not in" is matched with exactly one space after "not", so a tab there is refused although
    // blanks are free elsewhere.
    EXPECT_NE(error_of("filter { if [a] not\tin [b] { } }"), "ok");
    EXPECT_EQ(error_of("filter { if[a] == 1 { } }"), "ok");
    EXPECT_EQ(error_of("input{ x{ h => { \"a\" => 1 \"b\" => 2 } } }"), "ok");
    EXPECT_EQ(error_of("output { x { c => 'a\nb' } }"), "ok");
}

TEST(LsclChecks, Errors) {
    // Ids count across sections and branches, and the error points at the second plugin. A plugin
    // with two id attributes, or with an array as id, does not take part. Codecs are checked for
    // inputs and outputs only: repeating the word json is accepted, but two blocks "j { }" clash
    // even with the same text. Hash keys compare with their quotes, so a1 and "a1" differ. An
    // integer with a leading zero may hold only octal digits, hence 007 passes and 08 fails, while
    // 08.5 is a decimal.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"input { a { id => x1 } }\nfilter { if [a] { b { id => \"x1\" } } }",
         "Config has duplicate Ids: x1 at line 2, column 19"},
        {"input { a { id => x1 id => x1 } b { id => x1 } }", "ok"},
        {"input { a { id => [x1] } b { id => [x1] } }", "ok"},
        {"input { a { id => 'a\\'' } b { id => \"a'\" } }", "ok"},
        {"input { \"a b\" { } }", "Couldn't find any plugin named \"a b\" at line 1, column 9"},
        {"filter { 'q' { } }", "Couldn't find any plugin named 'q' at line 1, column 10"},
        {"input { a { codec => json codec => json } }", "ok"},
        {"input { a { codec => json codec => plain } }",
         "Multiple codec blocks found for the input plugin a at line 1, column 27"},
        {"output { a { codec => j { } codec => j { } } }",
         "Multiple codec blocks found for the output plugin a at line 1, column 29"},
        {"filter { a { codec => json codec => plain } }", "ok"},
        {"filter { a { h => { a1 => 1 \"a1\" => 2 } } }", "ok"},
        {"filter { a { h => { \"a1\" => 1 \"a1\" => 2 } } }",
         "Duplicate keys found in your configuration: [\"a1\"] at line 1, column 14"},
        {"filter { a { n => [0, -0, 007, 1.5, 08.5] } }", "ok"},
        {"filter { a { n => 08 } }", "invalid number 08 at line 1, column 14"},
        {"filter { a { n => -09 } }", "invalid number -09 at line 1, column 14"},
        {"filter { a { n => 1. } }", "invalid number 1. at line 1, column 14"},
        {"filter { a { h => { 08 => 1 } } }", "invalid number 08 at line 1, column 14"},
        {"filter { if [a] == 09 { } }", "invalid number 09 at line 1, column 20"},
        {"filter { if [a] and [b] or [c] { } }", "ok"},
        {"filter { if [a] and [b] xor [c] { } }",
         "Unexpected operator xor: xor and nand cannot be combined with another boolean operator without "
         "parentheses at line 1, column 13"},
        {"filter { if ([a] and [b]) xor [c] { } }", "ok"},
        {"filter { if [a] xor [b] { } }", "ok"},
        {"filter { if [x] and ([a] nand [b] nand [c]) { } }",
         "Unexpected operator nand: xor and nand cannot be combined with another boolean operator without "
         "parentheses at line 1, column 22"},
        {"filter { if \"s\" =~ /x/ { } }", "ok"},
        {"filter { if /r/ =~ /x/ { } }", "Expected a selector, not a regexp at line 1, column 13"},
        {"filter { if [1] =~ /x/ { } }", "ok"},
        {"filter { if [1, 2] =~ /x/ { } }", "Expected a selector, not an array at line 1, column 13"},
        {"filter { if md5([a]) =~ /x/ { } }", "Expected a selector, not a method call at line 1, column 13"},
    };
    // The operator rule applies to each parenthesised level separately: "([a] and [b]) xor [c]"
    // passes, while "[a] nand [b] nand [c]" fails even though the operator is the same, at the
    // start of the inner condition. On the left of =~, [1] reads as a selector, but the comma in
    // [1, 2] makes it an array.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
    // The same text is "ok" in the table above: the two ids become equal only once \' is unescaped
    // to a plain quote.
    EXPECT_EQ(error_of("input { a { id => 'a\\'' } b { id => \"a'\" } }", true),
              "Config has duplicate Ids: a' at line 1, column 27");
}

TEST(LsclParse, Unescape) {
    // An unknown escape keeps its backslash, and so does one at the very end with nothing after
    // it.
    EXPECT_EQ(unescape_lscl_string("a\\nb\\q\\", true), "a\nb\\q\\");
    // The length 6 is needed because the expected value ends in a NUL byte, which the constructor
    // without a length would take as the terminator.
    EXPECT_EQ(unescape_lscl_string("\\\\\\\"\\'\\r\\t\\0", true), std::string("\\\"'\r\t\0", 6));
    EXPECT_EQ(unescape_lscl_string("a\\nb", false), "a\\nb");
}

TEST(LsclParse, DepthLimit) {
    const auto deep = [](std::string prefix, std::string open, std::size_t n, std::string suffix) {
        std::string s = prefix;
        for (std::size_t i = 0; i < n; ++i) s += open;
        return s + suffix;
    };
    // The braces of filter and a already use two levels, so 254 brackets reach exactly 256. One
    // more is refused at its own position: 18 characters of prefix plus 255 brackets gives column
    // 273.
    EXPECT_EQ(error_of(deep("filter { a { b => ", "[", 254, "1") + std::string(254, ']') + " } }"), "ok");
    EXPECT_EQ(error_of(deep("filter { a { b => ", "[", 255, "1")),
              "nesting deeper than 256 levels at line 1, column 273");
    // Each row repeats a different nesting construct, since the limit has to hold on each
    // recursive path of the parser; a path without it could exhaust the stack at 100000 levels.
    const std::string kinds[][3] = {{"filter { a { b => ", "[", ""},
                                    {"filter { a { b => ", "{ k1 => ", ""},
                                    {"filter { a { b => ", "c { d => ", ""},
                                    {"filter { if ", "(", ""},
                                    {"filter { if ", "!(", ""},
                                    {"filter { if ", "md(", ""},
                                    {"filter { ", "if [a] { ", ""},
                                    {"", "filter { ", ""}};
    for (const auto& k : kinds) {
        const std::string got = error_of(deep(k[0], k[1], 100000, k[2]));
        // Either message will do, because not every row really nests: in "filter { filter { filter
        // {" the second filter is read as a plugin name and the third as an attribute without
        // "=>", so the syntax error comes long before the limit.
        EXPECT_TRUE(got.starts_with("nesting deeper than 256 levels") || got.starts_with("Expected one of"))
            << k[1] << ": " << got.substr(0, 100);
    }
}

}  // namespace
}  // namespace cv::lscl
