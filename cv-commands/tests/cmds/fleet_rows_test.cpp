
/*
 * Checks the rules that pick entries out of JSON replies by their string members: dropping passed
 * runs, keeping agents of one kind, matching an action id, and collecting kinds and versions. The
 * first two rules edit a json array in place, while the collectors read records and return new
 * lists. Comparison is exact and case-sensitive, and a member of another type counts as no match,
 * not as an error.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "cv-commands/api/record.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/test/test.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;
using test::DeliveryReplies;
using test::parse;

TEST(SelectionRules, DropPassedAndRetainKind) {
    json runs = json::parse(
        R"([{"id":1,"result":"passed"},{"id":2,"result":"Passed"},{"id":3},{"id":4,"result":"failed"},{"id":5,"result":"passed"},"x"])");
    // Removes ids 1 and 5 only. An item without a result, or one that isn't an object, can't be
    // known to have passed and stays.
    drop_passed_items(runs);
    EXPECT_EQ(runs.dump(), R"([{"id":2,"result":"Passed"},{"id":3},{"id":4,"result":"failed"},"x"])");

    json agents = json::parse(
        R"([{"id":1,"kind":"vector"},{"id":2,"kind":"telegraf"},{"id":3},{"id":4,"kind":"Vector"}])");
    json all = agents;
    // No kind means no filter: even the agent without a `kind` stays.
    retain_agents_of_kind(all, std::nullopt);
    EXPECT_EQ(all, agents);
    // Here a missing member loses the item, the reverse of `drop_passed_items`: id 3 has no kind
    // and goes.
    retain_agents_of_kind(agents, "vector");
    EXPECT_EQ(agents.dump(), R"([{"id":1,"kind":"vector"}])");
}

TEST(SelectionRules, KindVersionAndActionId) {
    EXPECT_EQ(agent_kind_version(
                  "vector", cv::testing::AsRecord(json{{"agent_kind", "vector"}, {"version", "0.40.1"}})),
              "0.40.1");
    EXPECT_EQ(agent_kind_version(
                  "vector", cv::testing::AsRecord(json{{"agent_kind", "telegraf"}, {"version", "1.30"}})),
              std::nullopt);
    // The kind matches, but a numeric version isn't turned into "1"; it gives no version at all.
    EXPECT_EQ(
        agent_kind_version("vector", cv::testing::AsRecord(json{{"agent_kind", "vector"}, {"version", 1}})),
        std::nullopt);
    EXPECT_TRUE(match_action_id("a1", json{{"action_id", "a1"}}));
    EXPECT_FALSE(match_action_id("a1", json{{"action_id", "A1"}}));
    EXPECT_FALSE(match_action_id("1", json{{"action_id", 1}}));
}

// The kinds of a host's agents, the agents of one kind and the versions of one kind's bundles take
// string members only, compared exactly, in order.
TEST(ReplyCollectors, KindsAndVersionsOfStringMembersOnly) {
    // This local hides the `parse` function named by the using declaration above, so the calls
    // below go through the object.
    DeliveryReplies parse;
    const Record agents = parse(R"([{"kind":"vector","id":"a"},{"kind":7},"vector",{"kind":"Vector"},
                                    {"kind":"telegraf","kind":"vector","id":"b"},{"id":"c"}])");
    // Of the object with two `kind` members the later one counts, so "b" is a vector. Repeated
    // kinds are not merged.
    EXPECT_EQ(host_agent_kinds(agents), (std::vector<std::string>{"vector", "Vector", "vector"}));
    const std::vector<Record> vectors = filter_items_by_kind(agents, "vector");
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0]["id"].string(), "a");
    EXPECT_EQ(vectors[1]["id"].string(), "b");
    // A lone object isn't treated as a list of one.
    EXPECT_TRUE(filter_items_by_kind(parse(R"({"kind":"vector"})"), "vector").empty());
    EXPECT_TRUE(host_agent_kinds(parse("null")).empty());

    const Record bundles =
        parse(R"([{"agent_kind":"vector","version":"0.40.1"},{"agent_kind":"vector","version":1},
                                     {"agent_kind":"telegraf","version":"1.30"},{"agent_kind":"vector","version":"0.41.0"}])");
    EXPECT_EQ(collect_bundle_matches(bundles, core::AgentKind::Vector),
              (std::vector<std::string>{"0.40.1", "0.41.0"}));
}
}  // namespace
}  // namespace cv::commands
