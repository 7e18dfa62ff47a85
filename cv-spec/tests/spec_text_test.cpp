/*
 * Feeds TOML texts to parse_spec_text and compares either the JSON it returns or the message and
 * line of the ParseError it throws. Refused texts go through refusal, which turns the exception
 * into a value. Small generators build texts of an exact depth or key count, so that a limit can
 * be tried on both sides. The scan nesting_certainly_exceeds is tested alone and then together
 * with the parser, because absurdly deep input must be answered with the nesting message rather
 * than a crash. Limits are mostly spelled out as numbers, so changing one in the library makes
 * these tests fail.
 */
#include "cv-spec/text/spec_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using cv::spec::parse_spec_text;
using cv::spec::ParseError;
using nlohmann::json;

// The ParseError that reading `text` gives; fails the test when it is accepted.
ParseError refusal(const std::string& text) {
    // Only ParseError is caught. Another exception type leaves the helper and GoogleTest reports
    // it as a failure of the running test.
    try {
        parse_spec_text(text);
    } catch (const ParseError& e) {
        return e;
    }
    // The excerpt is cut to 200 bytes because some callers pass texts of hundreds of kilobytes.
    // ADD_FAILURE does not leave the function, so a value still has to be returned, and its text
    // equals none of the expected messages.
    ADD_FAILURE() << "accepted: " << text.substr(0, 200);
    return ParseError("<accepted>");
}

// Writes one header of `levels` names and a key below it: 3 gives "[t.t.t]" and "k = 1", with the
// value at depth 4. So 31 reaches depth 32 exactly and 32 goes one beyond. The loop starts at 1,
// which makes 0 and 1 give the same text.
std::string nested_tables(std::size_t levels) {
    std::string header = "[t";
    for (std::size_t i = 1; i < levels; ++i) header += ".t";
    return header + "]\nk = 1\n";
}

// The key counts as the first level, so `levels` brackets put the 1 at depth levels + 1, the same
// count as in nested_tables.
std::string nested_arrays(std::size_t levels) {
    return "k = " + std::string(levels, '[') + "1" + std::string(levels, ']') + "\n";
}

TEST(SpecText, ConvertsValuesKeepingNumberKinds) {
    const json doc = parse_spec_text(R"(
apiVersion = "corvalith/v1"
[spec]
big = 9223372036854775807
neg = -1
zero = 0
f = 1.5
nz = -0.0
yes = true
list = [1, "x", [2]]
inline = { b = 1, a = 2 }
[[spec.cases]]
name = "one"
[[spec.cases]]
name = "two"
)");
    EXPECT_EQ(doc["apiVersion"], "corvalith/v1");
    const json& spec = doc["spec"];
    // Integers from zero up are stored as unsigned and only negative ones as signed.
    // 9223372036854775807 is the largest value of a signed 64-bit integer.
    EXPECT_TRUE(spec["big"].is_number_unsigned());
    EXPECT_EQ(spec["big"].get<std::uint64_t>(), 9223372036854775807u);
    // The exact type is compared because is_number_integer is also true for unsigned numbers.
    EXPECT_EQ(spec["neg"].type(), json::value_t::number_integer);
    EXPECT_TRUE(spec["zero"].is_number_unsigned());
    EXPECT_TRUE(spec["f"].is_number_float());
    // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was kept.
    EXPECT_TRUE(std::signbit(spec["nz"].get<double>()));
    EXPECT_EQ(spec["list"].dump(), R"([1,"x",[2]])");
    // The source writes b before a. The default nlohmann object is ordered by key, so the dump
    // starts with a.
    EXPECT_EQ(spec["inline"].dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(spec["cases"][1]["name"], "two");
}

TEST(SpecText, EmptyAndCommentOnlyTextsAreEmptyObjects) {
    EXPECT_EQ(parse_spec_text(""), json::object());
    EXPECT_EQ(parse_spec_text("# just a note\n\n   # another\r\n"), json::object());
}

TEST(SpecText, SizeIsCheckedBeforeParsing) {
    // The 7 bytes are the five of the opening (k, space, equals sign, space, quote) plus the
    // closing quote and the newline. That leaves 1048569 letters and a file of exactly 1048576
    // bytes, which passes the file limit and then fails the string limit.
    std::string exact = "k = \"" + std::string(cv::spec::max_spec_text_bytes - 7, 'x') + "\"\n";
    ASSERT_EQ(exact.size(), 1048576u);
    EXPECT_EQ(refusal(exact).message(),
              "string of 1048569 bytes, the limit is 262144");  // parsed, then limited
    std::string comment = "# " + std::string(cv::spec::max_spec_text_bytes - 3, 'x') + "\n";
    ASSERT_EQ(comment.size(), 1048576u);
    EXPECT_EQ(parse_spec_text(comment), json::object());
    // One byte over the limit. Had it been parsed, the run of equals signs would have given a
    // syntax error with a line number.
    const ParseError big = refusal(std::string(1048577, '='));  // not TOML, but never parsed
    EXPECT_EQ(big.message(), "file is 1048577 bytes, the limit is 1048576");
    EXPECT_FALSE(big.line().has_value());
}

TEST(SpecText, SyntaxErrorsCarryTheirLine) {
    const ParseError first = refusal("= 1\n");
    EXPECT_EQ(first.line(), 1u);
    EXPECT_FALSE(first.message().empty());
    // The message must not name the line itself, since line() already carries it.
    EXPECT_EQ(first.message().find("line"), std::string::npos) << first.message();
    const ParseError lf = refusal("a = 1\nb = 2\nc = \n");
    const ParseError crlf = refusal("a = 1\r\nb = 2\r\nc = \r\n");
    EXPECT_EQ(lf.line(), 3u);
    EXPECT_EQ(crlf.line(), 3u);
    EXPECT_EQ(std::string(first.what()), first.message());  // the line is not part of the text
}

TEST(SpecText, RefusesValuesBeyondTheLimits) {
    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {"d = 1979-05-27\n", "datetime 1979-05-27 is not supported; quote it as a string"},
        {"d = 1979-05-27T07:32:00Z\n",
         "datetime 1979-05-27T07:32:00Z is not supported; quote it as a string"},
        {"d = 07:32:00\n", "datetime 07:32:00 is not supported; quote it as a string"},
        {"f = nan\n", "nan and inf are not allowed"},
        {"f = +inf\n", "nan and inf are not allowed"},
        {"f = -inf\n", "nan and inf are not allowed"},
        {"s = \"" + std::string(262145, 'x') + "\"\n", "string of 262145 bytes, the limit is 262144"},
        {"s = \"" +
             [] {
                 std::string s;
                 // Each step adds one two-byte UTF-8 character. 131073 characters would fit a
                 // limit of 262144 counted in characters, but they are 262146 bytes.
                 for (int i = 0; i < 131073; ++i) s += "\xC3\xA9";
                 return s;
             }() +
             "\"\n",
         "string of 262146 bytes, the limit is 262144"},
        {nested_tables(32), "nesting deeper than 32"},
        {nested_arrays(32), "nesting deeper than 32"},
        // Several faults: the first in key order wins, whatever the order in the source.
        {"z = nan\na = \"" + std::string(262145, 'x') + "\"\n",
         "string of 262145 bytes, the limit is 262144"},
        {"b = \"" + std::string(262145, 'x') + "\"\na = nan\n", "nan and inf are not allowed"},
        {"[z]\nd = 1979-05-27\n[a]\nf = inf\n", "nan and inf are not allowed"},
    };
    for (const auto& c : cases) {
        const ParseError e = refusal(c.text);
        EXPECT_EQ(e.message(), c.message) << c.text.substr(0, 80);
        // Only syntax errors carry a line; these refusals concern values and limits.
        EXPECT_FALSE(e.line().has_value());
    }
}

TEST(SpecText, AcceptsValuesAtTheLimits) {
    EXPECT_NO_THROW(parse_spec_text(nested_tables(31)));
    EXPECT_NO_THROW(parse_spec_text(nested_arrays(31)));
    EXPECT_EQ(parse_spec_text("d = \"1979-05-27\"\n")["d"], "1979-05-27");
    EXPECT_EQ(parse_spec_text("s = \"" + std::string(262144, 'x') + "\"\n")["s"]
                  .get_ref<const std::string&>()
                  .size(),
              262144u);
    // The string limit holds for values, not for key names, so a key of 300000 bytes passes.
    const std::string long_key(300000, 'k');
    EXPECT_TRUE(parse_spec_text(long_key + " = 1\n").contains(long_key));
}

// A document with `total` keys in all: one top-level array of tables whose elements hold the rest.
std::string document_with_keys(std::size_t total) {
    // Layout: top-level "t" with an array of tables; each element holds 9 keys.
    std::string text;
    // Counts the single "t", however many elements follow. With a total of 10000 the loop below
    // writes 1110 elements and stops at 9991 keys, leaving 9 for the last element. A total below 2
    // gives an empty text.
    std::size_t keys = 1;  // "t"
    while (keys + 10 <= total) {
        text += "[[t]]\n";
        for (int i = 0; i < 9; ++i) text += "k" + std::to_string(i) + " = 1\n";
        keys += 9;
    }
    std::size_t n = 0;
    while (keys < total) {
        // The header is written once, before the first leftover key, so that the leftovers share
        // one element.
        if (n == 0) text += "[[t]]\n";
        text += "x" + std::to_string(n) + " = 1\n";
        ++n;
        ++keys;
    }
    return text;
}

TEST(SpecText, CountsEveryKeyOfTheDocument) {
    EXPECT_NO_THROW(parse_spec_text(document_with_keys(10000)));
    const ParseError e = refusal(document_with_keys(10001));
    EXPECT_EQ(e.message(), "more than 10000 keys");
}

TEST(SpecText, AbsurdNestingIsRefusedWithoutCrashing) {
    // Large enough to exhaust the stack of a parser that recurses per level, yet each text stays
    // below the file size limit, whose message would otherwise come first.
    const std::size_t n = 300000;
    std::string dotted;
    for (std::size_t i = 0; i < n; ++i) dotted += "a.";
    const std::string cases[] = {
        dotted + "a = 1\n",
        "[" + dotted + "a]\n",
        "[[" + dotted + "a]]\n",
        "k = " + std::string(n, '[') + std::string(n, ']') + "\n",
        "k = " +
            [] {
                std::string s;
                // These tables are never closed, so the text is not valid TOML either. The nesting
                // message must still win over a syntax error.
                for (int i = 0; i < 200000; ++i) s += "{a=";
                return s;
            }() +
            "1\n",
        "k = { " + dotted + "b = 1 }\n",
    };
    for (const auto& text : cases) {
        EXPECT_EQ(refusal(text).message(), "nesting deeper than 32");
    }
}

TEST(SpecText, NestingScanFollowsStringsAndComments) {
    using cv::spec::nesting_certainly_exceeds;
    EXPECT_TRUE(nesting_certainly_exceeds("a.b.c.d = 1\n", 3));
    EXPECT_FALSE(nesting_certainly_exceeds("a.b.c = 1\n", 3));
    EXPECT_FALSE(nesting_certainly_exceeds("\"a.b.c.d\" = 1\n", 3));
    EXPECT_FALSE(nesting_certainly_exceeds("k = \"[[[[[[\"\n# [[[[[[[[\nv = '{{{{{'\n", 3));
    EXPECT_FALSE(nesting_certainly_exceeds("k = \"\"\"\n[[[[[[\n\"\"\"\n", 3));
    EXPECT_TRUE(nesting_certainly_exceeds("[a.b]\nc = [[1]]\n", 4));
    // The dots in the numbers do not separate keys: a, b, c and one bracket make depth 4, which is
    // not more than 4.
    EXPECT_FALSE(nesting_certainly_exceeds("[a.b]\nc = [1.5, 2.5, 3.5, 4.5]\n", 4));
    EXPECT_TRUE(nesting_certainly_exceeds("k = [\n  # [\n  [[ 1 ]],\n]\n", 3));
    EXPECT_TRUE(nesting_certainly_exceeds("k = { a = { b.c = 1 } }\n", 3));
    // Closing the inline table and opening a header must reset the depth. The deepest value is
    // x.y.z at 3, so the same text exceeds 2 in the next check.
    EXPECT_FALSE(nesting_certainly_exceeds("k = { a = 1 }\n[x]\ny = { z = 2 }\n", 3));
    EXPECT_TRUE(nesting_certainly_exceeds("k = { a = 1 }\n[x]\ny = { z = 2 }\n", 2));
    // Garbage never hangs or throws.
    for (const std::string junk :
         {"[", "[[", "a.", "= = =", "k = [ ,, }", "k = {", "\"unterminated", "'''"}) {
        // The result is ignored; returning at all is what is tested.
        nesting_certainly_exceeds(junk, 2);
    }
}

// Deep nesting after (and inside) every lexical context of TOML: the scan must read each context
// exactly as the reader does, or the deep part slips past it to the recursive parser.
TEST(SpecText, DeepNestingIsFoundBehindEveryLexicalContext) {
    using cv::spec::nesting_certainly_exceeds;
    const std::string contexts[] = {
        "",
        "\xEF\xBB\xBF",
        "# '''\n",
        "# \"\"\"\n",
        "# '\n",
        "# \" [[[\n",
        "#\n\n",
        "[t] # '''\n",
        "[[t]] # \"\n",
        "x = 1 # '''\n",
        "x = [1, # '''\n 2]\n",
        "s = \"a # ''' \\\" \"\n",
        "s = 'a\"\"\"'\n",
        "s = \"\"\"\n'''\n# [[\n\"\"\"\n",
        "s = '''\n\"\"\"\n'''\n",
        "s = \"\"\"a\\\"\"\"\"\"\n",
        "s = \"\"\"a\"\"\"\"\"\n",
        "s = '''a'''''\n",
        "s = \"\"\"a \\\n  b\"\"\"\n",
        "k = { a = \"'''\", b = ['\"'] }\n",
        "\"q.'''\" = 1\n",
        "['x\"'.\"y'\"]\n",
        "a . b = \"#\"\n",
        "d = 1979-05-27 07:32:00\n",
        "x = 1\r\n# '''\r\n",
    };
    const auto dotted = [](std::size_t n) {
        std::string s = "a";
        for (std::size_t i = 1; i < n; ++i) s += ".a";
        return s;
    };
    const auto inline_tables = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "{a=";
        return s + "1" + std::string(n, '}');
    };
    // Each makes a text whose deepest value sits at depth n.
    const std::function<std::string(std::size_t)> deep[] = {
        [&](std::size_t n) { return "[" + dotted(n - 1) + "]\nk = 1\n"; },
        [&](std::size_t n) { return "[[" + dotted(n) + "]]\n"; },
        [&](std::size_t n) { return dotted(n) + " = 1\n"; },
        [&](std::size_t n) {
            return "k = " + std::string(n - 1, '[') + "1" + std::string(n - 1, ']') + "\n";
        },
        [&](std::size_t n) {
            // The key, the outer bracket and n - 2 inner ones make depth n. The brackets in the
            // comment must not lower the count and those in the string must not raise it. n must
            // be at least 2.
            return "k = [\n# ]]]\n" + std::string(n - 2, '[') + "'''[[['''" + std::string(n - 2, ']') + "]\n";
        },
        [&](std::size_t n) { return "k = " + inline_tables(n - 1) + "\n"; },
        [&](std::size_t n) { return "k = { " + dotted(n - 1) + " = 1 }\n"; },
    };
    for (const auto& context : contexts) {
        // Each context is valid TOML on its own (at most beyond a limit), and nests little.
        try {
            cv::spec::read_spec_toml(context);
        } catch (const ParseError& e) {
            // A syntax error would carry a line and reveal a broken context. The datetime context
            // is refused as a value, without a line, and is allowed here.
            EXPECT_FALSE(e.line()) << context << e.message();
        }
        EXPECT_FALSE(nesting_certainly_exceeds(context, 3)) << context;
        // After a header the keys below it start deeper; the bound is exact only at the root.
        const bool at_root = context.find("\n[") == std::string::npos && !context.starts_with("[");
        for (const auto& make : deep) {
            const std::string text = context + make(129);
            EXPECT_TRUE(nesting_certainly_exceeds(text, 128)) << text.substr(0, 120);
            if (at_root) {
                EXPECT_FALSE(nesting_certainly_exceeds(context + make(128), 128)) << text.substr(0, 120);
            }
            // The longest text has about 800000 bytes, under the file limit. Some contexts already
            // define k, so the nesting answer must also come before any complaint about a repeated
            // key.
            EXPECT_EQ(refusal(context + make(200000)).message(), "nesting deeper than 32");
        }
    }
    // Deep-looking text inside comments and strings is no nesting.
    for (const std::string& inert :
         {"# [" + dotted(500) + "]\n", "s = '''\n[" + dotted(500) + "]\n'''\n",
          "s = \"\"\"\n" + std::string(500, '[') + "\n\"\"\"\n", std::string("s = \"{{{{\" # [[[[[[\n")}) {
        EXPECT_FALSE(nesting_certainly_exceeds(inert, 2)) << inert.substr(0, 60);
        EXPECT_NO_THROW(parse_spec_text(inert));
    }
}

TEST(SpecText, ErrorForms) {
    const ParseError e("bad", 4);
    const cv::spec::NotToml n("null");
    EXPECT_EQ(std::string(n.what()), "not representable as TOML: null");
    const auto clone = e.clone();
    // The clone must still be a ParseError and not a sliced base object. The assertion stops the
    // test before a null pointer is dereferenced below.
    ASSERT_NE(dynamic_cast<const ParseError*>(clone.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const ParseError*>(clone.get())->line(), 4u);
}

}  // namespace
