/*
 * Checks selectors written as text, the rules for their keys and values, and how they match label
 * maps. parse_selector_text cuts the text at commas and puts each term into match_labels or
 * match_expressions; selector_matches then needs all entries of both to hold. Expressions are also
 * built directly with make_match_expression, which gives the same messages for bad values and keys
 * as the text form. Matching tests mostly go through the text parser, so a parser fault can show
 * up there too.
 */
#include "cv-core/selector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cv-core/error.hpp"

namespace cv::core {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Sets the fields directly instead of calling make_match_expression, so an expected value does not
// depend on the checks under test. The default empty values serve Exists and DoesNotExist.
MatchExpression expr(std::string key, MatchOperator op, std::vector<std::string> values = {}) {
    MatchExpression e;
    e.key = std::move(key);
    e.op = op;
    e.values = std::move(values);
    return e;
}

TEST(SelectorText, EmptyAndBlankTextsAreTheEmptySelector) {
    // The last text is U+3000, the ideographic space, so blank means Unicode white space and not
    // only ASCII. A text with a comma is no longer blank: " , " is refused as an empty term.
    for (const char* text : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
        const Selector s = parse_selector_text(text);
        EXPECT_TRUE(s.empty()) << text;
        EXPECT_TRUE(selector_matches(s, {}));
        EXPECT_TRUE(selector_matches(s, {{"a", "b"}}));
    }
}

TEST(SelectorText, Forms) {
    {
        const Selector s = parse_selector_text(" env = prod ");
        EXPECT_EQ(s.match_labels, (LabelMap{{"env", "prod"}}));
        EXPECT_TRUE(s.match_expressions.empty());
    }
    {
        // match_labels holds one value for a key, so the second equality becomes an In expression
        // instead of replacing the first. Both must hold, and no single value is prod and dev at
        // once, so nothing matches.
        const Selector s = parse_selector_text("env=prod,env=dev");
        EXPECT_EQ(s.match_labels, (LabelMap{{"env", "prod"}}));
        ASSERT_EQ(s.match_expressions.size(), 1u);
        EXPECT_EQ(s.match_expressions[0], expr("env", MatchOperator::In, {"dev"}));
        EXPECT_FALSE(selector_matches(s, {{"env", "prod"}}));
        EXPECT_FALSE(selector_matches(s, {{"env", "dev"}}));
    }
    {
        // An empty value is kept as In with one empty string. The label must then be present and
        // empty; a missing label does not count as empty.
        const Selector s = parse_selector_text("env=");
        EXPECT_TRUE(s.match_labels.empty());
        ASSERT_EQ(s.match_expressions.size(), 1u);
        EXPECT_EQ(s.match_expressions[0], expr("env", MatchOperator::In, {""}));
        EXPECT_TRUE(selector_matches(s, {{"env", ""}}));
        EXPECT_FALSE(selector_matches(s, {{"env", "x"}}));
        EXPECT_FALSE(selector_matches(s, {}));
    }
    // Parentheses keep the comma from cutting the term, but after "=" they are plain text and stay
    // part of the value.
    EXPECT_EQ(parse_selector_text("a=(x,y)").match_labels, (LabelMap{{"a", "(x,y)"}}));
    EXPECT_EQ(parse_selector_text("a==b").match_labels, (LabelMap{{"a", "b"}}));
    // The "=" comes first and takes the rest of the term, so the later " in (c)" is value text and
    // not a set.
    EXPECT_EQ(parse_selector_text("a=b in (c)").match_labels, (LabelMap{{"a", "b in (c)"}}));
    EXPECT_EQ(parse_selector_text("tier in ( web , api )").match_expressions,
              (std::vector{expr("tier", MatchOperator::In, {"web", "api"})}));
    EXPECT_EQ(parse_selector_text("tier notin (web)").match_expressions,
              (std::vector{expr("tier", MatchOperator::NotIn, {"web"})}));
    EXPECT_EQ(parse_selector_text("!gpu").match_expressions,
              (std::vector{expr("gpu", MatchOperator::DoesNotExist)}));
    EXPECT_EQ(parse_selector_text("! gpu").match_expressions,
              (std::vector{expr("gpu", MatchOperator::DoesNotExist)}));
    EXPECT_EQ(parse_selector_text("gpu").match_expressions,
              (std::vector{expr("gpu", MatchOperator::Exists)}));
    EXPECT_EQ(parse_selector_text("a>5").match_expressions,
              (std::vector{expr("a", MatchOperator::Gt, {"5"})}));
    // The digits are kept as written; -007 is only read as a number when it is compared.
    EXPECT_EQ(parse_selector_text("a<-007").match_expressions,
              (std::vector{expr("a", MatchOperator::Lt, {"-007"})}));
    EXPECT_EQ(parse_selector_text("a!=x").match_expressions,
              (std::vector{expr("a", MatchOperator::NotIn, {"x"})}));

    // "!~=" has to be recognised whole. If only "~=" were found, the key would be left as "a!",
    // which is not a valid label key.
    const Selector globs = parse_selector_text("a!~=web-*,b~=api-?");
    ASSERT_EQ(globs.match_expressions.size(), 2u);
    EXPECT_EQ(globs.match_expressions[0].op, MatchOperator::NotGlob);
    EXPECT_EQ(globs.match_expressions[1].op, MatchOperator::Glob);
    EXPECT_EQ(expression_values(globs.match_expressions[0]), (std::vector<std::string>{"web-*"}));
    EXPECT_EQ(expression_values(globs.match_expressions[1]), (std::vector<std::string>{"api-?"}));
}

TEST(SelectorText, Errors) {
    // Checks run in a fixed order: parentheses and commas over the whole text, then each term's
    // values, then its key. So ")(" fails at its first character although the counts agree. There
    // is no ">=" operator: "a>=5" is cut at "=" and leaves the key "a>". "a!~b" holds no operator
    // and is taken whole as a key, as is everything after a leading "!". Messages quote the
    // trimmed term, with backslashes and tabs escaped.
    const std::pair<std::string, std::string> cases[] = {
        {",a", "empty term"},
        {"a,", "empty term"},
        {"a,,b", "empty term"},
        {" , ", "empty term"},
        {"a=(x", "unbalanced ("},
        {"a=x)", "unbalanced )"},
        {"A=b,c)", "unbalanced )"},  // found while cutting, before any term is read
        {")(", "unbalanced )"},
        {"env!=", "term \"env!=\" needs a value"},
        {" a > ", "term \"a >\" needs a value"},
        {"a~=", "term \"a~=\" needs a value"},
        {"tier in web", "expected (values) in \"web\""},
        {"tier in ()", "empty value in set"},
        {"tier in (a,,b)", "empty value in set"},
        {"tier in (a, )", "empty value in set"},
        {"App=x", "invalid label key \"App\""},
        {"=x", "invalid label key \"\""},
        {"!a=b", "invalid label key \"a=b\""},
        {"!", "invalid label key \"\""},
        {"a>=5", "invalid label key \"a>\""},
        {"a!~b", "invalid label key \"a!~b\""},
        {"a>x", "operator Gt needs exactly one integer value"},
        {"a<+6", "operator Lt needs exactly one integer value"},
        {"a~=[z-a]", "glob \"[z-a]\": reversed range z-a"},
        {"a~=x\\", "glob \"x\\\\\": trailing backslash"},
        {"A~=[z-a]", "glob \"[z-a]\": reversed range z-a"},  // the operator's values first, the key last
        {"-a", "invalid label key \"-a\""},
        {"a\tb", "invalid label key \"a\\tb\""},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_THAT([&text = text] { parse_selector_text(text); }, ThrowsMessage<cv::Error>(StrEq(message)));
    }
}

TEST(LabelKey, Rule) {
    // 128 characters is the longest key accepted; the row with one more is refused. The other rows
    // show that dots, slashes, dashes and underscores may stand inside a key but not at either
    // end, and that letters must be lower-case ASCII.
    const std::string max(128, 'a');
    const std::pair<std::string, bool> cases[] = {
        {"a", true},    {"0", true},    {"a.b/c-d_e", true}, {max, true},   {max + "a", false},
        {"", false},    {"-a", false},  {"a-", false},       {".a", false}, {"a.", false},
        {"_a", false},  {"a_", false},  {"/a", false},       {"a/", false}, {"App", false},
        {"a b", false}, {"a:b", false}, {"\xC3\xA9", false},
    };
    for (const auto& [key, ok] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(is_label_key(key), ok);
        // The asking and the throwing form must agree on each key, so both are run on the same
        // row.
        if (ok) {
            EXPECT_NO_THROW(check_label_key(key));
        } else {
            EXPECT_THROW(check_label_key(key), cv::Error);
        }
    }
    EXPECT_THAT([] { check_label_key("App"); }, ThrowsMessage<cv::Error>(StrEq("invalid label key \"App\"")));
}

TEST(MatchExpressionBuilder, ValueRulesAndMessages) {
    // Operators are given by name here and the names are case-sensitive, so "in" is unknown.
    // Values are checked before the key: "Bad" with Exists and a value reports the value, and
    // reports the key only once the values are right. Each value of a set is checked, as the bad
    // second glob shows.
    const struct {
        std::string key;
        std::string op;
        std::vector<std::string> values;
        std::string message;
    } cases[] = {
        {"a", "In", {}, "operator In needs at least one value"},
        {"a", "NotIn", {}, "operator NotIn needs at least one value"},
        {"a", "Glob", {}, "operator Glob needs at least one value"},
        {"a", "NotGlob", {}, "operator NotGlob needs at least one value"},
        {"a", "Exists", {"x"}, "operator Exists takes no values"},
        {"a", "DoesNotExist", {"x"}, "operator DoesNotExist takes no values"},
        {"a", "Gt", {}, "operator Gt needs exactly one integer value"},
        {"a", "Gt", {"1", "2"}, "operator Gt needs exactly one integer value"},
        {"a", "Lt", {"1.5"}, "operator Lt needs exactly one integer value"},
        {"a", "Lt", {"-"}, "operator Lt needs exactly one integer value"},
        {"a", "in", {"x"}, "unknown operator \"in\""},
        {"a", "Glob", {"ok", "[b-a]"}, "glob \"[b-a]\": reversed range b-a"},
        {"Bad", "Exists", {}, "invalid label key \"Bad\""},
        {"Bad", "Exists", {"x"}, "operator Exists takes no values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.key);
        EXPECT_THAT([&] { make_match_expression(c.key, c.op, c.values); },
                    ThrowsMessage<cv::Error>(StrEq(c.message)));
    }
    // An accepted integer is stored as written, not reduced to 7.
    const MatchExpression gt = make_match_expression("n", "Gt", {"007"});
    EXPECT_EQ(gt.values, (std::vector<std::string>{"007"}));
    EXPECT_EQ(make_match_expression("n", "Lt", {"-0"}).values, (std::vector<std::string>{"-0"}));
}

TEST(SelectorMatching, IntegerComparisons) {
    // A label that is not an integer, such as "5.0", "+6" or "-", makes the comparison false
    // instead of throwing. "007" counts as 7 and "-0" as 0, so "n<0" fails on it. The last two
    // rows exceed 64 bits, so the numbers cannot be compared through a built-in integer type.
    const struct {
        std::string selector;
        std::string value;
        bool expected;
    } cases[] = {
        {"n>9", "10", true},
        {"n>6", "007", true},
        {"n<0", "-0", false},
        {"n>-1", "-0", true},
        {"n>5", "abc", false},
        {"n>5", "5.0", false},
        {"n>5", "+6", false},
        {"n>5", "", false},
        {"n<5", "-", false},
        {"n>5", "5", false},
        {"n<-5", "-6", true},
        {"n<-5", "-4", false},
        {"n>99999999999999999999999", "100000000000000000000000", true},
        {"n<-99999999999999999999999", "-100000000000000000000000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector + " on " + c.value);
        EXPECT_EQ(selector_matches(parse_selector_text(c.selector), {{"n", c.value}}), c.expected);
    }
    // A missing label fails both directions, so "n<1" is not the opposite of "n>0" for maps
    // without n.
    EXPECT_FALSE(selector_matches(parse_selector_text("n>1"), {}));
    EXPECT_FALSE(selector_matches(parse_selector_text("n<1"), {}));
}

TEST(SelectorMatching, CompareIntegerTexts) {
    EXPECT_EQ(compare_integer_texts("-0", "0"), 0);
    EXPECT_EQ(compare_integer_texts("000", "0"), 0);
    // Plain text order would put "10" before "9"; length has to count before digits.
    EXPECT_EQ(compare_integer_texts("10", "9"), 1);
    // Among negative numbers the larger magnitude is the smaller number, so the order of the
    // digits is reversed.
    EXPECT_EQ(compare_integer_texts("-10", "-9"), -1);
    EXPECT_EQ(compare_integer_texts("-1", "0"), -1);
    EXPECT_EQ(compare_integer_texts("0012", "12"), 0);
}

TEST(SelectorMatching, OperatorsOnMissingAndPresentLabels) {
    const LabelMap none;
    const LabelMap web{{"tier", "web"}};
    // Negative operators hold when the label is missing: notin, "!" and "!~=" are true on the
    // empty map, while the positive ones are false. Two globs on one key must both match, so
    // "tier~=a*,tier~=w*" fails on web although the second glob fits.
    const struct {
        std::string selector;
        bool on_missing;
        bool on_web;
    } cases[] = {
        {"tier in (web,api)", false, true},
        {"tier notin (web)", true, false},
        {"tier notin (db)", true, true},
        {"tier", false, true},
        {"!tier", true, false},
        {"tier~=w*", false, true},
        {"tier~=a*,tier~=w*", false, false},
        {"tier!~=w*", true, false},
        {"tier!~=a*", true, true},
        {"tier=web", false, true},
        {"tier=Web", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        const Selector s = parse_selector_text(c.selector);
        EXPECT_EQ(selector_matches(s, none), c.on_missing);
        EXPECT_EQ(selector_matches(s, web), c.on_web);
    }
}

TEST(SelectorMatching, HostNameFoldsAsciiCase) {
    // For this key case is folded for equality, sets and globs alike. The selector side carries
    // the capitals, so it is folded too and not only the label.
    EXPECT_TRUE(selector_matches(parse_selector_text("host.name=Web01"), {{"host.name", "web01"}}));
    EXPECT_TRUE(selector_matches(parse_selector_text("host.name in (WEB01)"), {{"host.name", "web01"}}));
    // Folding applies to the negated set as well; without it WEB01 would differ from web01 and the
    // label would pass.
    EXPECT_FALSE(selector_matches(parse_selector_text("host.name notin (WEB01)"), {{"host.name", "web01"}}));
    EXPECT_TRUE(selector_matches(parse_selector_text("host.name~=WEB-*"), {{"host.name", "web-7"}}));
    // Equality covers the whole value, so a prefix is not enough.
    EXPECT_FALSE(selector_matches(parse_selector_text("host.name=web0"), {{"host.name", "web01"}}));
    // These are the upper-case and lower-case forms of one accented letter, which stay different
    // because folding stops at ASCII.
    EXPECT_FALSE(selector_matches(parse_selector_text("host.name=\xC3\x89"), {{"host.name", "\xC3\xA9"}}));
    // Any other key compares exactly.
    EXPECT_FALSE(selector_matches(parse_selector_text("host=Web01"), {{"host", "web01"}}));
    EXPECT_FALSE(selector_matches(parse_selector_text("hostname~=WEB-*"), {{"hostname", "web-7"}}));
}

TEST(SelectorMatching, MatchLabelsNeverMatchAnEmptyMap) {
    const Selector s = parse_selector_text("env=prod,tier in (web,api),!gpu");
    // "!gpu" holds on the empty map, but the other two terms need a label that is present.
    EXPECT_FALSE(selector_matches(s, {}));
    EXPECT_TRUE(selector_matches(s, {{"env", "prod"}, {"tier", "api"}}));
    // The value of gpu does not matter; its presence alone breaks the match.
    EXPECT_FALSE(selector_matches(s, {{"env", "prod"}, {"tier", "api"}, {"gpu", "1"}}));
    EXPECT_FALSE(selector_matches(s, {{"env", "prod"}, {"tier", "db"}}));
}

}  // namespace
}  // namespace cv::core
