/*
 * Pins down how a matrix of named value lists becomes a list of JSON combinations: value equality
 * first, then expansion order, exclusions and the size limit. The kind rules are tested twice,
 * directly and through exclusion entries, because the same number written as 1, 1.0 or "1" must
 * stay three different values. The tests share nothing but the limit, so they can run in any
 * order.
 */
#include "cv-spec/rules/matrix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"

namespace cv::spec {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using json = nlohmann::json;

// The limit is inclusive: 32 combinations pass and 36 are refused in the count test below.
constexpr std::uint64_t kLimit = 32;

TEST(Matrix, JsonValuesEqualKeepsKindsApart) {
    // The library's own == would call 1 and 1.0 equal, and would also match -1 with
    // 18446744073709551615, since it casts the unsigned side to signed. These rows demand a
    // stricter comparison that still treats signed 5 and unsigned 5 as one value.
    const struct {
        json a;
        json b;
        bool equal;
    } cases[] = {
        {1, 1.0, false},
        {1, "1", false},
        {json(std::int64_t{5}), json(std::uint64_t{5}), true},
        {json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615u}), false},
        {-3, -3, true},
        {0.5, 0.5, true},
        {-0.0, 0.0, true},
        {nullptr, nullptr, true},
        {nullptr, false, false},
        {json::array({1, 2}), json::array({1, 2}), true},
        {json::array({1, 2}), json::array({2, 1}), false},
        {json::array({1}), json::array({1.0}), false},
        {json{{"a", 1}}, json{{"a", 1}}, true},
        {json{{"a", 1}}, json{{"b", 1}}, false},
        {json{{"a", 1}}, json{{"a", 1}, {"b", 2}}, false},
        {json::object(), json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
        EXPECT_EQ(json_values_equal(c.a, c.b), c.equal);
        // Swapped operands catch a comparison that handles a mixed pair in one order but not the
        // other.
        EXPECT_EQ(json_values_equal(c.b, c.a), c.equal);
    }
}

TEST(Matrix, ExpansionOrderFirstKeySlowest) {
    // "b" is written first, yet "a" must vary slowest, so key order decides and not the order of
    // writing.
    const Matrix m = {{"b", {"x", "y"}}, {"a", {1, 2}}};
    const std::vector<json> got = expand_matrix(m, {}, kLimit);
    const std::vector<json> want = {json{{"a", 1}, {"b", "x"}}, json{{"a", 1}, {"b", "y"}},
                                    json{{"a", 2}, {"b", "x"}}, json{{"a", 2}, {"b", "y"}}};
    EXPECT_EQ(got, want);
}

TEST(Matrix, OneKeyKeepsValueOrder) {
    const Matrix m = {{"os", {"win", "linux", "mac"}}};
    const std::vector<json> got = expand_matrix(m, {}, kLimit);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (json{{"os", "win"}}));
    EXPECT_EQ(got[2], (json{{"os", "mac"}}));
}

TEST(Matrix, Exclusions) {
    const Matrix m = {{"arch", {"arm", "x86"}}, {"os", {"linux", "win"}}};
    EXPECT_EQ(
        expand_matrix(m, {json{{"os", "linux"}}}, kLimit),
        (std::vector<json>{json{{"arch", "arm"}, {"os", "win"}}, json{{"arch", "x86"}, {"os", "win"}}}));
    // Every key of an entry has to match, so two keys remove one of the four combinations.
    EXPECT_EQ(expand_matrix(m, {json{{"os", "linux"}, {"arch", "arm"}}}, kLimit).size(), 3u);
    // An entry with no keys never matches; one naming a missing key does not either.
    EXPECT_EQ(expand_matrix(m, {json::object(), json{{"cpu", "arm"}}}, kLimit).size(), 4u);
    // Everything excluded: an empty list, no error.
    EXPECT_TRUE(expand_matrix(m, {json{{"os", "linux"}}, json{{"os", "win"}}}, kLimit).empty());
    // A key with no values gives no combinations.
    EXPECT_TRUE(expand_matrix({{"a", {}}}, {}, kLimit).empty());
}

TEST(Matrix, ExclusionsCompareKinds) {
    const Matrix m = {{"n", {1.0, 1, "1", json::array({1, 2})}}};
    // Counts what is left of the four values after one entry; 3 means that exactly one kind
    // matched.
    const auto survivors = [&](const json& entry) { return expand_matrix(m, {entry}, kLimit).size(); };
    EXPECT_EQ(survivors(json{{"n", 1}}), 3u);
    EXPECT_EQ(survivors(json{{"n", 1.0}}), 3u);
    EXPECT_EQ(survivors(json{{"n", "1"}}), 3u);
    EXPECT_EQ(survivors(json{{"n", json::array({1, 2})}}), 3u);
    EXPECT_EQ(survivors(json{{"n", json::array({1})}}), 4u);
    EXPECT_EQ(survivors(json{{"n", 1u}}), 3u);  // unsigned and non-negative signed are one kind
}

TEST(Matrix, CountIsCheckedBeforeBuilding) {
    Matrix m = {{"a", {1, 2, 3, 4}}, {"b", {1, 2, 3, 4}}, {"c", {1, 2}}};
    EXPECT_EQ(matrix_combination_count(m), 32u);
    EXPECT_EQ(expand_matrix(m, {}, kLimit).size(), 32u);
    // 3 * 3 * 4 = 36, just past the limit.
    m = {{"a", {1, 2, 3}}, {"b", {1, 2, 3}}, {"c", {1, 2, 3, 4}}};
    EXPECT_THAT([&] { expand_matrix(m, {}, kLimit); },
                ThrowsMessage<cv::Error>(StrEq("matrix produces 36 combinations; at most 32 are allowed")));
    // 2^64 combinations: the count saturates instead of wrapping to zero.
    Matrix huge;
    // The 64 distinct names k100 to k163 double the product each time; a wrapped zero would slip
    // under the limit.
    for (int i = 0; i < 64; ++i) huge["k" + std::to_string(100 + i)] = {0, 1};
    EXPECT_EQ(matrix_combination_count(huge), UINT64_MAX);
    EXPECT_THROW(expand_matrix(huge, {}, kLimit), cv::Error);
    // The empty product is 1.
    EXPECT_EQ(matrix_combination_count({}), 1u);
}

}  // namespace
}  // namespace cv::spec
