/*
 * Pins the text written for change sets, from the list through validation, submit, revert and
 * review to merge. Replies are parsed into records first, and the printers then run inside
 * capture_view, which passes them a context and collects what they write. Each test declares its
 * parser ahead of the records it returns, so the parser outlives them.
 */
#include "cv-commands/views/changeset/changeset.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "cv-commands/api/record.hpp"
#include "cv-commands/tests/views/view_capture.hpp"

namespace cv::commands {
namespace {

using namespace test;

// The middle element is a string, not an object, and leaves no line in the expected text. The last
// one has no file or line, so its message follows the level directly.
const char* const kDiagnostics = R"([
    {"level":"spec","severity":"error","code":"x.y","message":"bad","file":"a.toml","line":3},
    "skipped",
    {"level":"schema","severity":"warning","code":"z","message":"meh"}])";

TEST(ChangeSetViews, ListValidationAndSubmit) {
    DeliveryReplies parse;
    expect_views({
        {listing_view<changeset_list_table>,
         R"({"items":[{"number":5,"state":"open","approved":false,"base_revision":2,"title":"t"}]})",
         "CHANGE SET  STATE  APPROVED  VALIDATED  AUTHOR  BASE  TITLE\n"
         "CS-5        open   no        -          -       r2    t\n"},
    });
    // The two closing braces end the validation object and then the reply around the spliced
    // array.
    const Record cs =
        parse(std::string(R"({"number":5,"state":"open","approved":true,"validation":{"diagnostics":)") +
              kDiagnostics + "}}");
    const std::string lines = "error [spec] a.toml:3: bad (x.y)\nwarning [schema] meh (z)\n";
    EXPECT_EQ(capture_view([&](const auto& ctx) { print_changeset_validation(ctx, cs, false); }).text,
              lines + "CS-5: validation failed\n");
    // With no validation member there are no diagnostics to list, and the verdict line stands
    // alone.
    EXPECT_EQ(render_validation_summary(parse(R"({"number":5})"), true, CellForm::bytes),
              "CS-5: validation passed\n");
    EXPECT_EQ(capture_view([&](const auto& ctx) { print_submitted(ctx, cs, "https://x/cs/5"); }).text,
              lines + "CS-5 open, approved\nhttps://x/cs/5\n");
    // Only the JSON value true adds ", approved"; false, null and the string "true" leave it out.
    for (const char* approved : {"false", "\"true\"", "null"}) {
        const Record plain = parse(std::string(R"({"number":5,"state":"open","approved":)") + approved + "}");
        EXPECT_EQ(capture_view([&](const auto& ctx) { print_submitted(ctx, plain, "L"); }).text,
                  "CS-5 open\nL\n");
    }
}

TEST(ChangeSetViews, RevertReviewMerge) {
    DeliveryReplies parse;
    const Record cs = parse(R"({"number":5})");
    // The number 6 is the new draft, while the 4 passed by the caller is the revision being
    // reverted, printed as r4.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_revert_draft(ctx, parse(R"({"number":6,"files_changed":2})"), 4, "L");
              }).text,
              "CS-6 draft reverting r4: 2 file(s)\nL\n");
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_review_done(ctx, parse(R"({"decision":"approve","acting_teams":["ops","sec"]})"), cs);
              }).text,
              "approve CS-5 as ops,sec\n");
    // A missing decision prints as nothing, so the line starts with a space, while missing teams
    // print as a dash.
    EXPECT_EQ(capture_view([&](const auto& ctx) { print_review_done(ctx, parse("{}"), cs); }).text,
              " CS-5 as -\n");
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_merged(ctx, parse(R"({"revision":8,"rollouts":[]})"), cs);
              }).text,
              "merged CS-5 as r8\n");
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            // The second rollout has no kind or state: its line keeps the empty parentheses and
            // the trailing space.
            print_merged(
                ctx,
                parse(
                    R"({"revision":8,"rollouts":[{"number":1,"agent_kind":"vector","state":"running"},{"number":2}]})"),
                cs);
        }).text,
        "merged CS-5 as r8\nrollout RO-1 (vector) running\nrollout RO-2 () \n");
    // In JSON format the reply is printed alone; the revision and the link passed by the caller do
    // not appear.
    const auto json_out =
        capture_view([&](const auto& ctx) { print_revert_draft(ctx, parse(R"({"number":6})"), 4, "L"); },
                     OutputFormat::json);
    EXPECT_EQ(json_out.text, "{\n  \"number\": 6\n}\n");
}

}  // namespace
}  // namespace cv::commands
