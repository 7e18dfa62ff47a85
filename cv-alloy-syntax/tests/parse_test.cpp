/*
 * Checks the reader by turning what it makes of short texts into strings and comparing them with
 * tables of expected strings. `read` renders a whole document or its error, `attr_value` the value
 * of a single attribute, `parse_error` the error alone, and the first two share `describe` for
 * values. The tests go from tokens, comments and lexer faults up to values, blocks, ownership of
 * the tree, the depth limit and the choice of statements to import. Trees are views into storage
 * their document owns, so a helper has to build its string while that document still lives.
 */
#include "cv-alloy-syntax/parse.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace cv::alloy {
namespace {

using VK = AlloyValue::Kind;

// "line:column: message" of the error the text gives, or "ok".
std::string parse_error(std::string_view text) {
    // The tree is thrown away, as only success or the error text matters here. An exception of
    // another type is not caught and so fails the test in GoogleTest.
    try {
        parse_alloy(text);
        return "ok";
    } catch (const AlloySyntaxError& e) {
        return e.what();
    }
}

// A value in a short text form: Number(1), String(x), Ref(b.c), Raw(text; refs b.c, x), [items],
// {key: value, ...}, null, true, false.
std::string describe(const AlloyValue& v) {
    // The dot goes before a part once something has been written, so b, c gives "b.c" and a single
    // part gets no dot.
    const auto path = [](AlloyPath p) {
        std::string out;
        for (const std::string_view part : p) out += (out.empty() ? "" : ".") + std::string(part);
        return out;
    };
    std::string out;
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (v.kind()) {
        case VK::Null:
            return "null";
        case VK::Bool:
            return v.boolean() ? "true" : "false";
        case VK::Number:
            return "Number(" + std::string(v.text()) + ")";
        case VK::String:
            return "String(" + std::string(v.text()) + ")";
        case VK::Ref:
            return "Ref(" + path(v.path()) + ")";
        case VK::Raw:
            // Each reference brings its own leading blank, so a Raw value without references ends
            // in "refs)", as in "Raw(- -1; refs)".
            out = "Raw(" + std::string(v.text()) + "; refs";
            for (const AlloyPath p : v.refs()) out += " " + path(p);
            return out + ")";
        case VK::Array:
            for (const AlloyValue& item : v.items()) out += (out.empty() ? "" : ", ") + describe(item);
            return "[" + out + "]";
        case VK::Object:
            // Entries are written one by one and not gathered in a map, so a repeated key shows
            // twice and in source order.
            for (const AlloyEntry& e : v.entries())
                out += (out.empty() ? "" : ", ") + std::string(e.key) + ": " + describe(e.value);
            return "{" + out + "}";
    }
    // Every enumerator returns above; this line only gives the function a result on the path the
    // compiler still sees.
    return "?";
}

// The text must hold exactly one attribute. A block would come out as "null", because value()
// hands back a default value for blocks.
std::string attr_value(std::string_view text) {
    // The document needs a name here: the value read below points into its storage until
    // `describe` has copied the text out.
    const AlloyDocument doc = parse_alloy(text);
    EXPECT_EQ(doc.body().size(), 1u);
    return describe(doc.body()[0].value());
}

// Copies the views into strings, so the result can be compared with a plain list and does not
// depend on the document. The braces pick the vector's iterator-range constructor, which makes
// each string explicitly; string_view does not convert to string by itself.
std::vector<std::string> texts(std::span<const std::string_view> views) {
    return {views.begin(), views.end()};
}

// What a text reads as: its statements ("name = value" in the short form of `describe`, blocks as
// "name label { ... }") joined by "; ", or "line:column: message".
std::string read(std::string_view text) {
    // A std::function, because the lambda calls itself for nested bodies and a lambda held by
    // `auto` cannot be named inside its own initializer.
    const std::function<std::string(std::span<const AlloyStatement>)> body =
        [&](std::span<const AlloyStatement> statements) {
            std::string out;
            for (const AlloyStatement& s : statements) {
                if (!out.empty()) out += "; ";
                if (!s.is_block()) {
                    out += std::string(s.name()) + " = " + describe(s.value());
                    continue;
                }
                for (const std::string_view part : s.block_name()) out += std::string(part) + ".";
                // The loop leaves a dot after the last part, and this turns it into the blank
                // before the label or brace: "a.b." becomes "a.b ". It counts on a block name
                // having at least one part.
                out.back() = ' ';
                if (s.label()) out += std::string(*s.label()) + " ";
                out += "{ " + body(s.body()) + " }";
            }
            return out;
        };
    try {
        // The temporary document lives until the whole return expression is done, so the views
        // stay valid while the string is built.
        return body(parse_alloy(text).body());
    } catch (const AlloySyntaxError& e) {
        return e.what();
    }
}

TEST(AlloyLexer, Tokens) {
    // Which error follows a complete value depends on the next token. In "a = 0x10" the number is
    // 0 and x10 is an identifier, which could begin a statement, so a newline is missing at column
    // 6. In "a = 1.2.3" the number 1.2 fills columns 5 to 7 and .3 at column 8 cannot begin a
    // statement, so an attribute or a block is expected instead.
    const struct {
        std::string text;
        std::string read;
    } cases[] = {
        {"", ""},
        {"a=1", "a = Number(1)"},
        // A line feed between two tokens ends a statement, also inside a block comment, never inside
        // a raw string.
        {"a = x\nb = y", "a = Ref(x); b = Ref(y)"},
        {"a = x /* c\n */ b = y", "a = Ref(x); b = Ref(y)"},
        {"a = x /* c */ b = y", "1:15: expected a newline between statements"},
        {"a = `x\ny` b = 1", "2:4: expected a newline between statements"},
        // Numbers end where their form ends.
        {"a = 1.2.3", "1:8: expected an attribute or a block, got .3"},
        {"a = x.0", "1:6: expected an attribute or a block, got .0"},
        {"a = 0x10", "1:6: expected a newline between statements"},
        {"a = 1_000", "1:6: expected a newline between statements"},
        {"a = [1., 1.e5, .5, 1.5e3, 2E-2]",
         "a = [Number(1.), Number(1.e5), Number(.5), Number(1.5e3), Number(2E-2)]"},
        // Operators of two characters, and where there is none.
        {"a = b<=c", "a = Raw(b<=c; refs b c)"},
        {"a = b=>c", "1:6: expected an attribute or a block, got \"=\""},
        {"a = b!==c", "1:8: expected an expression, got \"=\""},
        {"a = b && c || d % e ^ f", "a = Raw(b && c || d % e ^ f; refs b c d e f)"},
        // Identifiers of Unicode letters and numbers.
        {"\u00e9 = 1", "\u00e9 = Number(1)"},
        {"a\u00b2 = 1", "a\u00b2 = Number(1)"},
        // Strings decoded.
        {"x = \"\\x41\\101\\u00e9\\U0001F600\"", "x = String(AA\u00e9\U0001F600)"},
        {"x = `a\r\nb`", "x = String(a\nb)"},
        {"x = \"a\rb\"", "x = String(a\rb)"},
        // A token's span: a string's ends at its closing quote, the end of the text after its
        // trailing blanks and comments.
        {"// c\nx = 1 + \"ab\"  ", "x = Raw(1 + \"ab\"; refs)"},
        {"x = \"ab\" +  ", "1:13: expected an expression, got end of file"},
        {"x = 1 +  // c", "1:14: expected an expression, got end of file"},
    };
    // EXPECT lets the loop go on after a failing row, and the streamed text tells which row it
    // was.
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.read) << c.text;
}

TEST(AlloyLexer, Comments) {
    // One blank after the slashes is dropped and any further ones are kept, so "//   two" gives "
    // two". Trailing blanks and the carriage return go too. Block comments are not collected, even
    // when they contain "//".
    const struct {
        std::string text;
        std::vector<std::string> comments;
    } cases[] = {
        {"// hello  \r\n", {"hello"}},
        {"//hello", {"hello"}},
        {"//   two", {"  two"}},
        {"//", {""}},
        {"// ", {""}},
        {"/* // no */ // one\n// two\nb { }", {"one", "two"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(parse_alloy(c.text).comments()), c.comments) << c.text;
    // Comments after the first token belong to the block they stand before.
    const AlloyDocument doc = parse_alloy("a = 1 // one\n/* // no */ // two\nb { }");
    // The token `a` comes before both comments, so the document's own list stays empty. "one"
    // stands on the attribute's line, yet it goes to the next block together with "two".
    EXPECT_TRUE(doc.comments().empty());
    EXPECT_EQ(texts(doc.body()[1].comments()), (std::vector<std::string>{"one", "two"}));
}

TEST(AlloyLexer, Errors) {
    // An unterminated literal or comment is reported at its opening character, a bad escape at its
    // backslash: in `x = "\q"` the quote is column 5 and the backslash column 6. Columns count
    // characters, so the @ after two é is at column 6 although it is the eighth byte. The text
    // with a NUL is built with an explicit length, since the NUL would otherwise end it.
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
        // A byte-order mark is passed over where it begins the text, and takes no column.
        {"\ufeffa = \ufeff", "1:5: illegal character '\\u{feff}'"},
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
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(AlloyParser, Values) {
    // A minus directly before a number literal joins it, so "- 1" reads as Number(-1), while "-
    // -1" and "-(1)" stay Raw. One item that is no literal makes the whole enclosing array or
    // object Raw, with the references of its earlier items kept: [b.c, f(x.y)] lists b.c and then
    // x.y, but not f. An operator or an opening parenthesis on the next line continues the
    // expression.
    const struct {
        std::string text;
        std::string value;
    } cases[] = {
        {"a = 1", "Number(1)"},
        {"a = -1", "Number(-1)"},
        {"a = - 1", "Number(-1)"},
        {"a = - -1", "Raw(- -1; refs)"},
        {"a = -(1)", "Raw(-(1); refs)"},
        {"a = 1 + 2", "Raw(1 + 2; refs)"},
        {"a = x.y + 1", "Raw(x.y + 1; refs x.y)"},
        {"a = b.c.d", "Ref(b.c.d)"},
        {"a = null", "null"},
        {"a = true", "true"},
        {"a = false", "false"},
        {"a = [b.c, 1]", "[Ref(b.c), Number(1)]"},
        {"a = [b.c, f(x.y)]", "Raw([b.c, f(x.y)]; refs b.c x.y)"},
        {"a = env(\"HOME\")", "Raw(env(\"HOME\"); refs)"},
        {"a = x[0]", "Raw(x[0]; refs x)"},
        {"a = f(x).y", "Raw(f(x).y; refs x)"},
        {"a = { b = 1, \"c d\" = \"x\", }", "{b: Number(1), c d: String(x)}"},
        {"a = { b = 1, b = 2 }", "{b: Number(1), b: Number(2)}"},
        {"a = 1\n + 2", "Raw(1\n + 2; refs)"},
        {"a = f\n(1)", "Raw(f\n(1); refs)"},
        {"a = 2 ^ 3 ^ x", "Raw(2 ^ 3 ^ x; refs x)"},
        {"a = !b", "Raw(!b; refs b)"},
        // Escaped strings one after another, as keys and values; references of containers that stop
        // being literals after literal items, in source order.
        {"a = { \"k\\t\" = \"v\\n\", \"x\" = `r\r\n`, y = [\"\\x41\", \"\\101\"] }",
         "{k\t: String(v\n), x: String(r\n), y: [String(A), String(A)]}"},
        {"a = [b.c, {d = e.f}, g(h.i), j.k]", "Raw([b.c, {d = e.f}, g(h.i), j.k]; refs b.c e.f h.i j.k)"},
        {"a = { x = b.c, y = f(d.e), z = [g.h] }",
         "Raw({ x = b.c, y = f(d.e), z = [g.h] }; refs b.c d.e g.h)"},
        {"a = [1, [2], {}]", "[Number(1), [Number(2)], {}]"},
        // A called function's name is no reference, whatever follows the call; an index or a field
        // of a call keeps the references of both sides in order.
        {"a = f.g(x.y)[z].w", "Raw(f.g(x.y)[z].w; refs x.y z)"},
        {"a = [a.b, [c.d, e(f.g)], h.i]", "Raw([a.b, [c.d, e(f.g)], h.i]; refs a.b c.d f.g h.i)"},
        {"a = \"s\".x", "Raw(\"s\".x; refs)"},
    };
    for (const auto& c : cases) EXPECT_EQ(attr_value(c.text), c.value) << c.text;
}

TEST(AlloyParser, BlocksAndComments) {
    const AlloyDocument doc = parse_alloy(
        "// one\n// two\nprometheus.scrape \"default\" {\n  targets = []\n  // lost\n  a = 1\n  inner { }\n"
        "  // tail\n}\n// before b\nb { x = 1 }\nc = 2\n// end\n");
    EXPECT_EQ(texts(doc.comments()), (std::vector<std::string>{"one", "two"}));
    // ASSERT and not EXPECT, because the lines below index these statements and must not run on a
    // shorter list.
    ASSERT_EQ(doc.body().size(), 3u);
    const AlloyStatement& s = doc.body()[0];
    EXPECT_TRUE(s.is_block());
    EXPECT_EQ(texts(s.block_name()), (std::vector<std::string>{"prometheus", "scrape"}));
    EXPECT_EQ(s.label(), "default");
    // "one" and "two" stand before the first token and so belong to the document, not to the first
    // block.
    EXPECT_TRUE(s.comments().empty());
    ASSERT_EQ(s.body().size(), 3u);
    EXPECT_TRUE(s.body()[2].comments().empty());  // "lost" stood before an attribute
    // "tail" stands before the closing brace with no block after it in that body, so it is carried
    // out of the body to the next block.
    EXPECT_EQ(texts(doc.body()[1].comments()), (std::vector<std::string>{"tail", "before b"}));
    EXPECT_EQ(doc.body()[1].body()[0].name(), "x");
    EXPECT_EQ(doc.body()[2].name(), "c");
    // An attribute keeps its name in the field a block uses for its label, so label() has to be
    // empty here rather than give "c".
    EXPECT_FALSE(doc.body()[2].label());

    // The label is checked as an identifier after its escapes are decoded; the undecoded text
    // holds a backslash and could not pass.
    EXPECT_EQ(parse_alloy("x \"\\u00e9\" {\n y = \"\\t\"\n}").body()[0].label(), "\u00e9");
    EXPECT_TRUE(parse_alloy("").body().empty());
    EXPECT_EQ(texts(parse_alloy("// a\n/* b */ // c").comments()), (std::vector<std::string>{"a", "c"}));
}

// The tree's texts and lists stay valid when the parsed text is gone, in every copy of the document.
TEST(AlloyParser, DocumentOwnsItsTree) {
    // Declared outside the inner scope, so that the tree outlives the text it was parsed from.
    AlloyDocument doc;
    {
        std::string text =
            "// top\na.b \"l\" {\n x = \"esc\\t\"\n y = [c.d, - 1]\n z = f(e.g) + `r\r\n`\n}\n";
        doc = parse_alloy(text);
        // Overwrites the characters before the string goes away, so a view that still pointed into
        // the caller's text would show '#' and not characters that happened to survive.
        text.assign(text.size(), '#');
    }
    const AlloyDocument copy = doc;
    // Leaves `copy` as the only holder of the storage; the checks below fail if copies do not
    // share ownership.
    doc = AlloyDocument();
    EXPECT_EQ(texts(copy.comments()), std::vector<std::string>{"top"});
    const AlloyStatement& block = copy.body()[0];
    EXPECT_EQ(texts(block.block_name()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(block.label(), "l");
    ASSERT_EQ(block.body().size(), 3u);
    // The decoded tab and the joined "-1" of the next check do not occur in the source text, so
    // they test storage other than the copy of the source.
    EXPECT_EQ(describe(block.body()[0].value()), "String(esc\t)");
    EXPECT_EQ(describe(block.body()[1].value()), "[Ref(c.d), Number(-1)]");
    // Raw text is the exact source, so the carriage return stays, though a raw string read as a
    // literal value loses it.
    EXPECT_EQ(describe(block.body()[2].value()), "Raw(f(e.g) + `r\r\n`; refs e.g)");
    EXPECT_EQ(block, copy.body()[0]);
    EXPECT_NE(block, copy.body()[0].body()[0]);
    EXPECT_TRUE(AlloyDocument().body().empty());
}

TEST(AlloyParser, Errors) {
    // Names and punctuation appear quoted in messages, numbers as written, and string literals as
    // "a string". "expected ,, got" is the wanted comma followed by the comma of the sentence. A
    // dotted attribute name is reported at its start, 1:1, although only the "=" after it shows
    // that it is an attribute.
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
    // Builds "a = ", then `n` times `open`, `mid`, and `n` times `close`. The prefix takes four
    // columns, so with a one-character opener the n-th stands at column 4 + n.
    const auto nested = [](std::string open, std::string close, std::size_t n, std::string mid = "1") {
        std::string s = "a = ";
        for (std::size_t i = 0; i < n; ++i) s += open;
        s += mid;
        for (std::size_t i = 0; i < n; ++i) s += close;
        return s;
    };
    // 256 levels pass, 257 fail at the opening token of the 257th.
    EXPECT_EQ(parse_error(nested("[", "]", 256)), "ok");
    // The 257th bracket is at column 4 + 257 = 261.
    EXPECT_EQ(parse_error(nested("[", "]", 257)), "1:261: nesting deeper than 256 levels");
    EXPECT_EQ(parse_error(nested("(", ")", 257)), "1:261: nesting deeper than 256 levels");
    // The rows cover brackets, prefix operators, the right operand of the power operator, calls,
    // indexes and a mix of two forms, since each can make the parser recurse.
    const struct {
        std::string open, close, mid;
    } kinds[] = {{"[", "]", "1"},  {"{a=", "}", "1"}, {"(", ")", "1"}, {"-", "", "x"},   {"!", "", "x"},
                 {"f(", ")", "1"}, {"x[", "]", "1"},  {"2^", "", "1"}, {"[(", ")]", "1"}};
    for (const auto& k : kinds) {
        // At 100000 levels, a form whose recursion went uncounted would be likely to exhaust the
        // stack. Openers differ in length and so does the column, hence only the end of the
        // message is compared.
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
    // The result points at statements in the storage of `with`, which must therefore stay alive.
    // Only x.y "in" qualifies: z has no label, k is an attribute, and the other blocks stand
    // outside the declare block.
    const auto picked = import_statements(with);
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0]->label(), "in");
    const AlloyDocument without = parse_alloy("a.b \"one\" { }\nc { }\nd = 1\ndeclare \"other\" { }\n");
    const auto top = import_statements(without);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0]->label(), "one");
    // A labeled declare block is returned like any other, so leaving out such words is up to the
    // caller.
    EXPECT_EQ(top[1]->label(), "other");

    // A numeric character such as ² may follow the first character but not begin an identifier;
    // the lexer table rejects it at the start of a text.
    EXPECT_TRUE(is_valid_identifier("_a1\u00e9\u00b2"));
    EXPECT_FALSE(is_valid_identifier("1a"));
    EXPECT_FALSE(is_valid_identifier("a-b"));
    EXPECT_FALSE(is_valid_identifier(""));
}

}  // namespace
}  // namespace cv::alloy
