
/*
 * Checks the exact text of two usage views, a table over many agents and a page for one host, plus
 * the predicate that looks for errors in the table's reply. Literal JSON is wrapped by AsRecord
 * and printed inside capture_view, whose text is compared whole. Widths, dashes and trailing
 * blanks are therefore all part of what is tested.
 */
#include "cv-commands/views/fleet/usage.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "cv-commands/tests/views/view_capture.hpp"

namespace cv::commands {
namespace {

using namespace test;

TEST(UsageViews, ListDetailAndErrorRule) {
    const json agents = parse(
        R"([{"host_name":"h1","runner":{"usage":{"last_collection":"2024-05-01T10:00:00.5Z","products":3,"error":null}}},
                                  {"host_name":"h2","runner":{"usage":{"error":"denied"}}}])");
    // The 22-character timestamp sets the width of COLLECTED, and its fraction is kept. h2 has
    // only an error, yet it counts as collecting.
    EXPECT_EQ(
        capture_view([&](const auto& ctx) { print_usage_list(ctx, cv::testing::AsRecord(agents)); }).text,
        "HOST  COLLECTED               PRODUCTS  ERROR\n"
        "h1    2024-05-01T10:00:00.5Z  3         -\n"
        "h2    -                       -         denied\n"
        "hosts collecting: 2\n");
    // Only a real error such as "denied" counts; a null error or an agent with no runner member
    // does not.
    EXPECT_TRUE(usage_list_has_error(cv::testing::AsRecord(agents)));
    EXPECT_FALSE(
        usage_list_has_error(cv::testing::AsRecord(parse(R"([{"runner":{"usage":{"error":null}}},{}])"))));
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_usage_list(ctx, cv::testing::AsRecord(json::array()));
              }).text,
              "HOST  COLLECTED  PRODUCTS  ERROR\nhosts collecting: 0\n");
    // A null collects replaces the whole page with one sentence.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_usage_detail(ctx, cv::testing::AsRecord(parse(R"({"host":"h1","collects":null})")));
              }).text,
              "h1 collects no usage\n");
    const json detail =
        parse(R"({"host":"h1","health":{"last_collection":"2024-05-01T10:00:00.5Z","products":2},
        "collects":{"object":"u","interval":"24h","port":9000,"unmapped":"drop",
                    "products":[{"name":"Office","match":["office*","winword"]},{"name":"Zip"}],
                    "web":{"domains":["a.com","b.com"]}}})");
    // Here the fraction is cut, .5Z becoming Z. Zip has no match list but keeps the separating
    // blank, so its line ends in a space.
    EXPECT_EQ(
        capture_view([&](const auto& ctx) { print_usage_detail(ctx, cv::testing::AsRecord(detail)); }).text,
        "host:          h1\nobject:        u\ninterval:      24h\nport:          9000\nunmapped:      drop\n"
        "collected:     2024-05-01T10:00:00Z\nproducts seen: 2\nerror:         -\n"
        "\nproducts:\n  Office office*, winword\n  Zip \n"
        "\nweb domains (nothing else is recorded):\n  a.com, b.com\n");
    // An empty domains list is stated in words, while a missing products list drops its section.
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            print_usage_detail(
                ctx, cv::testing::AsRecord(parse(R"({"host":"h","collects":{"web":{"domains":[]}}})")));
        }).text,
        "host:          h\nobject:        -\ninterval:      -\nport:          -\nunmapped:      -\n"
        "collected:     -\nproducts seen: -\nerror:         -\n\nno web domains: no browser is observed\n");
}
}  // namespace
}  // namespace cv::commands
