// The plug-in reply reader's memory: the document costs a bounded multiple of its text whatever
// its shape, and reading values out of it counts against the same bound. Its numbers: what a double
// holds, or one refusal for a number beyond its range however it is written.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "cv-wasm/plugins.hpp"
#include "cv-wasm/strict_json.hpp"
#include "testing/error_text.hpp"

namespace cv::wasm::strict_json::plugin_reply_test {
namespace {

// `item` `count` times, between `open` and `close`, joined by commas.
std::string repeated(const std::string& open, const std::string& item, size_t count,
                     const std::string& close) {
    std::string s = open;
    s.reserve(open.size() + count * (item.size() + 1) + close.size());
    for (size_t i = 0; i < count; ++i) s += (i ? "," : "") + item;
    return s + close;
}

TEST(StrictJsonMemory, TheDocumentCostsAtMostAFewTimesItsText) {
    constexpr size_t n = 200'000;
    const struct {
        const char* shape;
        std::string text;
    } cases[] = {
        {"zeros", repeated("[", "0", n, "]")},
        {"empty arrays", repeated("[", "[]", n, "]")},
        {"empty objects", repeated("[", "{}", n, "]")},
        {"empty strings", repeated("[", "\"\"", n, "]")},
        {"escaped strings", repeated("[", "\"\\n\"", n, "]")},
        {"members", repeated("{", "\"\":0", n, "}")},
        {"nested", std::string(4000, '[') + std::string(4000, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        const Document doc = parse(c.text);
        // 16 bytes for 3 of text at most (an element "[]," or "{},"), and nesting is bounded.
        EXPECT_LE(doc.held(), 6 * c.text.size() + 18 * max_parse_depth);
        EXPECT_GT(doc.held(), 0u);
    }
}

TEST(StrictJsonMemory, ValuesReadOutCountAndKeepTheirPositions) {
    const std::string text = "{\"a\": [1, -2, 3.5, \"x\\u00e9\", {\"k\": null, \"k\": true}],\n \"b\": \"" +
                             std::string(40, 'y') + "\"}";
    const Document doc = parse(text);
    const uint64_t parsed = doc.held();
    const Node root = doc.root();
    std::vector<std::string> keys;
    for (const Member m : root.members()) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    const nlohmann::json value = as_value(root, 1);
    EXPECT_EQ(value.dump(), R"({"a":[1,-2,3.5,"xé",{"k":true}],"b":")" + std::string(40, 'y') + "\"}");
    EXPECT_GT(doc.held(), parsed);
    const Node b = (*++root.members().begin()).value();
    EXPECT_EQ(b.line(), 2u);
    EXPECT_EQ(b.column(), 7u);
    EXPECT_EQ(b.end_column(), 48u);
    EXPECT_THROW(
        {
            try {
                fail_end(b, "x");
            } catch (const JsonError& e) {
                EXPECT_EQ(e.message(), "x at line 2 column 48");
                throw;
            }
        },
        JsonError);
}

// A reply of many values within the output limit reads as before when its reading fits the bound.
TEST(StrictJsonMemory, ALargeReplyWithinTheBoundIsRead) {
    const std::string reply =
        R"({"abi":1,"vector_version":"v","vrl_version":"r","compiled":true,"results":[)" +
        repeated("", R"({"event":{"n":[0,1,2]},"output":"o","dropped":false})", 30'000, "]}");
    const VrlResponse r = read_vrl_reply(reply);
    ASSERT_EQ(r.results.size(), 30'000u);
    EXPECT_EQ(r.results.back().event, nlohmann::json::parse(R"({"n":[0,1,2]})"));
}

// A number a double cannot hold is refused whether it is written as digits or with an exponent, at
// the number's last character; one too small for the least double reads as zero of its sign, and
// one between the least normal and the least double as the nearest double. The same in an event, in
// an output and in a Telegraf field.
TEST(StrictJsonNumbers, BeyondADoubleRefusedBelowItZeroOrNearest) {
    const std::string digits400 = "1" + std::string(399, '0');
    const std::string long_fraction = "0." + std::string(400, '0') + "1";
    const struct {
        std::string literal;
        double value;  // NaN: refused as out of range
    } cases[] = {
        {digits400, NAN},
        {"-" + digits400, NAN},
        {"1e400", NAN},
        {"-1e400", NAN},
        {"1.8e308", NAN},
        {"0.00001e309", 1e304},
        {"1e-400", 0.0},
        {"-1e-330", -0.0},
        {"2e-324", 0.0},
        {"3e-324", 4.9406564584124654e-324},
        {"-1e-310", -1e-310},
        {long_fraction, 0.0},
        {"-" + long_fraction, -0.0},
        {long_fraction + "e400", 1e-1},
        {"1" + std::string(300, '0') + "e-1000", 0.0},
        {"0e999999999999999999999", 0.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1e-99999999999999999999999", 0.0},
    };
    const std::string head = R"({"abi":1,"vector_version":"v","vrl_version":"r","compiled":true,"results":[)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal.substr(0, 40));
        const std::string event = R"({"event":{"n":)" + c.literal + R"(},"dropped":false})";
        const std::string output = R"({"event":1,"output":)" + c.literal + R"(,"dropped":false})";
        const std::string telegraf =
            R"({"abi":1,"results":[{"sample":"s","metrics":[{"name":"m","fields":{"n":)" + c.literal +
            R"(},"time":"t"}]}]})";
        if (std::isnan(c.value)) {
            // The column of the number's last character, in each reply.
            const auto refusal = [&](const std::string& reply) {
                const size_t at = reply.find(c.literal) + c.literal.size();
                return "invalid module response: number out of range at line 1 column " + std::to_string(at);
            };
            for (const std::string& reply : {head + event + "]}", head + output + "]}"})
                EXPECT_EQ(cv::testing::error_text([&] { read_vrl_reply(reply); }), refusal(reply));
            EXPECT_EQ(cv::testing::error_text([&] { read_telegraf_reply(telegraf); }), refusal(telegraf));
            continue;
        }
        const auto same = [&](const nlohmann::json& v) {
            ASSERT_TRUE(v.is_number_float()) << v.dump();
            EXPECT_EQ(v.get<double>(), c.value);
            EXPECT_EQ(std::signbit(v.get<double>()), std::signbit(c.value));
            EXPECT_EQ(v.dump(), nlohmann::json(c.value).dump());
        };
        same(read_vrl_reply(head + event + "]}").results.at(0).event.at("n"));
        same(*read_vrl_reply(head + output + "]}").results.at(0).output);
        same(read_telegraf_reply(telegraf).results.at(0).metrics.at(0).fields.at("n"));
    }
}

}  // namespace
}  // namespace cv::wasm::strict_json::plugin_reply_test
