// The rules over agent records the fleet commands share.
#include "cv-commands/cmds/fleet/common.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::commands {
namespace {

using nlohmann::json;

TEST(SelectionRules, ActionIdOfStringMembersOnly) {
    EXPECT_TRUE(match_action_id("a1", json{{"action_id", "a1"}}));
    EXPECT_FALSE(match_action_id("a1", json{{"action_id", "A1"}}));
    EXPECT_FALSE(match_action_id("1", json{{"action_id", 1}}));
}

}  // namespace
}  // namespace cv::commands
