// Change-impact texts and the preview views built on them.
#include "cv-commands/views/impact_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-commands/views/preview.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;
using testing::AsRecord;

// Text of a record push that carries no figures: every label stays, with "-" for its value. The
// push-effect case further down builds on the same constant, so a changed label or width is
// corrected once for both.
const std::string kEmptyRecordPush =
    "records:             -\nmatched:             -\nhosts created:       -\nhosts changed:       -\n"
    "hosts losing labels: -\nagents changed:      - of -\nkeys changed:        -\nsensitive keys:      -\n"
    "members added:       -\nmembers removed:     -\nmembers pending:     -\n";

TEST(TargetImpact, RecordPush) {
    // Null input and a targets member that is an array both give the record-push layout. The
    // target-set layout tested below appears when targets is an object.
    EXPECT_EQ(render_target_impact(AsRecord(json(nullptr)), CellForm::bytes), kEmptyRecordPush);
    EXPECT_EQ(render_target_impact(AsRecord(json{{"targets", json::array()}}), CellForm::bytes),
              kEmptyRecordPush);
    // The second change has no host and a string where labels should be an object, and
    // problem_count is a float, so one reply covers both good and mistyped members.
    const json effect = json::parse(R"({
        "changes": [{"host": "h1", "created": true,
                     "labels": {"env": {"after": "prod"}, "app": {"before": "web", "after": "api"}}},
                    {"labels": "x"}],
        "member_changes": [{"change": "add", "user": "ada"}],
        "problem_count": 1.0, "problems": [{"code": "c"}]})");
    const std::string text = render_target_impact(AsRecord(effect), CellForm::bytes);
    // Labels come in name order, app before env, and a missing "before" shows as an en dash. The
    // mistyped change still leaves its line, with nothing on either side of the colon.
    EXPECT_NE(text.find("\n  h1 (created): app: web \u2192 api, env: \u2013 \u2192 prod\n  : \n  add ada \n"),
              std::string::npos)
        << text;
    // A count of 1.0 opens no problems section although a problem is listed; the integer 2 below
    // does.
    EXPECT_EQ(text.find("problems"), std::string::npos);
    const std::string with_problems = render_target_impact(
        AsRecord(json{{"problem_count", 2}, {"problems", {{{"key", "k"}}}}}), CellForm::bytes);
    EXPECT_NE(with_problems.find("problems (2):\n   k: \n"), std::string::npos) << with_problems;
}

TEST(TargetImpact, TargetSetWrite) {
    const json effect = json::parse(R"({"agents_changed": 2, "agents_total": 9,
        "targets": {"set": "db", "count": 3, "version": 4, "changes": [{"change": "added", "key": "k1"}],
                    "dropped_count": 2, "dropped": ["a", 5, "b"]}})");
    // The figures are read from their own members, not worked out from the lists: added stays "-"
    // although one added change is printed, and the dropped heading says 2 above three lines. The
    // number 5 among the dropped names becomes a blank indented line instead of being skipped.
    EXPECT_EQ(
        render_target_impact(AsRecord(effect), CellForm::bytes),
        "target set:      db\ntargets:         3\nadded:           -\nremoved:         -\nchanged:         "
        "-\n"
        "version written: 4\nagents changed:  2 of 9\n  added k1\ndropped records (2):\n  a\n  \n  b\n");
    // A dropped_count of 0 hides the section even when the list has an entry.
    const json none_dropped = json::parse(R"({"targets": {"dropped_count": 0, "dropped": ["a"]}})");
    EXPECT_EQ(render_target_impact(AsRecord(none_dropped), CellForm::bytes).find("dropped"),
              std::string::npos);
}

TEST(AgentsImpact, CountsGroupsAndRequirements) {
    // Zero is printed as 0, not as the "-" of a missing figure, and the kinds are sorted by name.
    EXPECT_EQ(render_agents_impact(
                  AsRecord(json::parse(R"({"agents_changed": 0, "by_kind": {"vector": 2, "alloy": 1}})")), {},
                  CellForm::bytes),
              "agents changed: 0\nby kind:        alloy=1,vector=2\n");
    const json groups =
        json::parse(R"({"groups": [{"key": {"stage": "prod", "owner": "a"}, "agents": ["x", "y"]},
                                                   {"key": {"zone": "z"}, "count": null}]})");
    // With no keys requested, the columns here are the first group's keys in sorted order. The
    // second group has only zone, which gets no column, so its cells are dashes, as is its null
    // count.
    EXPECT_EQ(render_agents_impact(AsRecord(groups), {}, CellForm::bytes),
              "\nOWNER  STAGE  AGENTS\na      prod   x,y\n-      -      -\n");
    // A requested key replaces the columns found in the groups. Its header is upper-cased by
    // Unicode rules, ß becoming SS, so six characters widen to the seven of STRASSE; a plain ASCII
    // conversion would fail here.
    const std::vector<std::string> keys{"stra\u00dfe"};
    EXPECT_EQ(render_agents_impact(AsRecord(groups), keys, CellForm::bytes),
              "\nSTRASSE  AGENTS\n-        x,y\n-        -\n");
    const json req = json::parse(R"({"requirements": [{"rule": "ops", "team": "sre", "four_eyes": true,
                                                        "satisfied": true, "reason": "approved"}, {}]})");
    // An empty requirement is not dropped; it prints a line with just the colon.
    EXPECT_EQ(render_agents_impact(AsRecord(req), {}, CellForm::bytes),
              "\nrequirements:\n  ops team sre, four eyes (satisfied): approved\n  : \n");
}

TEST(PreviewViews, ValidateSummary) {
    // The float artifacts and the numeric agent version test what happens to mistyped figures, and
    // "junk" is a diagnostic that is not an object.
    const json reply =
        json::parse(R"({"checked": {"files": 2, "artifacts": 1.5, "agent_versions": ["1.2", 3, "1.3"]},
        "diagnostics": [
          {"level": "schema", "severity": "error", "code": "a", "message": "in", "file": "layers/x.toml"},
          {"level": "schema", "severity": "error", "code": "b", "message": "out", "file": "routes/r.toml"},
          {"level": "schema", "severity": "warning", "code": "c", "message": "warn", "file": "routes/r.toml"},
          {"level": "spec", "severity": "info", "code": "d", "message": "nofile"},
          "junk"]})");
    // With the prefix "layers/", diagnostics of other files are hidden: the error in routes/r.toml
    // is added to the closing count, the warning is not. A diagnostic without a file is always
    // shown here. Artifacts of 1.5 read as 0 and the version 3 is left out.
    EXPECT_EQ(
        validate_summary_text(AsRecord(reply), std::set<std::string>{"layers/"}, false, CellForm::bytes),
        "error [schema] layers/x.toml: in (a)\ninfo [spec] nofile (d)\n"
        "failed: 2 file(s) changed, 0 artifact(s) rendered for 1.2, 1.3; 1 error(s) in other files\n");
    EXPECT_EQ(validate_summary_text(AsRecord(json::object()), std::nullopt, true, CellForm::bytes),
              "ok: 0 file(s) changed, 0 artifact(s) rendered\n");
    // An empty set of prefixes hides nothing, so no "other files" remark appears.
    const std::string all =
        validate_summary_text(AsRecord(reply), std::set<std::string>{}, true, CellForm::bytes);
    EXPECT_NE(all.find("out (b)"), std::string::npos);
    EXPECT_EQ(all.find("other files"), std::string::npos);
}

TEST(PreviewViews, LogPushEffectAndExplain) {
    const json log = json::parse(R"({"items": [{"revision": 3, "created_by": "bo", "change_set": "x"}]})");
    // A change set that is not an integer shows as "-", while the revision gets its r prefix.
    EXPECT_EQ(spec_log_text(AsRecord(log), false, CellForm::bytes),
              "REVISION  CREATED  AUTHOR  CHANGE SET  MESSAGE\nr3        -        bo      -           -\n");
    // The flag adds the CHANGE column before MESSAGE, and the header is printed even when the
    // reply has no items.
    EXPECT_EQ(spec_log_text(AsRecord(json::object()), true, CellForm::bytes),
              "REVISION  CREATED  AUTHOR  CHANGE SET  CHANGE  MESSAGE\n");
    const json push = json::parse(R"({"exceeded": ["hosts", "keys"]})");
    // The hold line follows the figures and names the exceeded limits; a missing decider shows as
    // "-".
    EXPECT_EQ(push_effect_text(AsRecord(push), true, CellForm::bytes),
              kEmptyRecordPush + "would be held: exceeds hosts,keys (decided by -)\n");
    // With the flag off the same reply prints no hold line, although exceeded is filled.
    EXPECT_EQ(push_effect_text(AsRecord(push), false, CellForm::bytes), kEmptyRecordPush);
    EXPECT_EQ(explain_text(AsRecord(json::object()), CellForm::bytes), "");
}

}  // namespace
}  // namespace cv::commands
