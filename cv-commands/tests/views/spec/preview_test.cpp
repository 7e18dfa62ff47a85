// Change-impact texts and the preview views built on them.
#include "cv-commands/views/spec/preview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "cv-commands/cmds/tools/module_cache.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;
using test::kEmptyRecordPush;
using testing::AsRecord;

TEST(PreviewViews, ValidateSummary) {
    // Holds one diagnostic per case the filter has to tell apart: inside the prefix, an error
    // outside it, a warning outside it, one without a file, and an element that is no object.
    const json reply =
        json::parse(R"({"checked": {"files": 2, "artifacts": 1.5, "agent_versions": ["1.2", 3, "1.3"]},
        "diagnostics": [
          {"level": "schema", "severity": "error", "code": "a", "message": "in", "file": "layers/x.toml"},
          {"level": "schema", "severity": "error", "code": "b", "message": "out", "file": "routes/r.toml"},
          {"level": "schema", "severity": "warning", "code": "c", "message": "warn", "file": "routes/r.toml"},
          {"level": "spec", "severity": "info", "code": "d", "message": "nofile"},
          "junk"]})");
    // Two diagnostics are printed, the one under layers/ and the one with no file. Of the two
    // hidden in routes/r.toml only the error reaches the closing count, which is why it says 1.
    // The mistyped 1.5 artifacts become 0, and the version 3 drops out of the list.
    EXPECT_EQ(
        validate_summary_text(AsRecord(reply), std::set<std::string>{"layers/"}, false, CellForm::bytes),
        "error [schema] layers/x.toml: in (a)\ninfo [spec] nofile (d)\n"
        "failed: 2 file(s) changed, 0 artifact(s) rendered for 1.2, 1.3; 1 error(s) in other files\n");
    // Missing figures are printed as 0, and the "rendered for" part disappears when there are no
    // agent versions.
    EXPECT_EQ(validate_summary_text(AsRecord(json::object()), std::nullopt, true, CellForm::bytes),
              "ok: 0 file(s) changed, 0 artifact(s) rendered\n");
    // The same reply with an empty set shows every file. Its errors do not matter to the verdict,
    // which is passed in by the caller.
    const std::string all =
        validate_summary_text(AsRecord(reply), std::set<std::string>{}, true, CellForm::bytes);
    EXPECT_NE(all.find("out (b)"), std::string::npos);
    EXPECT_EQ(all.find("other files"), std::string::npos);
}

TEST(PreviewViews, LogPushEffectAndExplain) {
    const json log = json::parse(R"({"items": [{"revision": 3, "created_by": "bo", "change_set": "x"}]})");
    // "x" is no integer, so the change set cell is a dash without the CS- prefix.
    EXPECT_EQ(spec_log_text(AsRecord(log), false, CellForm::bytes),
              "REVISION  CREATED  AUTHOR  CHANGE SET  MESSAGE\nr3        -        bo      -           -\n");
    // Even without items the header appears, here with the extra column the flag asks for.
    EXPECT_EQ(spec_log_text(AsRecord(json::object()), true, CellForm::bytes),
              "REVISION  CREATED  AUTHOR  CHANGE SET  CHANGE  MESSAGE\n");
    const json push = json::parse(R"({"exceeded": ["hosts", "keys"]})");
    // The limits are joined by commas, and the line is added after the unchanged block of figures.
    EXPECT_EQ(push_effect_text(AsRecord(push), true, CellForm::bytes),
              kEmptyRecordPush + "would be held: exceeds hosts,keys (decided by -)\n");
    // The flag alone controls the hold line; the exceeded limits in the reply do not bring it out.
    EXPECT_EQ(push_effect_text(AsRecord(push), false, CellForm::bytes), kEmptyRecordPush);
    // An explanation without entries is empty text, without a header.
    EXPECT_EQ(explain_text(AsRecord(json::object()), CellForm::bytes), "");
}

TEST(HistoryRows, CellsWithAndWithoutPath) {
    // Item 42 is complete, and 43 to 47 each lack or spoil something, mainly the change set.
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
    EXPECT_EQ(rows[0], (TableRow{"r42", "2024-05-01T12:34:56Z", "ann", "CS-17", "tune"}));
    // The string "17" is not read as a number, and the empty message becomes a dash.
    EXPECT_EQ(rows[1], (TableRow{"r43", "-", "bob", "-", "-"}));
    // 2^63 is one too large for a signed 64-bit integer, so it is shown as missing, not wrapped to
    // a negative id.
    EXPECT_EQ(rows[2][3], "-");
    EXPECT_EQ(rows[3][3], "-");
    // Negative integers are accepted; the prefix CS- and -5 together give the double dash.
    EXPECT_EQ(rows[4][3], "CS--5");
    EXPECT_EQ(rows[5][3], "-");
    const auto with_path = history_rows(cv::testing::AsRecord(items), true);
    // The change cell goes in before the message, and the other cells are the same as without it.
    EXPECT_EQ(with_path[0], (TableRow{"r42", "2024-05-01T12:34:56Z", "ann", "CS-17", "modified", "tune"}));
    EXPECT_TRUE(history_rows(cv::testing::AsRecord(json::object()), true).empty());
}
}  // namespace
}  // namespace cv::commands
