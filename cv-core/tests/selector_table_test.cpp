/*
 * Checks the conversion between JSON tables and Selector in both directions. parse_selector_table
 * reads a table and selector_to_json writes one; several tests join the two by requiring that a
 * written selector, read again, equals the first. Faults are compared by their whole message, so a
 * table with more than one fault also fixes which is reported. The tests share no state.
 */
#include "cv-core/selector_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"

namespace cv::core {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using json = nlohmann::json;

TEST(SelectorTable, EmptyTableRoundTrips) {
    // json::object() is needed here, since a default json is null and null is refused as not a
    // table.
    const Selector s = parse_selector_table(json::object());
    EXPECT_TRUE(s.empty());
    // With no labels and no expressions there is nothing to fail, so any label map matches.
    EXPECT_TRUE(selector_matches(s, {{"any", "thing"}}));
    // Empty parts are left out of the written table rather than written as an empty object and
    // array.
    EXPECT_EQ(selector_to_json(s), json::object());
    EXPECT_EQ(parse_selector_table(selector_to_json(s)), s);
}

TEST(SelectorTable, Errors) {
    // In these brace lists a list made up of string-led pairs becomes an object and any other list
    // an array. So {{{"key", "a"}}} is an array holding one object, and {"x"} is the array ["x"].
    // Rows with two faults fix the order of checks: "operater" beside "values": 5 reports the
    // unknown field, not the values.
    const std::pair<json, std::string> cases[] = {
        {json::array(), "selector must be a table"},
        {json("x"), "selector must be a table"},
        {json(1), "selector must be a table"},
        {json(nullptr), "selector must be a table"},
        {json{{"matchlabels", json::object()}}, "unknown selector field \"matchlabels\""},
        // "aaa" sorts before "matchExpressions" and is reported first.
        {json{{"aaa", 1}, {"matchExpressions", 1}}, "unknown selector field \"aaa\""},
        // The faulty expression sorts before the bad label key.
        {json{{"matchLabels", {{"App", "x"}}}, {"matchExpressions", {{{"key", "a"}, {"operator", "In"}}}}},
         "operator In needs at least one value"},
        {json{{"matchLabels", json::array()}}, "matchLabels must be a table"},
        {json{{"matchLabels", {{"App", "x"}}}}, "invalid label key \"App\""},
        {json{{"matchLabels", {{"zone", 3}}}}, "matchLabels.zone must be a string"},
        {json{{"matchExpressions", json::object()}}, "matchExpressions must be an array"},
        {json{{"matchExpressions", {"x"}}}, "expression must be a table"},
        {json{{"matchExpressions", {{{"key", "a"}, {"operater", "In"}, {"values", 5}}}}},
         "unknown expression field \"operater\""},
        {json{{"matchExpressions", {{{"Key", 1}}}}}, "unknown expression field \"Key\""},
        {json{{"matchExpressions", {{{"operator", "In"}}}}}, "expression needs key"},
        {json{{"matchExpressions", {{{"key", 1}, {"operator", "In"}}}}}, "expression needs key"},
        {json{{"matchExpressions", {{{"key", "a"}}}}}, "expression needs operator"},
        {json{{"matchExpressions", {{{"key", "a"}, {"operator", true}}}}}, "expression needs operator"},
        {json{{"matchExpressions", {{{"key", "a"}, {"operator", "In"}, {"values", "x"}}}}},
         "values must be an array"},
        {json{{"matchExpressions", {{{"key", "a"}, {"operator", "Gt"}, {"values", {10.5}}}}}},
         "values must be strings"},
        {json{{"matchExpressions", {{{"key", "a"}, {"operator", "In"}, {"values", {true}}}}}},
         "values must be strings"},
        {json{{"matchExpressions", {{{"key", "a"}, {"operator", "In"}, {"values", {nullptr}}}}}},
         "values must be strings"},
        {json{{"matchExpressions", {{{"key", "a"}, {"operator", "Exists"}, {"values", {"x"}}}}}},
         "operator Exists takes no values"},
        {json{{"matchExpressions", {{{"key", "a"}, {"operator", "Glob"}, {"values", {"[z-a]"}}}}}},
         "glob \"[z-a]\": reversed range z-a"},
        {json{{"matchExpressions", {{{"key", "a"}, {"operator", "Near"}}}}}, "unknown operator \"Near\""},
    };
    for (const auto& [value, message] : cases) {
        SCOPED_TRACE(value.dump());
        // The init-capture is there because a structured binding cannot be captured by name before
        // C++20. An exception of another type, such as one from the JSON library, fails the row.
        EXPECT_THAT([&value = value] { parse_selector_table(value); },
                    ThrowsMessage<cv::Error>(StrEq(message)));
    }
}

TEST(SelectorTable, ValuesAcceptIntegersAsDecimalText) {
    // The values cover a signed number, the largest unsigned 64-bit number and a string in one
    // array, so a conversion through int64 or double would show as changed digits.
    const json table = {{"matchExpressions",
                         {{{"key", "n"}, {"operator", "Gt"}, {"values", {10}}},
                          {{"key", "m"}, {"operator", "In"}, {"values", {-3, 18446744073709551615u, "x"}}},
                          {{"key", "e"}, {"operator", "Exists"}, {"values", json::array()}}}}};
    const Selector s = parse_selector_table(table);
    // ASSERT stops the test here, as the lines below index three expressions.
    ASSERT_EQ(s.match_expressions.size(), 3u);
    EXPECT_EQ(s.match_expressions[0].values, (std::vector<std::string>{"10"}));
    EXPECT_EQ(s.match_expressions[1].values, (std::vector<std::string>{"-3", "18446744073709551615", "x"}));
    EXPECT_EQ(s.match_expressions[2].op, MatchOperator::Exists);
    const json out = selector_to_json(s);
    // The number 10 comes back as the string "10", so the written table can differ from the one
    // read while the selector stays equal.
    EXPECT_EQ(out["matchExpressions"][0]["values"], json::array({"10"}));
    // An empty values array is accepted for Exists but not written back.
    EXPECT_FALSE(out["matchExpressions"][2].contains("values"));
}

TEST(SelectorTable, TextFormWrittenAsJson) {
    // The comma inside the parentheses does not end a term, so this is three terms, not four.
    const Selector s = parse_selector_text("env=prod,tier in (web,api),!gpu");
    const json want = json::parse(R"({
        "matchExpressions": [
            {"key": "tier", "operator": "In", "values": ["web", "api"]},
            {"key": "gpu", "operator": "DoesNotExist"}
        ],
        "matchLabels": {"env": "prod"}
    })");
    const json got = selector_to_json(s);
    EXPECT_EQ(got, want);
    // The compact dump opens with a brace and a quote, which puts the name of the first key at
    // offset 2.
    EXPECT_EQ(got.dump().find("matchExpressions"), 2u);  // written first
    EXPECT_EQ(parse_selector_table(got), s);
}

TEST(SelectorTable, RoundTripKeepsPatternsAndBounds) {
    // Each row holds text that tidying would change: an escaped star, leading zeros, a negative
    // zero and a repeated value. All must come back as they were, in the same order.
    const json table = {{"matchExpressions",
                         {{{"key", "a"}, {"operator", "Glob"}, {"values", {"web-[0-9]*", "\\*x"}}},
                          {{"key", "b"}, {"operator", "NotGlob"}, {"values", {"?"}}},
                          {{"key", "c"}, {"operator", "Gt"}, {"values", {"007"}}},
                          {{"key", "d"}, {"operator", "Lt"}, {"values", {"-0"}}},
                          {{"key", "e"}, {"operator", "NotIn"}, {"values", {"x", "x"}}}}},
                        {"matchLabels", {{"env", "prod"}}}};
    const Selector s = parse_selector_table(table);
    EXPECT_EQ(selector_to_json(s), table);
    EXPECT_EQ(parse_selector_table(selector_to_json(s)), s);
}

TEST(SelectorTable, NothingMovesBetweenLabelsAndExpressions) {
    // This matches the same label maps as env=prod, which the text form stores in match_labels.
    // Folding one into the other would break the equality of a selector with its round trip.
    const Selector s = parse_selector_table(
        json{{"matchExpressions", {{{"key", "env"}, {"operator", "In"}, {"values", {"prod"}}}}}});
    EXPECT_TRUE(s.match_labels.empty());
    EXPECT_EQ(s.match_expressions.size(), 1u);
}

}  // namespace
}  // namespace cv::core
