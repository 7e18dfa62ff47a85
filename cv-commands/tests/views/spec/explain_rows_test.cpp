/*
 * Tests the reading of provenance records and of the explain replies that contain them. One record
 * becomes a ValueProvenance, and each element of a reply's entries becomes an ExplainRow whose
 * contributions are such records, the winner first and the overridden ones after it. Reading is
 * tolerant: a mistyped member counts as absent, and an element of the wrong type still yields an
 * empty row. The cases therefore check both the values and whether each optional is set.
 */
#include "cv-commands/views/spec/explain_rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;
using testing::AsRecord;

TEST(ValueProvenance, EveryFieldFromItsMember) {
    const ValueProvenance p = value_provenance_from_record(AsRecord(json::parse(R"({
        "directive": "merge", "file": "layers/base.toml", "template_file": "templates/t.toml",
        "use": "web", "target_sets": ["prod", 7, "edge", null], "precedence": -3,
        "value": {"a": 1}, "object": "ignored"
    })")));
    EXPECT_EQ(p.directive, "merge");
    EXPECT_EQ(p.file, "layers/base.toml");
    EXPECT_EQ(p.template_file, "templates/t.toml");
    EXPECT_EQ(p.use, "web");
    // Elements that are not strings are left out and the rest keep their order.
    EXPECT_EQ(p.target_sets, (std::vector<std::string>{"prod", "edge"}));
    EXPECT_EQ(p.precedence, -3);
    EXPECT_EQ(p.value, json::parse(R"({"a": 1})"));
}

TEST(ValueProvenance, AbsentAndMistypedMembers) {
    struct Case {
        const char* definition;
        std::optional<std::string> directive;
        std::optional<std::int64_t> precedence;
    };
    // "set" and "absent" are the two directives reported as none; the comparison is exact, so
    // "Set" and the empty string come through unchanged. Precedence must be an integer within
    // signed 64 bits: both limits pass, while 18446744073709551615 (2^64-1), 1.0 and "5" give
    // none.
    const Case cases[] = {
        {R"({"directive": "set", "precedence": 9223372036854775807})", std::nullopt, INT64_MAX},
        {R"({"directive": "absent", "precedence": 18446744073709551615})", std::nullopt, std::nullopt},
        {R"({"directive": "Set", "precedence": 1.0})", "Set", std::nullopt},
        {R"({"directive": "", "precedence": "5"})", "", std::nullopt},
        {R"({"directive": 4, "precedence": -9223372036854775808})", std::nullopt, INT64_MIN},
    };
    for (const Case& c : cases) {
        const ValueProvenance p = value_provenance_from_record(AsRecord(json::parse(c.definition)));
        EXPECT_EQ(p.directive, c.directive) << c.definition;
        EXPECT_EQ(p.precedence, c.precedence) << c.definition;
    }
    const ValueProvenance wrong = value_provenance_from_record(AsRecord(json::parse(R"({
        "file": 3, "template_file": null, "use": [], "target_sets": "prod", "value": null
    })")));
    // file is a plain string, so a mistyped one is empty, whereas the optional members below are
    // unset.
    EXPECT_EQ(wrong.file, "");
    EXPECT_FALSE(wrong.template_file);
    EXPECT_FALSE(wrong.use);
    EXPECT_TRUE(wrong.target_sets.empty());
    ASSERT_TRUE(wrong.value);  // a null value is a value
    EXPECT_TRUE(wrong.value->is_null());
    // A record that is not an object at all reads like an object with no members.
    for (const json& not_object : {json(), json(5), json("x"), json::array({1})}) {
        const ValueProvenance empty = value_provenance_from_record(AsRecord(not_object));
        // This tests whether the optionals are set, so even a directive holding an empty string
        // would fail it.
        EXPECT_FALSE(empty.directive || empty.template_file || empty.use || empty.precedence || empty.value);
        EXPECT_EQ(empty.file, "");
        EXPECT_TRUE(empty.target_sets.empty());
    }
}

TEST(ExplainEntries, RowsFromTheReply) {
    // The entries get worse from top to bottom: a full one, one with a null winner, one with a
    // numeric path, one with unusable overridden elements, and one that is not an object.
    const json reply = json::parse(R"({"entries": [
        {"path": "outputs.http.url", "value": "https://x",
         "winner": {"file": "a.toml", "precedence": 10},
         "overridden": [{"file": "b.toml", "precedence": 5}, {"file": "c.toml"}]},
        {"path": "agent.interval", "winner": null, "overridden": [{"file": "d.toml"}, {"file": "e.toml"}]},
        {"path": 42, "value": null},
        {"overridden": [3, "x"]},
        "not an entry"
    ]})");
    const std::vector<ExplainRow> rows = explain_entries(AsRecord(reply));
    // All five elements give a row, so positions in the rows match positions in the reply.
    ASSERT_EQ(rows.size(), 5u);

    EXPECT_EQ(rows[0].path, "outputs.http.url");
    EXPECT_EQ(rows[0].value, json("https://x"));
    ASSERT_EQ(rows[0].contributions.size(), 3u);
    // The order is winner, then overridden as listed, not sorted by precedence; c.toml has none
    // and still comes last.
    EXPECT_EQ(rows[0].contributions[0].file, "a.toml");
    EXPECT_EQ(rows[0].contributions[0].precedence, 10);
    EXPECT_EQ(rows[0].contributions[1].file, "b.toml");
    EXPECT_EQ(rows[0].contributions[2].file, "c.toml");
    EXPECT_FALSE(rows[0].contributions[2].precedence);  // a route

    // A null winner adds nothing; no value member means the value was removed.
    EXPECT_FALSE(rows[1].value);
    ASSERT_EQ(rows[1].contributions.size(), 2u);
    EXPECT_EQ(rows[1].contributions[0].file, "d.toml");

    EXPECT_EQ(rows[2].path, "");
    // Unlike the missing member above, an explicit null leaves the value set.
    ASSERT_TRUE(rows[2].value);
    EXPECT_TRUE(rows[2].value->is_null());
    EXPECT_TRUE(rows[2].contributions.empty());

    // Overridden elements of any type give (empty) records.
    ASSERT_EQ(rows[3].contributions.size(), 2u);
    EXPECT_EQ(rows[3].contributions[0].file, "");
    EXPECT_TRUE(rows[4].contributions.empty());
    EXPECT_EQ(rows[4].path, "");
}

TEST(ExplainEntries, ReplyWithoutEntriesArray) {
    // Entries that are missing or not an array, and replies that are not objects, all give no
    // rows.
    for (const char* reply : {R"({"entries": {}})", R"({})", "null", "[1]", R"({"entries": "x"})"}) {
        EXPECT_TRUE(explain_entries(AsRecord(json::parse(reply))).empty()) << reply;
    }
    // This call takes the array itself, and an empty object in it still counts as one row.
    EXPECT_EQ(provenance_rows(AsRecord(json::array({json::object()}))).size(), 1u);
}

}  // namespace
}  // namespace cv::commands
