// The progress line of `rollout wait`, which the rollout handler makes itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/cmds/delivery/rollout.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;

// Feeds rollout replies of varying shape to rollout_progress_line and compares the whole line. A
// current_stage that is an integer index into the stages array adds the stage part. Anything else,
// such as 2 with two stages, -1, the float 0.0 or a stages value that is a string, leaves just the
// number and state.
TEST(RolloutProgressLine, CurrentStageOnlyWhenItIsAValidIndex) {
    // The second stage has no name or state, and neither count is usable: 1.5 is no integer and
    // 18446744073709551615 exceeds the signed 64-bit range, hence "- - 0/0".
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
    for (const auto& [rollout, line] : cases)
        EXPECT_EQ(rollout_progress_line(AsRecord(rollout)), line) << rollout;
}

}  // namespace
}  // namespace cv::commands
