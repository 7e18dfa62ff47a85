/*
 * Checks versions, their order, and requirements matched against them. parse_version splits a text
 * into three 64-bit numbers, a pre-release and build metadata; parse_version_req turns a text into
 * a list of comparators, and version_matches needs all of them to hold. Both parsers throw
 * cv::Error with a message naming the part being read, while try_parse_version gives an empty
 * result for the same faults.
 */
#include "cv-core/semver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cv-core/error.hpp"

namespace cv::core {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(Version, Parses) {
    // Only the first hyphen starts the pre-release, so the one in "x-y" belongs to it, and "+"
    // ends it. Build metadata may hold numbers with leading zeros, so "007" is kept.
    const Version v = parse_version("1.22.333-rc.1.x-y+build.007");
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 22u);
    EXPECT_EQ(v.patch, 333u);
    EXPECT_EQ(v.pre, "rc.1.x-y");
    EXPECT_EQ(v.build, "build.007");
    EXPECT_EQ(version_text(v), "1.22.333-rc.1.x-y+build.007");
    EXPECT_EQ(version_text(parse_version("0.0.0")), "0.0.0");
    // The largest value a part can hold; one more is refused in the error cases below.
    EXPECT_EQ(parse_version("18446744073709551615.0.0").major, UINT64_MAX);
    EXPECT_EQ(parse_version("1.0.0+b").build, "b");
    // "0a" is not a number, so its leading zero is allowed, unlike the pre-release "01".
    EXPECT_EQ(parse_version("1.0.0-0a").pre, "0a");
}

TEST(Version, Errors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty string, expected a semantic version"},
        {"1", "unexpected end of input while parsing minor version number"},
        {"1.2", "unexpected end of input while parsing patch version number"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.02.3", "invalid leading zero in minor version number"},
        {"1.2.03", "invalid leading zero in patch version number"},
        {"1.2.3.4", "unexpected character '.' after patch version number"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1-2.3", "unexpected character '-' after major version number"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-a_b", "unexpected character '_' while parsing pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3+a+b", "unexpected character '+' while parsing build metadata"},
        {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_THAT([&text = text] { parse_version(text); }, ThrowsMessage<cv::Error>(StrEq(message)));
        EXPECT_FALSE(try_parse_version(text).has_value());
    }
}

TEST(Version, PrecedenceFollowsSemVer) {
    // The ordering example of Semantic Versioning 2.0.0, ascending.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0"};
    // Neighbours are compared both ways, which catches a comparison that is right only in one
    // direction. The step from beta.2 to beta.11 needs numeric identifiers to be compared as
    // numbers, as text order would reverse it.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(ordered[i]);
        EXPECT_TRUE(compare_precedence(parse_version(ordered[i]), parse_version(ordered[i + 1])) < 0);
        EXPECT_TRUE(compare_precedence(parse_version(ordered[i + 1]), parse_version(ordered[i])) > 0);
    }
    // Build metadata has no part in precedence, so versions with different text can still compare
    // as equal.
    EXPECT_TRUE(compare_precedence(parse_version("1.0.0+a"), parse_version("1.0.0+b")) == 0);
}

TEST(VersionReq, MatchesLikeCargo) {
    // A bare version acts as a caret, which holds the leftmost non-zero part: ^0.2.3 covers 0.2.3
    // up to but not including 0.3.0. Parts left out widen a comparator, so ">1.2" starts after the
    // whole 1.2 series and refuses 1.2.9. A pre-release matches only if a comparator with the same
    // three numbers has one too: ">=1.2.3-rc.1" takes 1.2.3-rc.2 but not 1.2.4-rc.1, and "*" takes
    // none.
    const struct {
        std::string req;
        std::string version;
        bool expected;
    } cases[] = {
        {"*", "3.4.5", true},
        {"x", "0.0.1", true},
        {"*", "1.0.0-rc.1", false},
        {"1.2.3", "1.9.0", true},
        {"1.2.3", "2.0.0", false},
        {"1.2.3", "1.2.2", false},
        {"^0.2.3", "0.2.9", true},
        {"^0.2.3", "0.3.0", false},
        {"^0.0.3", "0.0.4", false},
        {"^1", "1.99.0", true},
        {"^0", "0.9.0", true},
        {"^0.2", "0.3.0", false},
        {"~1.2.3", "1.2.9", true},
        {"~1.2.3", "1.3.0", false},
        {"~1", "1.9.0", true},
        {"=1.2.3", "1.2.3", true},
        {"=1.2", "1.2.7", true},
        {"=1.2.3", "1.2.4", false},
        {">1.2", "1.3.0", true},
        {">1.2", "1.2.9", false},
        {">=1.2.3", "1.2.3", true},
        {"<2", "1.99.99", true},
        {"<2", "2.0.0", false},
        {"<=1.2.3", "1.2.3", true},
        {">=1.2, <1.5", "1.4.9", true},
        {">=1.2, <1.5", "1.5.0", false},
        {" >= 1.2 ,< 1.5 ", "1.2.0", true},
        {"1.*", "1.7.0", true},
        {"1.*", "2.0.0", false},
        {"1.2.x", "1.2.9", true},
        {"1.2.X", "1.3.0", false},
        {">=1.*", "1.0.0", true},
        {">=1.2.3-rc.1", "1.2.3-rc.2", true},
        {">=1.2.3-rc.1", "1.2.4-rc.1", false},
        {">=1.2.3-rc.1", "1.2.3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req + " on " + c.version);
        EXPECT_EQ(version_matches(parse_version_req(c.req), parse_version(c.version)), c.expected);
    }
}

TEST(VersionReq, ParsedComparators) {
    const VersionReq r = parse_version_req("1.*");
    ASSERT_EQ(r.comparators.size(), 1u);
    EXPECT_EQ(r.comparators[0].op, VersionOp::Wildcard);
    // A wildcard part is stored as absent, not as zero, so it can be told from "1.0".
    EXPECT_EQ(r.comparators[0].minor, std::nullopt);
    EXPECT_EQ(parse_version_req("1.2").comparators[0].op, VersionOp::Caret);
    // Build metadata in a requirement is accepted but does not end up in pre.
    EXPECT_EQ(parse_version_req(">=1.2.3-rc.1+build").comparators[0].pre, "rc.1");
    // A lone star leaves no comparators, and the empty list then matches any version without a
    // pre-release.
    EXPECT_TRUE(parse_version_req(" * ").comparators.empty());
}

TEST(VersionReq, Errors) {
    std::string many = "1";
    // Adds 32 comparators to the first, giving 33, which is over the limit.
    for (int i = 0; i < 32; ++i) many += ",1";
    // A pre-release needs all three numbers before it, so "1.2-rc" stops at the hyphen. After a
    // wildcard part only a comma or the end may follow. The message for a lone wildcard repeats
    // the character that was written, and it applies wherever the wildcard stands in the list.
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty string, expected a version requirement"},
        {"abc", "unexpected character 'a' while parsing major version number"},
        {">=", "unexpected end of input while parsing major version number"},
        {"1,", "unexpected end of input while parsing major version number"},
        {"1.2-rc", "unexpected character '-' after minor version number"},
        {"1.*.3", "unexpected character after wildcard in version req"},
        {"1.* x", "unexpected character after wildcard in version req"},
        {"*, 1", "wildcard req (*) must be the only comparator in the version req"},
        {"1, x", "wildcard req (x) must be the only comparator in the version req"},
        {"01", "invalid leading zero in major version number"},
        {"1.2.3 4", "unexpected character '4' after patch version number"},
        {">>1", "unexpected character '>' while parsing major version number"},
        {many, "excessive number of version comparators"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_THAT([&text = text] { parse_version_req(text); }, ThrowsMessage<cv::Error>(StrEq(message)));
    }
}

}  // namespace
}  // namespace cv::core
