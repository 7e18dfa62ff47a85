
/*
 * Checks the JSON arrays built from file lists, overlays and typed literals. An overlay maps a
 * path to its new text, or to nullopt for a deletion, and the status and diff rows come from
 * holding it against a base map. Most results are compared as dumped text, which fixes the order
 * of rows as well as their content.
 */
#include "cv-commands/workcopy/collectors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "cv-commands/cmds/suite/run.hpp"
#include "cv-commands/cmds/test/files.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;

TEST(RecordSerializers, FilesChangesStatusAndLiterals) {
    const std::vector<std::pair<std::string, std::string>> files = {{"lib/a.js", "export {}"}, {"b.js", ""}};
    EXPECT_EQ(module_file_values(files).dump(),
              R"([{"content":"export {}","path":"lib/a.js"},{"content":"","path":"b.js"}])");

    const Overlay overlay = {
        {"layers/new.toml", "x = 1\n"}, {"layers/gone.toml", std::nullopt}, {"tests/t.toml", "y\n"}};
    const SpecFileMap base = {{"layers/gone.toml", "old\n"}, {"tests/t.toml", "z\n"}};
    EXPECT_EQ(file_change_values(overlay).dump(),
              R"([{"content":null,"path":"layers/gone.toml"},{"content":"x = 1\n","path":"layers/new.toml"},)"
              R"({"content":"y\n","path":"tests/t.toml"}])");
    // The kind follows from both maps: nullopt gives "deleted", a path absent from the base gives
    // "added", and tests/t.toml, present in both, gives "modified". Rows come out by path,
    // although the overlay lists new.toml first.
    EXPECT_EQ(
        status_entry_values(overlay, base).dump(),
        R"([{"change":"deleted","path":"layers/gone.toml"},{"change":"added","path":"layers/new.toml"},)"
        R"({"change":"modified","path":"tests/t.toml"}])");
    EXPECT_EQ(file_change_values({}).dump(), "[]");

    // The third value is the reported length, independent of the selector: the second entry has a
    // long selector and length 0.
    const std::vector<TypedValue> typed = {{12, "#user", 5}, {30, "input[name=q]", 0}};
    EXPECT_EQ(
        serialize_typed_literals(typed).dump(),
        R"([{"length":5,"line":12,"selector":"#user"},{"length":0,"line":30,"selector":"input[name=q]"}])");
}

TEST(RecordSerializers, DiffEntriesCarryTheUnifiedDiff) {
    const Overlay overlay = {
        {"layers/new.toml", "x = 1\n"}, {"layers/gone.toml", std::nullopt}, {"tests/t.toml", "z\n"}};
    const SpecFileMap base = {{"layers/gone.toml", "old\n"}, {"tests/t.toml", "z\n"}};
    // An overlay entry whose text equals the base still gets a "modified" row, with an empty diff.
    // Both sides are parsed JSON here, so member order does not matter.
    EXPECT_EQ(diff_entry_values(overlay, base), json::parse(R"([
        {"path": "layers/gone.toml", "change": "deleted",
         "unified": "--- a/layers/gone.toml\n+++ b/layers/gone.toml\n@@ -1 +0,0 @@\n-old\n"},
        {"path": "layers/new.toml", "change": "added",
         "unified": "--- a/layers/new.toml\n+++ b/layers/new.toml\n@@ -0,0 +1 @@\n+x = 1\n"},
        {"path": "tests/t.toml", "change": "modified", "unified": ""}
    ])"));
    EXPECT_EQ(diff_entry_values({}, base).dump(), "[]");
}

TEST(MapRows, ContentAndDeletions) {
    EXPECT_EQ(serialize_map_rows({{"b.js", "2"}, {"a.js", ""}}).dump(),
              R"([{"content":"","path":"a.js"},{"content":"2","path":"b.js"}])");
    // null and "" must stay distinct: the first deletes the file, the second keeps it with no
    // content.
    EXPECT_EQ(file_change_values({{"gone.toml", std::nullopt}, {"kept.toml", ""}}).dump(),
              R"([{"content":null,"path":"gone.toml"},{"content":"","path":"kept.toml"}])");
}
}  // namespace
}  // namespace cv::commands
