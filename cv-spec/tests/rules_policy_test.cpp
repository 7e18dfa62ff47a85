/*
 * Runs short spec bodies for rollout policies and placements through the reader and then the
 * matching rule function, and compares the resulting rows of code, path and message with an exact
 * list, so order and repeats count. The row helpers put the fields a test does not care about in
 * front of the body. Where text cannot carry a value, the record is filled in C++ and handed to
 * the rule function directly.
 */
#include <cmath>
#include <limits>

#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

// The fixed line ends in a newline so the body can add further keys. A body must not set appliesTo
// again, as TOML rejects a repeated key.
std::vector<Row> rollout_rows(std::string_view body) {
    return rules_testing::check_rows<RolloutPolicy>(
        "RolloutPolicy", "appliesTo = { agentKinds = [\"telegraf\"] }\n" + std::string(body),
        check_rollout_policy_rules);
}

std::vector<Row> placement_rows(std::string_view body) {
    return rules_testing::check_rows<Placement>("Placement", "among = {}\ncount = 1\n" + std::string(body),
                                                check_placement_rules);
}

TEST(RolloutPolicyRules, StagesAndBakeTimes) {
    EXPECT_EQ(
        rollout_rows("stages = []"),
        (std::vector<Row>{{"rollout.no_stages", "spec.stages", "a RolloutPolicy needs at least one stage"}}));
    // An empty bakeTime counts as given and fails, while the stages of the guardrail test below
    // leave it out and get no finding.
    EXPECT_EQ(rollout_rows(R"(stages = [
  { name = "a", selector = {}, bakeTime = "30m" },
  { name = "b", selector = {}, bakeTime = "half an hour" },
  { name = "c", selector = {}, bakeTime = "" },
])"),
              (std::vector<Row>{{"spec.invalid_duration", "", "invalid bakeTime \"half an hour\""},
                                {"spec.invalid_duration", "", "invalid bakeTime \"\""}}));
}

TEST(RolloutPolicyRules, GuardrailsAreRatiosAndNaNFails) {
    // The message names no field, so two guardrails out of range give two equal rows: -0.1 and 1.5
    // yield {range, range}. Both ends, 0 and 1, pass.
    const Row range{"rollout.guardrail_range", "spec.guardrails", "guardrails are ratios between 0 and 1"};
    EXPECT_EQ(rollout_rows("stages = [{ name = \"a\", selector = {} }]\nguardrails = { minInSyncRatio = 0, "
                           "maxHealthRegression = 0.5, maxNotReporting = 1 }"),
              std::vector<Row>{});
    EXPECT_EQ(
        rollout_rows("stages = [{ name = \"a\", selector = {} }]\nguardrails = { minInSyncRatio = -0.1, "
                     "maxNotReporting = 1.5 }"),
        (std::vector<Row>{range, range}));
    // NaN cannot be written in a spec file; the record can still hold it.
    RolloutPolicy policy;
    // One stage keeps the rollout.no_stages row out of the result.
    policy.stages.push_back(Stage{});
    // Comparisons with NaN are false, so a check of the form x < 0 || x > 1 would let it through.
    policy.guardrails.max_health_regression = std::numeric_limits<double>::quiet_NaN();
    Findings findings{std::string(rules_testing::kFile)};
    check_rollout_policy_rules(policy, findings);
    EXPECT_EQ(rules_testing::rows(findings), std::vector<Row>{range});
}

TEST(PlacementRules, LabelGraceAndSpread) {
    const Row one{"placement.label", "spec.label", "label sets exactly one key"};
    struct Case {
        std::string body;
        std::vector<Row> want;
    };
    // The letter v is accepted as a value below, so length alone gets this one rejected.
    const std::string long_value(257, 'v');
    const Case cases[] = {
        {"label = { active = \"yes\" }\nspread = \"zone\"\ngrace = \"10m\"", {}},
        {"label = {}", {one}},
        {"label = { a = \"1\", b = \"2\" }", {one}},
        {"label = { Bad = \"1\", \"x-\" = \"2\" }",
         {one,
          {"placement.label", "spec.label", "invalid label \"Bad\""},
          {"placement.label", "spec.label", "invalid label \"x-\""}}},
        {"label = { k = \"" + long_value + "\" }",
         {{"placement.label", "spec.label", "invalid label \"k\""}}},
        {"label = { k = \"a\\tb\" }", {{"placement.label", "spec.label", "invalid label \"k\""}}},
        {"label = { k = \"v\" }\ngrace = \"later\"",
         {{"spec.invalid_duration", "spec.grace", "invalid grace \"later\""}}},
        {"label = { k = \"v\" }\nspread = \"zone-\"",
         {{"placement.spread", "spec.spread", "invalid spread key \"zone-\""}}},
    };
    for (const Case& c : cases) EXPECT_EQ(placement_rows(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace cv::spec
