// Change-impact texts and the preview views built on them.
#include "cv-commands/views/common/impact_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;
using test::kEmptyRecordPush;
using testing::AsRecord;

TEST(TargetImpact, RecordPush) {
    // A null effect and an empty targets array give the same text, that of a push without records.
    EXPECT_EQ(render_target_impact(AsRecord(json(nullptr)), CellForm::bytes), kEmptyRecordPush);
    EXPECT_EQ(render_target_impact(AsRecord(json{{"targets", json::array()}}), CellForm::bytes),
              kEmptyRecordPush);
    // The second change has no host, and its labels are a string instead of an object; it must
    // still get a line.
    const json effect = json::parse(R"({
        "changes": [{"host": "h1", "created": true,
                     "labels": {"env": {"after": "prod"}, "app": {"before": "web", "after": "api"}}},
                    {"labels": "x"}],
        "member_changes": [{"change": "add", "user": "ada"}],
        "problem_count": 1.0, "problems": [{"code": "c"}]})");
    const std::string text = render_target_impact(AsRecord(effect), CellForm::bytes);
    // Labels are ordered by name, so app precedes env although the reply has env first. A missing
    // before value shows as an en dash, and the malformed second change shrinks to "  : ".
    EXPECT_NE(text.find("\n  h1 (created): app: web \u2192 api, env: \u2013 \u2192 prod\n  : \n  add ada \n"),
              std::string::npos)
        << text;
    // The count 1.0 is a floating-point number, and no problems section is written for it even
    // though the array has an entry.
    EXPECT_EQ(text.find("problems"), std::string::npos);
    // The heading takes its number from problem_count, here 2, and not from the one entry in the
    // array.
    const std::string with_problems = render_target_impact(
        AsRecord(json{{"problem_count", 2}, {"problems", {{{"key", "k"}}}}}), CellForm::bytes);
    EXPECT_NE(with_problems.find("problems (2):\n   k: \n"), std::string::npos) << with_problems;
}

TEST(TargetImpact, TargetSetWrite) {
    // Here targets is an object instead of an array, which selects the aligned block of a target
    // set.
    const json effect = json::parse(R"({"agents_changed": 2, "agents_total": 9,
        "targets": {"set": "db", "count": 3, "version": 4, "changes": [{"change": "added", "key": "k1"}],
                    "dropped_count": 2, "dropped": ["a", 5, "b"]}})");
    // The number 5 among the dropped keys is not a string: its line stays, but blank.
    EXPECT_EQ(
        render_target_impact(AsRecord(effect), CellForm::bytes),
        "target set:      db\ntargets:         3\nadded:           -\nremoved:         -\nchanged:         "
        "-\n"
        "version written: 4\nagents changed:  2 of 9\n  added k1\ndropped records (2):\n  a\n  \n  b\n");
    // A dropped_count of 0 hides the section even when the array holds a key.
    const json none_dropped = json::parse(R"({"targets": {"dropped_count": 0, "dropped": ["a"]}})");
    EXPECT_EQ(render_target_impact(AsRecord(none_dropped), CellForm::bytes).find("dropped"),
              std::string::npos);
}

TEST(AgentsImpact, CountsGroupsAndRequirements) {
    // Without agents_total the line has no "of" part, and a count of 0 prints as 0, not as a dash.
    EXPECT_EQ(render_agents_impact(
                  AsRecord(json::parse(R"({"agents_changed": 0, "by_kind": {"vector": 2, "alloy": 1}})")), {},
                  CellForm::bytes),
              "agents changed: 0\nby kind:        alloy=1,vector=2\n");
    const json groups =
        json::parse(R"({"groups": [{"key": {"stage": "prod", "owner": "a"}, "agents": ["x", "y"]},
                                                   {"key": {"zone": "z"}, "count": null}]})");
    // With no keys passed, the columns are the key names of the first group in sorted order. The
    // second group's zone gets no column, and its null count shows as a dash.
    EXPECT_EQ(render_agents_impact(AsRecord(groups), {}, CellForm::bytes),
              "\nOWNER  STAGE  AGENTS\na      prod   x,y\n-      -      -\n");
    // Passed keys replace those found in the groups. Upper-casing the sharp s gives two letters,
    // so the header is one character longer than the key and the column width must follow the
    // header.
    const std::vector<std::string> keys{"stra\u00dfe"};
    EXPECT_EQ(render_agents_impact(AsRecord(groups), keys, CellForm::bytes),
              "\nSTRASSE  AGENTS\n-        x,y\n-        -\n");
    // The empty second requirement still gets a line, with each optional part left out.
    const json req = json::parse(R"({"requirements": [{"rule": "ops", "team": "sre", "four_eyes": true,
                                                        "satisfied": true, "reason": "approved"}, {}]})");
    EXPECT_EQ(render_agents_impact(AsRecord(req), {}, CellForm::bytes),
              "\nrequirements:\n  ops team sre, four eyes (satisfied): approved\n  : \n");
}

TEST(CountAgentsRows, KeysThenCountOrAgents) {
    const std::vector<std::string> keys = {"kind", "version"};
    // A count wins over agents (3, not 9); without one the agents are joined, and with neither the
    // cell is a dash.
    const auto rows = count_agents_rows(json::parse(R"([
        {"key":{"kind":"vector","version":"0.40"},"count":3,"agents":9},
        {"key":{"kind":"telegraf"},"agents":["a1","a2"]},
        {"key":{}}
    ])"),
                                        keys);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (TableRow{"vector", "0.40", "3"}));
    EXPECT_EQ(rows[1], (TableRow{"telegraf", "-", "a1,a2"}));
    EXPECT_EQ(rows[2], (TableRow{"-", "-", "-"}));
}
}  // namespace
}  // namespace cv::commands
