#include "cv-alloy-syntax/parse.hpp"

#include <gtest/gtest.h>

namespace cv::alloy {
namespace {

using K = AlloyTokenKind;
using VK = AlloyValue::Kind;

// "line:column: message" of the error the text gives, or "ok".
std::string lex_error(std::string_view text) {
    try {
        lex_alloy(text);
        return "ok";
    } catch (const AlloySyntaxError& e) {
        return e.what();
    }
}

std::string parse_error(std::string_view text) {
    try {
        parse_alloy(text);
        return "ok";
    } catch (const AlloySyntaxError& e) {
        return e.what();
    }
}

std::string token_string(const AlloyLexed& lexed) {
    std::string out;
    for (const AlloyToken& t : lexed.tokens) {
        static const char* names[] = {"I", "S", "N", "P", "E"};
        out += names[static_cast<int>(t.kind)];
        if (t.kind != K::Eof) out += "(" + t.text + ")";
        if (t.newline_before) out += "^";
        out += " ";
    }
    return out;
}

TEST(AlloyLexer, Tokens) {
    const struct {
        std::string text;
        std::string tokens;
    } cases[] = {
        {"", "E^ "},
        {"a=1", "I(a)^ P(=) N(1) E^ "},
        {"a\nb", "I(a)^ I(b)^ E^ "},
        {"a /* x\n */ b", "I(a)^ I(b)^ E^ "},
        {"a /* x */ b", "I(a)^ I(b) E^ "},
        {"1.2.3", "N(1.2)^ N(.3) E^ "},
        {"a.0", "I(a)^ N(.0) E^ "},
        {"0x10 1_000", "N(0)^ I(x10) N(1) I(_000) E^ "},
        {"1. 1.e5 .5 1.5e3 2E-2", "N(1.)^ N(1.e5) N(.5) N(1.5e3) N(2E-2) E^ "},
        {"a<=b", "I(a)^ P(<=) I(b) E^ "},
        {"a=>b", "I(a)^ P(=) P(>) I(b) E^ "},
        {"a!==b", "I(a)^ P(!=) P(=) I(b) E^ "},
        {"\u00e9 = 1", "I(\u00e9)^ P(=) N(1) E^ "},
        {"a\u00b2", "I(a\u00b2)^ E^ "},
        {"x = \"\\x41\\101\\u00e9\\U0001F600\"", "I(x)^ P(=) S(AA\u00e9\U0001F600) E^ "},
        {"`a\r\nb`", "S(a\nb)^ E^ "},
        {"`a\nb` c", "S(a\nb)^ I(c) E^ "},
        {"\"a\rb\"", "S(a\rb)^ E^ "},
        {"a && b || c % d ^ e", "I(a)^ P(&&) I(b) P(||) I(c) P(%) I(d) P(^) I(e) E^ "},
    };
    for (const auto& c : cases) EXPECT_EQ(token_string(lex_alloy(c.text)), c.tokens) << c.text;
}

TEST(AlloyLexer, SpansAndComments) {
    const AlloyLexed a = lex_alloy("// c\nx = \"ab\"  ");
    ASSERT_EQ(a.tokens.size(), 4u);
    EXPECT_EQ(a.tokens[2].start, 9u);
    EXPECT_EQ(a.tokens[2].end, 13u);
    EXPECT_EQ(a.tokens[3].start, 15u);

    const struct {
        std::string text;
        std::vector<std::string> comments;
    } cases[] = {
        {"// hello  \r\n", {"hello"}},
        {"//hello", {"hello"}},
        {"//   two", {"  two"}},
        {"//", {""}},
        {"// ", {""}},
        {"a // one\n/* // no */ // two", {"one", "two"}},
    };
    for (const auto& c : cases) {
        const AlloyLexed lexed = lex_alloy(c.text);
        std::vector<std::string> got;
        for (const AlloyComment& cm : lexed.comments) got.push_back(cm.text);
        EXPECT_EQ(got, c.comments) << c.text;
    }
    EXPECT_EQ(lex_alloy("// c\n").comments[0].offset, 0u);
    EXPECT_EQ(lex_alloy("  // c").tokens.back().start, 6u);
}

TEST(AlloyLexer, Errors) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"a /* b", "1:3: comment not terminated"},
        {"/*/", "1:1: comment not terminated"},
        {"#x", "1:1: illegal character '#'"},
        {"a & b", "1:3: illegal character '&'"},
        {std::string("a = \0", 5), "1:5: illegal character '\\0'"},
        {"\u00b2 = 1", "1:1: illegal character '\u00b2'"},
        {"\ufeffa = 1", "1:1: illegal character '\\u{feff}'"},
        {"a = \u00a0", "1:5: illegal character '\\u{a0}'"},
        {"a = \x01", "1:5: illegal character '\\u{1}'"},
        {"\tx = @", "1:6: illegal character '@'"},
        {"\u00e9\u00e9 = @", "1:6: illegal character '@'"},
        {"a\r\nb @", "2:3: illegal character '@'"},
        {"a = 1e", "1:5: exponent has no digits"},
        {"a = 1e+", "1:5: exponent has no digits"},
        {"1else", "1:1: exponent has no digits"},
        {"x = \"abc", "1:5: string literal not terminated"},
        {"x = \"abc\nd\"", "1:5: string literal not terminated"},
        {"x = \"ab\\", "1:5: string literal not terminated"},
        {"x = \"\\q\"", "1:6: unknown escape sequence"},
        {"x = \"\\'\"", "1:6: unknown escape sequence"},
        {"x = \"\\8\"", "1:6: unknown escape sequence"},
        {"x = \"\\\n\"", "1:6: unknown escape sequence"},
        {"x = \"\\x4\"", "1:6: illegal character in escape sequence"},
        {"x = \"\\u12", "1:6: illegal character in escape sequence"},
        {"x = \"\\12x\"", "1:6: illegal character in escape sequence"},
        {"x = \"\\xff\"", "1:6: byte escapes above 0x7f are not supported"},
        {"x = \"\\x80\"", "1:6: byte escapes above 0x7f are not supported"},
        {"x = \"\\200\"", "1:6: byte escapes above 0x7f are not supported"},
        {"x = \"\\777\"", "1:6: byte escapes above 0x7f are not supported"},
        {"x = \"\\ud800\"", "1:6: escape sequence is invalid Unicode code point"},
        {"x = \"\\U00110000\"", "1:6: escape sequence is invalid Unicode code point"},
        {"x = `abc", "1:5: raw string literal not terminated"},
    };
    for (const auto& c : cases) EXPECT_EQ(lex_error(c.text), c.error) << c.text;
}

AlloyValue attr_value(std::string_view text) {
    const AlloyDocument doc = parse_alloy(text);
    EXPECT_EQ(doc.body.size(), 1u);
    return doc.body.at(0).value;
}

AlloyValue num(std::string t) {
    return {.kind = VK::Number, .text = std::move(t)};
}
AlloyValue str(std::string t) {
    return {.kind = VK::String, .text = std::move(t)};
}
AlloyValue ref(AlloyPath p) {
    return {.kind = VK::Ref, .path = std::move(p)};
}
AlloyValue raw(std::string t, std::vector<AlloyPath> refs) {
    return {.kind = VK::Raw, .text = std::move(t), .refs = std::move(refs)};
}

TEST(AlloyParser, Values) {
    const struct {
        std::string text;
        AlloyValue value;
    } cases[] = {
        {"a = 1", num("1")},
        {"a = -1", num("-1")},
        {"a = - 1", num("-1")},
        {"a = - -1", raw("- -1", {})},
        {"a = -(1)", raw("-(1)", {})},
        {"a = 1 + 2", raw("1 + 2", {})},
        {"a = x.y + 1", raw("x.y + 1", {{"x", "y"}})},
        {"a = b.c.d", ref({"b", "c", "d"})},
        {"a = null", {.kind = VK::Null}},
        {"a = true", {.kind = VK::Bool, .boolean = true}},
        {"a = false", {.kind = VK::Bool}},
        {"a = [b.c, 1]", {.kind = VK::Array, .items = {ref({"b", "c"}), num("1")}}},
        {"a = [b.c, f(x.y)]", raw("[b.c, f(x.y)]", {{"b", "c"}, {"x", "y"}})},
        {"a = env(\"HOME\")", raw("env(\"HOME\")", {})},
        {"a = x[0]", raw("x[0]", {{"x"}})},
        {"a = f(x).y", raw("f(x).y", {{"x"}})},
        {"a = { b = 1, \"c d\" = \"x\", }",
         {.kind = VK::Object, .entries = {{"b", num("1")}, {"c d", str("x")}}}},
        {"a = { b = 1, b = 2 }", {.kind = VK::Object, .entries = {{"b", num("1")}, {"b", num("2")}}}},
        {"a = 1\n + 2", raw("1\n + 2", {})},
        {"a = f\n(1)", raw("f\n(1)", {})},
        {"a = 2 ^ 3 ^ x", raw("2 ^ 3 ^ x", {{"x"}})},
        {"a = !b", raw("!b", {{"b"}})},
        // Escaped strings one after another, as keys and values; references of containers that stop
        // being literals after literal items, in source order.
        {"a = { \"k\\t\" = \"v\\n\", \"x\" = `r\r\n`, y = [\"\\x41\", \"\\101\"] }",
         {.kind = VK::Object,
          .entries = {{"k\t", str("v\n")},
                      {"x", str("r\n")},
                      {"y", {.kind = VK::Array, .items = {str("A"), str("A")}}}}}},
        {"a = [b.c, {d = e.f}, g(h.i), j.k]",
         raw("[b.c, {d = e.f}, g(h.i), j.k]", {{"b", "c"}, {"e", "f"}, {"h", "i"}, {"j", "k"}})},
        {"a = { x = b.c, y = f(d.e), z = [g.h] }",
         raw("{ x = b.c, y = f(d.e), z = [g.h] }", {{"b", "c"}, {"d", "e"}, {"g", "h"}})},
        {"a = [1, [2], {}]",
         {.kind = VK::Array,
          .items = {num("1"), {.kind = VK::Array, .items = {num("2")}}, {.kind = VK::Object}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(attr_value(c.text), c.value) << c.text;
}

TEST(AlloyParser, BlocksAndComments) {
    const AlloyDocument doc = parse_alloy(
        "// one\n// two\nprometheus.scrape \"default\" {\n  targets = []\n  // lost\n  a = 1\n  inner { }\n"
        "  // tail\n}\n// before b\nb { x = 1 }\nc = 2\n// end\n");
    EXPECT_EQ(doc.comments, (std::vector<std::string>{"one", "two"}));
    ASSERT_EQ(doc.body.size(), 3u);
    const AlloyStatement& s = doc.body[0];
    EXPECT_TRUE(s.is_block());
    EXPECT_EQ(s.block_name, (std::vector<std::string>{"prometheus", "scrape"}));
    EXPECT_EQ(s.label, "default");
    EXPECT_TRUE(s.comments.empty());
    ASSERT_EQ(s.body.size(), 3u);
    EXPECT_TRUE(s.body[2].comments.empty());  // "lost" stood before an attribute
    EXPECT_EQ(doc.body[1].comments, (std::vector<std::string>{"tail", "before b"}));
    EXPECT_EQ(doc.body[1].body.at(0).name, "x");
    EXPECT_EQ(doc.body[2].name, "c");

    EXPECT_EQ(parse_alloy("x \"\\u00e9\" {\n y = \"\\t\"\n}").body.at(0).label, "\u00e9");
    EXPECT_TRUE(parse_alloy("").body.empty());
    EXPECT_EQ(parse_alloy("// a\n/* b */ // c").comments, (std::vector<std::string>{"a", "c"}));
}

TEST(AlloyParser, Errors) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"a = 1 b = 2", "1:7: expected a newline between statements"},
        {"x { }  y = 1", "1:8: expected a newline between statements"},
        {"a.b = 1", "1:1: attribute names cannot contain dots"},
        {"x \"my-label\" { }", "1:3: expected block label to be a valid identifier, but got \"my-label\""},
        {"x \"\" { }", "1:3: expected block label to be a valid identifier, but got \"\""},
        {"x y { }", "1:3: expected {, got \"y\""},
        {"x 1 { }", "1:3: expected {, got 1"},
        {"x \"ok\" = 1", "1:8: expected {, got \"=\""},
        {"x {\n a = 1\n", "3:1: expected }, got end of file"},
        {"}", "1:1: expected an attribute or a block, got \"}\""},
        {"\"s\" = 1", "1:1: expected an attribute or a block, got a string"},
        {"a = ", "1:5: expected an expression, got end of file"},
        {"a = { 1 = 2 }", "1:7: expected an object key, got 1"},
        {"a = { b 1 }", "1:9: expected =, got 1"},
        {"a = { b = 1 c = 2 }", "1:13: expected ,, got \"c\""},
        {"a = f(1 2)", "1:9: expected ,, got 2"},
        {"a = {", "1:6: expected an object key, got end of file"},
        {"a = x.1", "1:6: expected an attribute or a block, got .1"},
        {"a = x.\"s\"", "1:7: expected an identifier, got a string"},
        {"a = [1", "1:7: expected ,, got end of file"},
        // A fault of the lexer anywhere comes before one of the parser.
        {"a = = 1\nb = \"open", "2:5: string literal not terminated"},
        {"x y { }\n\n`", "3:1: raw string literal not terminated"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(AlloyParser, DepthLimit) {
    const auto nested = [](std::string open, std::string close, std::size_t n, std::string mid = "1") {
        std::string s = "a = ";
        for (std::size_t i = 0; i < n; ++i) s += open;
        s += mid;
        for (std::size_t i = 0; i < n; ++i) s += close;
        return s;
    };
    // 256 levels pass, 257 fail at the opening token of the 257th.
    EXPECT_EQ(parse_error(nested("[", "]", 256)), "ok");
    EXPECT_EQ(parse_error(nested("[", "]", 257)), "1:261: nesting deeper than 256 levels");
    EXPECT_EQ(parse_error(nested("(", ")", 257)), "1:261: nesting deeper than 256 levels");
    const struct {
        std::string open, close, mid;
    } kinds[] = {{"[", "]", "1"},  {"{a=", "}", "1"}, {"(", ")", "1"}, {"-", "", "x"},   {"!", "", "x"},
                 {"f(", ")", "1"}, {"x[", "]", "1"},  {"2^", "", "1"}, {"[(", ")]", "1"}};
    for (const auto& k : kinds) {
        const std::string got = parse_error(nested(k.open, k.close, 100000, k.mid));
        EXPECT_TRUE(got.ends_with("nesting deeper than 256 levels")) << k.open << ": " << got;
    }
    std::string blocks;
    for (int i = 0; i < 100000; ++i) blocks += "b {\n";
    EXPECT_EQ(parse_error(blocks), "257:3: nesting deeper than 256 levels");
}

TEST(AlloyParser, ImportStatements) {
    const AlloyDocument with = parse_alloy(
        "a.b \"top\" { }\ndeclare \"corvalith\" {\n x.y \"in\" { }\n z { }\n k = 1\n}\ndeclare \"other\" { "
        "}\n");
    const auto picked = import_statements(with);
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0]->label, "in");
    const AlloyDocument without = parse_alloy("a.b \"one\" { }\nc { }\nd = 1\ndeclare \"other\" { }\n");
    const auto top = import_statements(without);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0]->label, "one");
    EXPECT_EQ(top[1]->label, "other");

    EXPECT_TRUE(is_valid_identifier("_a1\u00e9\u00b2"));
    EXPECT_FALSE(is_valid_identifier("1a"));
    EXPECT_FALSE(is_valid_identifier("a-b"));
    EXPECT_FALSE(is_valid_identifier(""));
}

}  // namespace
}  // namespace cv::alloy
