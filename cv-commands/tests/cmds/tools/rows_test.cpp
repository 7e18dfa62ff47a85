// The tools' small readers: the rows of a JSON enrichment table and the agent version most agents run.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "cv-commands/cmds/tools/module_cache.hpp"
#include "cv-commands/cmds/tools/run_plugin.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;

TEST(JsonTableRows, ObjectsOnly) {
    EXPECT_EQ(json_table_rows({json{{"a", "1"}}, json{{"b", "2"}}}).size(), 2u);
    EXPECT_TRUE(json_table_rows({}).empty());
    try {
        json_table_rows({json{{"a", "1"}}, json(5)});
        FAIL() << "expected a failure";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "a JSON table is an array of objects");
    }
}

TEST(SelectionRules, MaxVersionGroup) {
    auto pick = [](const char* groups_json) {
        std::optional<VersionCount> best;
        for (const json& g : json::parse(groups_json)) best = max_version_group(best, g);
        return best;
    };
    EXPECT_EQ(pick(R"([{"key":{"version":"1.2.0"},"count":5},{"key":{"version":"1.1.0"},"count":7},
                       {"key":{"version":"1.3.0"},"count":7}])"),
              (VersionCount{7, "1.3.0"}));
    EXPECT_EQ(pick(R"([{"key":{"version":"1.3.0"},"count":7},{"key":{"version":"1.1.0"},"count":7}])"),
              (VersionCount{7, "1.3.0"}));
    EXPECT_EQ(
        pick(
            R"([{"key":{},"count":99},{"key":{"version":""},"count":50},{"key":{"version":"0.9"},"count":"x"}])"),
        (VersionCount{0, "0.9"}));
    EXPECT_EQ(pick(R"([{"key":{"version":"2.0"},"count":9223372036854775808}])"), (VersionCount{0, "2.0"}));
    EXPECT_EQ(pick(R"([{"key":{"version":7},"count":3},{"count":4}])"), std::nullopt);
    EXPECT_EQ(pick("[]"), std::nullopt);
}

}  // namespace
}  // namespace cv::commands
