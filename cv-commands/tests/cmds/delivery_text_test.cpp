// The texts the change-set and rollout handlers make themselves: the progress line of `rollout
// wait` and the detail text of `changeset show`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/cmds/delivery/rollout.hpp"
#include "cv-commands/views/changeset.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

// Feeds JSON to two text builders and compares what they return. The progress line gains its stage
// part when current_stage is an integer index into the stages array. The change-set detail starts
// with a fixed block of fields and then adds validation, impact and requirements, in that order,
// where they have something to show.
TEST(RolloutProgressLine, CurrentStageOnlyWhenItIsAValidIndex) {
    // The second stage lacks name and state, shown as "-", and its counts fall back to 0 because
    // 1.5 is no integer and the other number does not fit a signed 64-bit one.
    const json stages =
        json::array({{{"name", "canary"}, {"state", "baking"}, {"agents_applied", 3}, {"agents_total", 10}},
                     {{"agents_applied", 1.5}, {"agents_total", 18446744073709551615u}}});
    const std::pair<json, std::string> cases[] = {
        {{{"number", 4}, {"state", "running"}, {"current_stage", 0}, {"stages", stages}},
         "RO-4 running: stage canary baking 3/10"},
        {{{"number", 4}, {"state", "running"}, {"current_stage", 1}, {"stages", stages}},
         "RO-4 running: stage - - 0/0"},
        {{{"number", 4}, {"state", "running"}, {"current_stage", 2}, {"stages", stages}}, "RO-4 running"},
        {{{"number", 4}, {"state", "running"}, {"current_stage", -1}, {"stages", stages}}, "RO-4 running"},
        {{{"number", 4}, {"state", "running"}, {"current_stage", 0.0}, {"stages", stages}}, "RO-4 running"},
        {{{"number", 4}, {"state", "running"}, {"current_stage", 0}, {"stages", "x"}}, "RO-4 running"},
        {{{"number", "4"}, {"state", 5}}, "RO-\"4\" "},
        {json::object(), "RO-null "},
    };
    for (const auto& [rollout, line] : cases) EXPECT_EQ(rollout_progress_line(rollout), line) << rollout;
}

TEST(ChangesetDetail, SectionsInOrderAndOnlyWithContent) {
    // What an empty object gives: missing numbers print as null after their prefix, the missing
    // title leaves the space behind CS-null, and the link comes from the third argument.
    const std::string fields =
        "change set:   CS-null \nstate:        -\nexternal ref: -\nauthor:       -\nbase:         rnull\n"
        "files:        -\nvalidated:    -\napproved:     -\nlink:         L\n";
    EXPECT_EQ(render_changeset(json::object(), json::object(), "L"), fields);
    // Nothing that reads: no heading.
    const json empty_sections = {{"validation", {{"diagnostics", json::array({1, "x"})}}},
                                 {"impact", json::array()},
                                 {"requirements", json::array()}};
    // The diagnostics 1 and "x" are not objects, so they yield no line and the heading goes too.
    EXPECT_EQ(render_changeset(empty_sections, {{"items", json::array()}}, "L"), fields);

    // An empty impact object still gets its heading, unlike the empty array above. The text "yes"
    // is not the boolean true, so the requirement's box stays unticked.
    const json change_set = {
        {"number", 5},
        {"title", "Tidy"},
        {"validation",
         {{"diagnostics",
           json::array({{{"severity", "warning"}, {"level", "spec"}, {"code", "spec.y"}, {"message", "m"}},
                        "skipped"})}}},
        {"impact", json::object()},
        {"requirements", json::array({{{"satisfied", "yes"}, {"pattern", "p-*"}}})}};
    const std::string text = render_changeset(change_set, nullptr, "L");
    EXPECT_TRUE(text.starts_with("change set:   CS-5 Tidy\n")) << text;
    const auto validation = text.find("\nvalidation:\n  warning [spec] m (spec.y)\n");
    const auto impact = text.find("\nimpact:\n");
    const auto requirements = text.find("\nrequirements:\n  [ ]  (p-*): \n");
    EXPECT_NE(validation, std::string::npos) << text;
    EXPECT_LT(validation, impact) << text;
    EXPECT_LT(impact, requirements) << text;
    // npos is the largest size_t, so a missing requirements section would pass the comparison
    // above. A missing impact cannot, as nothing is greater than npos.
    EXPECT_NE(requirements, std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
}

}  // namespace
}  // namespace cv::commands
