/*
 * Tests the helpers that turn replies and local data into table rows, text lines and JSON records,
 * along with small rules that filter or pick items. Inputs are mostly inline JSON, read through
 * AsRecord where a helper takes a record. Many cases use mistyped or out-of-range members, because
 * the helpers are expected to fall back to a dash, a zero or no result instead of failing. Some
 * helpers change their argument in place, so those cases check the argument after the call. The
 * file-name order is tested on real files in a temporary home.
 */
#include "cv-commands/views/common/rows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;

TEST(HistoryRows, CellsWithAndWithoutPath) {
    // The change_set values step through the ways a number can be unusable: a string, 2^63 (one
    // above the largest signed 64-bit integer), a float and null. Only 17 and -5 are integers that
    // fit.
    const json items = json::parse(R"([
        {"revision": 42, "created_at": "2024-05-01T12:34:56.789Z", "created_by": "ann", "change_set": 17,
         "change": "modified", "message": "tune"},
        {"revision": 43, "created_by": "bob", "change_set": "17", "message": ""},
        {"revision": 44, "change_set": 9223372036854775808},
        {"revision": 45, "change_set": 1.0},
        {"revision": 46, "change_set": -5},
        {"revision": 47, "change_set": null}
    ])");
    const auto rows = history_rows(cv::testing::AsRecord(items), false);
    ASSERT_EQ(rows.size(), 6u);
    // Fractions of a second are cut, not rounded: 56.789 stays 56.
    EXPECT_EQ(rows[0], (TableRow{"r42", "2024-05-01T12:34:56Z", "ann", "CS-17", "tune"}));
    // An empty message gives the same dash as a missing one.
    EXPECT_EQ(rows[1], (TableRow{"r43", "-", "bob", "-", "-"}));
    EXPECT_EQ(rows[2][3], "-");
    EXPECT_EQ(rows[3][3], "-");
    // The sign is kept behind the prefix, hence two dashes.
    EXPECT_EQ(rows[4][3], "CS--5");
    EXPECT_EQ(rows[5][3], "-");
    const auto with_path = history_rows(cv::testing::AsRecord(items), true);
    // Asking for the path form puts the change cell before the message, so every row grows from
    // five cells to six.
    EXPECT_EQ(with_path[0], (TableRow{"r42", "2024-05-01T12:34:56Z", "ann", "CS-17", "modified", "tune"}));
    // An object where the list of items is expected yields no rows and no failure.
    EXPECT_TRUE(history_rows(cv::testing::AsRecord(json::object()), true).empty());
}

TEST(SuiteTestRow, FieldsAndEntry) {
    // The selector text comes from the caller, and the third cell is a dash because the record has
    // no member for it.
    EXPECT_EQ(suite_test_row(AsRecord(json{{"name", "login"}, {"path", "tests/login.toml"}}),
                             "testSelector(team=web)"),
              (TableRow{"login", "testSelector(team=web)", "-", "tests/login.toml"}));
}

TEST(TextLines, IndentedAndKeyValues) {
    std::string out = "owner changed on 2 host(s)\n";
    const std::vector<std::string> hosts = {"a", "b"};
    // Lines are appended to out, so the heading already in it must survive.
    indented_lines(hosts, CellForm::bytes, out);
    EXPECT_EQ(out, "owner changed on 2 host(s)\n  a\n  b\n");

    std::map<std::string, std::vector<json>> matrix;
    matrix["os"] = {"a", "b"};
    // One value of each JSON type: strings are written bare, as in os=[a,b], and the others in
    // their JSON form. The map makes the lines come out in key order whatever the order of
    // insertion.
    matrix["n"] = {1, 2.5, true, nullptr, json::array({1}), json{{"k", "v"}}};
    matrix["empty"] = {};
    EXPECT_EQ(key_values_text(matrix),
              (std::vector<std::string>{"empty=[]", "n=[1,2.5,true,null,[1],{\"k\":\"v\"}]", "os=[a,b]"}));
}

TEST(WaitingGroupLines, OneCaseAndSeveral) {
    const std::vector<WaitingGroup> groups = {{"g1", "waiting for a runner", {"case-a"}},
                                              {"g2", "waiting for approval", {"x", "y", "z"}},
                                              {"g3", "queued", {}}};
    std::unordered_set<std::string> seen = {"old"};
    // A group with exactly one case is named by that case; any other size, zero included, is given
    // as a number of cases.
    EXPECT_EQ(waiting_group_lines(groups, seen),
              (std::vector<std::string>{"case-a: waiting for a runner", "3 cases waiting for approval",
                                        "0 cases queued"}));
    // The call adds the id of each group to the caller's set and leaves earlier ids in place.
    EXPECT_EQ(seen, (std::unordered_set<std::string>{"g1", "g2", "g3", "old"}));
}

TEST(RecordSerializers, FilesChangesStatusAndLiterals) {
    const std::vector<std::pair<std::string, std::string>> files = {{"lib/a.js", "export {}"}, {"b.js", ""}};
    EXPECT_EQ(module_file_values(files).dump(),
              R"([{"content":"export {}","path":"lib/a.js"},{"content":"","path":"b.js"}])");

    // In an overlay a nullopt marks a deleted file. The entries are given out of path order to
    // show that the output is sorted by path.
    const Overlay overlay = {
        {"layers/new.toml", "x = 1\n"}, {"layers/gone.toml", std::nullopt}, {"tests/t.toml", "y\n"}};
    const SpecFileMap base = {{"layers/gone.toml", "old\n"}, {"tests/t.toml", "z\n"}};
    // A deletion is written as null content, which keeps it distinct from a file that was emptied.
    EXPECT_EQ(file_change_values(overlay).dump(),
              R"([{"content":null,"path":"layers/gone.toml"},{"content":"x = 1\n","path":"layers/new.toml"},)"
              R"({"content":"y\n","path":"tests/t.toml"}])");
    // The base decides the change: a path missing from it is added, one present in it is modified.
    EXPECT_EQ(
        status_entry_values(overlay, base).dump(),
        R"([{"change":"deleted","path":"layers/gone.toml"},{"change":"added","path":"layers/new.toml"},)"
        R"({"change":"modified","path":"tests/t.toml"}])");
    EXPECT_EQ(file_change_values({}).dump(), "[]");

    const std::vector<TypedValue> typed = {{12, "#user", 5}, {30, "input[name=q]", 0}};
    // The output holds where a literal was typed and its length; a length of 0 still gives an
    // entry.
    EXPECT_EQ(
        serialize_typed_literals(typed).dump(),
        R"([{"length":5,"line":12,"selector":"#user"},{"length":0,"line":30,"selector":"input[name=q]"}])");
}

TEST(RecordSerializers, DiffEntriesCarryTheUnifiedDiff) {
    // tests/t.toml has the same text on both sides, to see what an unchanged file gives.
    const Overlay overlay = {
        {"layers/new.toml", "x = 1\n"}, {"layers/gone.toml", std::nullopt}, {"tests/t.toml", "z\n"}};
    const SpecFileMap base = {{"layers/gone.toml", "old\n"}, {"tests/t.toml", "z\n"}};
    // The unchanged file is still "modified", with an empty diff, since its path is in the base.
    // In the hunk headers a side without lines is 0,0 and a side of one line is written without
    // its count.
    EXPECT_EQ(diff_entry_values(overlay, base), json::parse(R"([
        {"path": "layers/gone.toml", "change": "deleted",
         "unified": "--- a/layers/gone.toml\n+++ b/layers/gone.toml\n@@ -1 +0,0 @@\n-old\n"},
        {"path": "layers/new.toml", "change": "added",
         "unified": "--- a/layers/new.toml\n+++ b/layers/new.toml\n@@ -0,0 +1 @@\n+x = 1\n"},
        {"path": "tests/t.toml", "change": "modified", "unified": ""}
    ])"));
    EXPECT_EQ(diff_entry_values({}, base).dump(), "[]");
}

TEST(JsonTableRows, ObjectsOnly) {
    EXPECT_EQ(json_table_rows({json{{"a", "1"}}, json{{"b", "2"}}}).size(), 2u);
    EXPECT_TRUE(json_table_rows({}).empty());
    try {
        // One element that is not an object fails the whole table, even after a good one.
        json_table_rows({json{{"a", "1"}}, json(5)});
        // Without this line a call that does not throw would pass the test unnoticed.
        FAIL() << "expected a failure";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "a JSON table is an array of objects");
    }
}

TEST(SelectionRules, DropPassedAndRetainKind) {
    json runs = json::parse(
        R"([{"id":1,"result":"passed"},{"id":2,"result":"Passed"},{"id":3},{"id":4,"result":"failed"},{"id":5,"result":"passed"},"x"])");
    // Only an exact "passed" is removed. "Passed", an item without a result and even the bare
    // string stay, in their old order.
    drop_passed_items(runs);
    EXPECT_EQ(runs.dump(), R"([{"id":2,"result":"Passed"},{"id":3},{"id":4,"result":"failed"},"x"])");

    json agents = json::parse(
        R"([{"id":1,"kind":"vector"},{"id":2,"kind":"telegraf"},{"id":3},{"id":4,"kind":"Vector"}])");
    // The copy leaves agents untouched as the value to compare with when no kind is given.
    json all = agents;
    retain_agents_of_kind(all, std::nullopt);
    EXPECT_EQ(all, agents);
    // With a kind given, the match is case-sensitive and an agent without a kind is dropped.
    retain_agents_of_kind(agents, "vector");
    EXPECT_EQ(agents.dump(), R"([{"id":1,"kind":"vector"}])");
}

TEST(SelectionRules, MaxVersionGroup) {
    // Folds the groups from left to right, each call receiving the best so far, which starts
    // empty.
    auto pick = [](const char* groups_json) {
        std::optional<VersionCount> best;
        for (const json& g : json::parse(groups_json)) best = max_version_group(best, g);
        return best;
    };
    // The lead goes from 5 to 7 by count, then the tie at 7 goes to the higher version, 1.3.0.
    EXPECT_EQ(pick(R"([{"key":{"version":"1.2.0"},"count":5},{"key":{"version":"1.1.0"},"count":7},
                       {"key":{"version":"1.3.0"},"count":7}])"),
              (VersionCount{7, "1.3.0"}));
    // The same tie with the higher version first shows that a later equal count does not displace
    // it.
    EXPECT_EQ(pick(R"([{"key":{"version":"1.3.0"},"count":7},{"key":{"version":"1.1.0"},"count":7}])"),
              (VersionCount{7, "1.3.0"}));
    // Groups with a missing or empty version are passed over despite their high counts. The
    // unreadable count "x" is taken as 0, which still beats having no best at all.
    EXPECT_EQ(
        pick(
            R"([{"key":{},"count":99},{"key":{"version":""},"count":50},{"key":{"version":"0.9"},"count":"x"}])"),
        (VersionCount{0, "0.9"}));
    // 2^63 does not fit a signed 64-bit count and is read as 0, not wrapped to a negative number.
    EXPECT_EQ(pick(R"([{"key":{"version":"2.0"},"count":9223372036854775808}])"), (VersionCount{0, "2.0"}));
    EXPECT_EQ(pick(R"([{"key":{"version":7},"count":3},{"count":4}])"), std::nullopt);
    EXPECT_EQ(pick("[]"), std::nullopt);
}

TEST(SelectionRules, KindVersionAndActionId) {
    EXPECT_EQ(agent_kind_version(
                  "vector", cv::testing::AsRecord(json{{"agent_kind", "vector"}, {"version", "0.40.1"}})),
              "0.40.1");
    EXPECT_EQ(agent_kind_version(
                  "vector", cv::testing::AsRecord(json{{"agent_kind", "telegraf"}, {"version", "1.30"}})),
              std::nullopt);
    // The kind matches, but a version that is not a string gives no result.
    EXPECT_EQ(
        agent_kind_version("vector", cv::testing::AsRecord(json{{"agent_kind", "vector"}, {"version", 1}})),
        std::nullopt);
    EXPECT_TRUE(match_action_id("a1", json{{"action_id", "a1"}}));
    EXPECT_FALSE(match_action_id("a1", json{{"action_id", "A1"}}));
    // The number 1 is not converted to text, so it does not match "1".
    EXPECT_FALSE(match_action_id("1", json{{"action_id", 1}}));
}

TEST(ByFileName, BytesWithPrefixFirst) {
    const testing::TempHome home;
    const auto dir = home.path() / "test-modules";
    for (const char* name : {"b.js", "a.js", "a", "B.js"})
        home.write_file(std::filesystem::path("test-modules") / name, "x");
    // A directory iterator gives entries in no specified order, so the sort below is what makes
    // the result stable.
    std::vector<std::filesystem::directory_entry> entries(std::filesystem::directory_iterator(dir), {});
    std::sort(entries.begin(), entries.end(), by_file_name);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.path().filename().string());
    // Bytes are compared, so the capital B (0x42) comes before a (0x61), and a name comes before
    // longer names that start with it.
    EXPECT_EQ(names, (std::vector<std::string>{"B.js", "a", "a.js", "b.js"}));
}

}  // namespace
}  // namespace cv::commands
