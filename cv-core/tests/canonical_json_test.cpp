/*
 * Checks that equal JSON values get one written form. sorted_entries lists an object's members by
 * the bytes of their names, and canonical_json applies that order at each depth while list
 * elements keep their places. Numbers keep their kind on the way, so 1 and 1.0 stay different
 * texts.
 */
#include "cv-core/canonical_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(CanonicalJson, OrdersKeysByBytes) {
    const json v = json::parse(R"({"b":1,"a":2,"B":3,"10":4,"9":5,"":6,"ab":7})");
    // Names compare as bytes, not as numbers or letters: "10" precedes "9" because '1' is below
    // '9', and "B" precedes "a".
    std::vector<std::string> keys;
    for (const auto& [k, item] : cv::core::sorted_entries(v)) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"", "10", "9", "B", "a", "ab", "b"}));
    EXPECT_EQ(cv::core::canonical_json(v).dump(), R"({"":6,"10":4,"9":5,"B":3,"a":2,"ab":7,"b":1})");
    EXPECT_TRUE(cv::core::sorted_entries(json::object()).empty());
    EXPECT_TRUE(cv::core::sorted_entries(json::array({1})).empty());
}

TEST(CanonicalJson, KeepsNumberKindsAndNestedOrder) {
    json v = json::object();
    v["z"] = json::array({json::object({{"y", 1}, {"x", -1}}), 3});
    v["n"] = json::array({json(std::uint64_t{1}), json(std::int64_t{-1}), json(1.0), json(UINT64_MAX)});
    const json c = cv::core::canonical_json(v);
    EXPECT_EQ(c.dump(), R"({"n":[1,-1,1.0,18446744073709551615],"z":[{"x":-1,"y":1},3]})");
    // The dump writes signed and unsigned 1 alike, so the kinds are checked apart from the text.
    EXPECT_TRUE(c["n"][0].is_number_unsigned());
    EXPECT_EQ(c["n"][1].type(), json::value_t::number_integer);
    EXPECT_TRUE(c["n"][2].is_number_float());
    EXPECT_EQ(c["n"][3].get<std::uint64_t>(), UINT64_MAX);
    for (const json& scalar : {json(nullptr), json(true), json("s"), json::array(), json::object()}) {
        EXPECT_EQ(cv::core::canonical_json(scalar), scalar);
    }
}

}  // namespace
