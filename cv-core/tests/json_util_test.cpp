#include "cv-core/json_util.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace cv::core;

TEST(JsonUtil, IntegersAreUnsignedWhenNotNegative) {
    EXPECT_TRUE(json_int(5).is_number_unsigned());
    EXPECT_TRUE(json_int(0).is_number_unsigned());
    EXPECT_EQ(json_int(-5).type(), json::value_t::number_integer);
    json v = json::object({{"a", json::array({json(std::int64_t{3}), json(std::int64_t{-3})})}});
    normalize_json_integers(v);
    EXPECT_TRUE(v["a"][0].is_number_unsigned());
    EXPECT_EQ(v["a"][1].get<std::int64_t>(), -3);
}

TEST(JsonUtil, KindStrictReads) {
    EXPECT_EQ(json_as_u64(json(std::int64_t{7})), 7u);
    EXPECT_EQ(json_as_u64(json(-1)), std::nullopt);
    EXPECT_EQ(json_as_u64(json(1.0)), std::nullopt);
    EXPECT_EQ(json_as_u64(json("1")), std::nullopt);
    EXPECT_EQ(json_as_i64(json(UINT64_MAX)), std::nullopt);
    EXPECT_EQ(json_as_i64(json(std::uint64_t{9})), 9);
    EXPECT_EQ(json_as_string(json(1)), nullptr);
    EXPECT_EQ(*json_as_string(json("x")), "x");
    EXPECT_EQ(json_kind_name(json(1.5)), "float");
    EXPECT_EQ(json_kind_name(json(-1)), "integer");
}

TEST(JsonUtil, NumberText) {
    EXPECT_EQ(json_number_text(json(3)), "3");
    EXPECT_EQ(json_number_text(json(-3)), "-3");
    EXPECT_EQ(json_number_text(json(1.0)), "1.0");
    EXPECT_EQ(json_number_text(json(0.1)), "0.1");
    EXPECT_EQ(json_number_text(json(UINT64_MAX)), "18446744073709551615");
}

}  // namespace
