// The texts the change-set handlers make themselves: the detail text of `changeset show` and the
// outcome of a validation.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/cmds/changeset/commands.hpp"
#include "cv-commands/views/changeset/changeset.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

// Values read as reply records, each kept for the rest of the test.
class HandlerReplies {
  public:
    // Each call parses into a new document, so a later call does not overwrite what an earlier
    // record was read from.
    Record operator()(const json& value) { return docs_.emplace_back().parse(value); }

  private:
    // A deque leaves its existing elements in place when one is added at the end. A vector could
    // move them as it grows, and references into earlier documents would then dangle.
    std::deque<RecordDoc> docs_;
};

TEST(ChangesetDetail, SectionsInOrderAndOnlyWithContent) {
    // What an empty reply gives: a lacking number prints as `null`, a lacking title leaves the
    // space before it, and the other absent fields show a dash. The link comes from the argument,
    // not from the reply.
    const std::string fields =
        "change set:   CS-null \nstate:        -\nexternal ref: -\nauthor:       -\nbase:         -\n"
        "files:        -\nvalidated:    -\napproved:     -\nlink:         L\n";
    HandlerReplies record;
    EXPECT_EQ(render_changeset(record(json::object()), record(json::object()), "L", CellForm::bytes), fields);
    // Nothing that reads: no heading.
    const json empty_sections = {{"validation", {{"diagnostics", json::array({1, "x"})}}},
                                 {"impact", json::array()},
                                 {"requirements", json::array()}};
    // The diagnostics `1` and `"x"` are not objects and the other lists are empty, so the text
    // must equal the bare field block.
    EXPECT_EQ(
        render_changeset(record(empty_sections), record({{"items", json::array()}}), "L", CellForm::bytes),
        fields);

    // Mixed content: the string among the diagnostics is passed over, and an empty impact object
    // still gets its heading although an empty array did not. `"yes"` is not the boolean true, so
    // the box stays `[ ]`.
    const json change_set = {
        {"number", 5},
        {"title", "Tidy"},
        {"validation",
         {{"diagnostics",
           json::array({{{"severity", "warning"}, {"level", "spec"}, {"code", "spec.y"}, {"message", "m"}},
                        "skipped"})}}},
        {"impact", json::object()},
        {"requirements", json::array({{{"satisfied", "yes"}, {"pattern", "p-*"}}})}};
    // The second reply is null here, which must still leave the change set's own sections intact.
    const std::string text = render_changeset(record(change_set), record(nullptr), "L", CellForm::bytes);
    EXPECT_TRUE(text.starts_with("change set:   CS-5 Tidy\n")) << text;
    const auto validation = text.find("\nvalidation:\n  warning [spec] m (spec.y)\n");
    const auto impact = text.find("\nimpact:\n");
    const auto requirements = text.find("\nrequirements:\n  [ ]  (p-*): \n");
    EXPECT_NE(validation, std::string::npos) << text;
    EXPECT_LT(validation, impact) << text;
    EXPECT_LT(impact, requirements) << text;
    // `npos` is the largest value of its type. A lacking impact heading would fail the comparison
    // above, but a lacking requirements heading would pass it, hence this check of its own.
    EXPECT_NE(requirements, std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
}

// Only true booleans pass a validation (the last of repeated keys counts); a failed operation
// names its error's detail, or else the error's compact text.
TEST(ChangesetValidation, PassedAndFailedToRun) {
    HandlerReplies record;
    // Nothing is coerced: `1` and `"true"` both count as false. A reply that is an array gives
    // false too, rather than throwing.
    const std::pair<const char*, bool> passed[] = {
        {R"({"validation":{"ok":true},"validated":true})", true},
        {R"({"validation":{"ok":1},"validated":true})", false},
        {R"({"validation":{"ok":true,"ok":false},"validated":true})", false},
        {R"({"validation":{"ok":true},"validated":"true"})", false},
        {R"([true])", false},
    };
    for (const auto& [reply, ok] : passed)
        EXPECT_EQ(validation_passed(record(json::parse(reply))), ok) << reply;

    // In the second row `detail` is a number, so the whole error is printed. Its keys come out as
    // b, code, detail because `nlohmann::json` keeps object keys sorted. An absent error prints as
    // `null`.
    const std::pair<const char*, const char*> failed[] = {
        {R"({"state":"failed","error":{"detail":"boom","code":"x"}})", "validation failed to run: boom"},
        {R"({"state":"failed","error":{"code":2,"b":[1],"detail":3}})",
         R"(validation failed to run: {"b":[1],"code":2,"detail":3})"},
        {R"({"state":"failed"})", "validation failed to run: null"},
    };
    for (const auto& [reply, message] : failed) {
        try {
            throw_if_validation_failed(record(json::parse(reply)));
            // Reached only when nothing was thrown. The failure is recorded without ending the
            // test, so the remaining rows still run.
            ADD_FAILURE() << reply;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // Only the string `failed` as the state raises the error: an error beside another state, a
    // state inside an array and a null reply all pass.
    for (const char* reply :
         {R"({"state":"succeeded","error":{"detail":"x"}})", R"({"state":["failed"]})", "null"}) {
        EXPECT_NO_THROW(throw_if_validation_failed(record(json::parse(reply)))) << reply;
    }
}

}  // namespace
}  // namespace cv::commands
