// The tools' small readers and summaries: the rows of an enrichment table (JSON or comma-separated),
// the kinds of the fields telegraf-parse saw, and the agent version most agents run.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "cv-commands/cmds/tools/module_cache.hpp"
#include "cv-commands/cmds/tools/run_plugin.hpp"
#include "cv-core/error.hpp"
#include "cv-wasm/plugins.hpp"
#include "testing/error_text.hpp"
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

// Cells are cut at every "," (no quoting) and trimmed of Unicode white space; empty cells stay;
// lines end at a line feed, a carriage return before it dropped; blank lines are skipped.
TEST(TableInput, CommaSeparatedRowsUnderAHeaderLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"host,team\nweb-1, ops \r\n\n \t\n\"db\",data\nlast,x",
         R"([{"host":"web-1","team":"ops"},{"host":"\"db\"","team":"data"},{"host":"last","team":"x"}])"},
        {"a,b\n 1 , x \n\n2,\xC2\xA0y\r\n", R"([{"a":"1","b":"x"},{"a":"2","b":"y"}])"},
        {"a,b,c,d\n a , b ,c, ", R"([{"a":"a","b":"b","c":"c","d":""}])"},
        {"a,b\n,", R"([{"a":"","b":""}])"},
        {"w\nword", R"([{"w":"word"}])"},
        {"a,b,c\n\"a,b\",c", R"([{"a":"\"a","b":"b\"","c":"c"}])"},
        // U+00A0, U+3000 and U+0085 are white space; an inner blank stays.
        {"a,b\n\xC2\xA0x y\xE3\x80\x80,\xC2\x85z\r", R"([{"a":"x y","b":"z"}])"},
        {"a,b\n", "[]"},
    };
    for (const auto& [text, rows] : cases) {
        EXPECT_EQ(json(parse_table_input(text)), json::parse(rows)) << text;
    }

    const std::pair<const char*, const char*> failures[] = {
        {"h,i\na,b\na,b,c\n", "row 3: 3 cells for 2 columns"},
        {"h,i\na,b\n\n\u3000\na\n", "row 3: 1 cells for 2 columns"},
        {"h,i\na,b,\n", "row 2: 3 cells for 2 columns"},
        {" \n\r\n", "an empty table"},
        {"[1]", "a JSON table is an array of objects"},
    };
    for (const auto& [text, error] : failures) {
        EXPECT_EQ(cv::testing::error_text([&] { parse_table_input(text); }), error) << text;
    }
}

// A field seen with two or more kinds of value is a type conflict; one seen with one kind is not.
TEST(TelegrafSummary, FieldKindsAndConflicts) {
    std::vector<wasm::SampleResult> results(2);
    results[0].metrics = {
        {"m", {{"host", "a"}}, {{"z", 1}, {"a", 2}, {"m", true}}, "t"},
        {"n", {}, {{"z", 1.5}, {"m", "s"}}, "t"},
        {"o", {{"zone", "eu"}}, {{"m", json::array({1})}, {"a", 3}}, "t"},
    };
    results[1].error = "bad sample";
    EXPECT_EQ(summarize_telegraf_results(results), json::parse(R"({"errors":1,"metrics":3,
        "tag_keys":["host","zone"],"field_keys":["a","m","z"],
        "type_conflicts":{"m":["boolean","other","string"],"z":["float","integer"]}})"));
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
