// The plug-in reply reader's memory: the document costs a bounded multiple of its text whatever
// its shape, and reading values out of it counts against the same bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cv-wasm/plugins.hpp"
#include "cv-wasm/strict_json.hpp"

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

}  // namespace
}  // namespace cv::wasm::strict_json::plugin_reply_test
