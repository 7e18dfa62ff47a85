/*
 * Checks the spec kinds and the name rules: the fixed order of kinds with their names and
 * directories, the refusal of unknown names, and which texts pass as slugs, object names,
 * printable text and identifiers. The kind tests go from enum to text and back, while the rule
 * tests run rows of NameCase through a predicate.
 */
#include "cv-spec/schema/kinds.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cv-core/error.hpp"

namespace {

using namespace cv::spec;

TEST(SpecKinds, NamesAndDirectoriesFollowTheFixedOrder) {
    // In the order of the enum, since one index serves all_spec_kinds, the enum value and this
    // array. A new kind needs its name here at the same place: the loop runs to the size of
    // all_spec_kinds and would read past a shorter array.
    const char* names[] = {"Layer",          "Route",      "Secret",     "Test",     "TestModule",
                           "Monitor",        "Suite",      "Usage",      "Workload", "RolloutPolicy",
                           "ApprovalPolicy", "Settings",   "Placement",  "Template", "Targets",
                           "Pipeline",       "Attachment", "Environment"};
    for (std::size_t i = 0; i < all_spec_kinds.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(all_spec_kinds[i]), i);
        EXPECT_EQ(spec_kind_name(all_spec_kinds[i]), names[i]);
        EXPECT_EQ(spec_kind_from_str(names[i]), all_spec_kinds[i]);
        EXPECT_TRUE(spec_kind_directory(all_spec_kinds[i]).ends_with("/"));
    }
    // Directories do not follow from the names by one rule: the policies share a parent, usage/
    // has no plural and test-modules/ gains a hyphen.
    EXPECT_EQ(spec_kind_directory(SpecKind::ApprovalPolicy), "policies/approval/");
    EXPECT_EQ(spec_kind_directory(SpecKind::RolloutPolicy), "policies/rollout/");
    EXPECT_EQ(spec_kind_directory(SpecKind::Usage), "usage/");
    EXPECT_EQ(spec_kind_directory(SpecKind::TestModule), "test-modules/");
    EXPECT_EQ(spec_kind_from_str("Layer"), SpecKind::Layer);
}

TEST(SpecKinds, UnknownNamesAreRefusedInQuotedForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"layer", "unknown SpecKind \"layer\""},
        {"", "unknown SpecKind \"\""},
        {"Layer ", "unknown SpecKind \"Layer \""},
        {"Te\"st", "unknown SpecKind \"Te\\\"st\""},
    };
    for (const auto& [text, message] : cases) {
        try {
            spec_kind_from_str(text);
            ADD_FAILURE() << text;
        } catch (const cv::Error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // Agent kinds are matched exactly too, but in lower case, unlike the capitalised spec kinds.
    EXPECT_EQ(agent_kind_from_str("alloy"), AgentKind::Alloy);
    EXPECT_THROW(agent_kind_from_str("Alloy"), cv::Error);
}

struct NameCase {
    std::string text;
    bool ok;
};

// Lower-case letters, digits and hyphens, 1 to 63 characters; a hyphen may end a slug but not
// start it.
TEST(NameRules, Slugs) {
    const NameCase cases[] = {
        {"a", true},
        {"7", true},
        {"team-", true},
        {"platform-team-2", true},
        {"-team", false},
        {"Team", false},
        {"a_b", false},
        {"a.b", false},
        {"", false},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_slug(c.text), c.ok) << c.text;
}

// A Layer name may hold inner dots and hyphens, up to 253 characters, and must begin and end with
// a letter or digit. Secret names follow another rule: capitals and underscores pass, dots and
// hyphens do not, and 300 characters are accepted.
TEST(NameRules, ObjectNames) {
    const NameCase cases[] = {
        {"a", true},
        {"1", true},
        {"web.front-end", true},
        {".a", false},
        {"a.", false},
        {"-a", false},
        {"a-", false},
        {"Web", false},
        {"", false},
        {"a_b", false},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_object_name(SpecKind::Layer, c.text), c.ok) << c.text;
    const NameCase secrets[] = {
        {"DB_PASSWORD", true},
        {"_", true},
        {"9lives", true},
        {"a-b", false},
        {"a.b", false},
        {"", false},
        {std::string(300, 'Z'), true},
    };
    for (const auto& c : secrets) EXPECT_EQ(is_valid_object_name(SpecKind::Secret, c.text), c.ok) << c.text;
}

TEST(NameRules, PrintableTextAndIdentifiers) {
    std::string letters256, letters257;
    // Each é takes two bytes in UTF-8, so 256 of them are 512 bytes and still pass: the limit
    // counts characters, not bytes.
    for (int i = 0; i < 256; ++i) letters256 += "\xC3\xA9";
    letters257 = letters256 + "\xC3\xA9";
    const NameCase printable[] =
        {
            {"", true},          {letters256, true}, {letters257, false},
            {"a\tb", false},     {"a\nb", false},    {"\x7F", false},
            {"\xC2\x85", false}, {"\xC2\xA0", true}, {"\xE2\x80\x8B", true},  // format characters pass
        };
    for (const auto& c : printable) EXPECT_EQ(is_printable_text(c.text), c.ok) << c.text;
    const NameCase identifiers[] = {{"_", true}, {"1abc", true}, {"", false}, {"a-b", false}, {"a.b", false}};
    for (const auto& c : identifiers) EXPECT_EQ(is_identifier(c.text), c.ok) << c.text;
}

}  // namespace
