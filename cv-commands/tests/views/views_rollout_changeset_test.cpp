/*
 * Feeds reply bodies, written as JSON text, to the print, render, row and collector functions for
 * rollouts, releases, pins and change sets, and compares the exact text or cells that come back.
 * DeliveryReplies parses a body and keeps its document, and the resulting Record goes to a view
 * run inside capture_view, which supplies the command context and returns the text and the number
 * of writes. Views that need just a context and a reply go through the expect_views table, while
 * views with further arguments are called in lambdas. The later tests skip the capture and call
 * row and collector functions directly with odd replies.
 */
#include <gtest/gtest.h>

#include <deque>

#include "cv-commands/api/record.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/changeset.hpp"
#include "cv-commands/views/collectors.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/rollout.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;
using test::capture_view;

// Replies read as records, each kept for the rest of the test.
class DeliveryReplies {
  public:
    // Adds a new document for each call instead of reusing one, because a test holds earlier
    // Records (such as cs) while it parses further replies.
    Record operator()(std::string_view text) { return docs_.emplace_back().parse(std::string(text)); }

  private:
    // A deque leaves its existing elements in place when emplace_back adds one. A vector would
    // relocate the documents as it grows, under the Records already handed out.
    std::deque<RecordDoc> docs_;
};

using RecordView = void (*)(const CommandContext&, const Record&);

// One row of an expect_views table. The view must match RecordView, so a function with extra
// arguments, such as print_merged, cannot be listed here.
struct ViewCase {
    // A plain function pointer, so the cases can name the print functions directly.
    RecordView view;
    const char* reply;
    // The complete expected output, up to and including the last newline.
    const char* text;
};

// Each view writes its whole text with one write.
void expect_views(std::initializer_list<ViewCase> cases) {
    // Lives as long as the whole loop, so the reply of a case is still there when its view runs.
    DeliveryReplies parse;
    for (const ViewCase& c : cases) {
        const Record reply = parse(c.reply);
        // No format is passed, so the views run in capture_view's default one, which gives the
        // text tables and lines.
        const auto out = capture_view([&](const CommandContext& ctx) { c.view(ctx, reply); });
        EXPECT_EQ(out.text, c.text) << c.reply;
        // Counts writes apart from the text: a view that wrote its header and rows separately
        // would pass the comparison above and fail here.
        EXPECT_EQ(out.writes, 1) << c.reply;
    }
}

// A reply without items and one with an empty list both give the header alone. Columns are padded
// by characters, not bytes: "r1 → r2" counts as 7, so 4 spaces follow it under the 9 characters of
// REVISIONS. A number sent as text keeps its JSON quotes (RO-"4"), a count of 0 stays 0 while a
// missing one is "-", and fractions of a second are cut, not rounded: 00.99 becomes 00.
TEST(RolloutViews, TablesAndLines) {
    expect_views({
        {print_rollout_list, R"({})", "ROLLOUT  AGENT KIND  STATE  REVISIONS  STAGE  CREATED\n"},
        {print_rollout_list,
         R"({"items":[{"number":3,"agent_kind":"vector","state":"done","from_revision":1,"to_revision":2}]})",
         "ROLLOUT  AGENT KIND  STATE  REVISIONS  STAGE  CREATED\n"
         "RO-3     vector      done   r1 → r2    -      -\n"},
        {print_rollout_started, R"({"number":4,"agent_kind":"telegraf","from_revision":1,"to_revision":2})",
         "started RO-4 (telegraf) r1 → r2\n"},
        {print_rollout_started, R"({"number":"4"})", "started RO-\"4\" (-) - → -\n"},
        {print_rollout_state, R"({"number":4,"state":"paused"})", "RO-4: paused\n"},
        {print_rollout_state, R"({"number":4})", "RO-4: -\n"},
        {print_pin_created, R"({"id":"p1","revision":7,"agents":0})", "pin p1 to r7: 0 agent(s)\n"},
        {print_pin_created, R"({"id":"p1","revision":7})", "pin p1 to r7: - agent(s)\n"},
        {print_release_list,
         R"({"items":[{"agent_kind":"vector","revision":3,"rollout_id":"x","set_at":"2024-05-01T10:00:00.99Z"},
                                          {"agent_kind":"alloy","set_at":"2024-05-01"}]})",
         "AGENT KIND  REVISION  ROLLOUT  SET\n"
         "vector      3         x        2024-05-01T10:00:00Z\n"
         "alloy       -         -        2024-05-01\n"},
        {print_pin_list, R"({"items":[]})", "ID  REVISION  TARGET  AGENTS  ACTIVE  FROM  UNTIL  REASON\n"},
    });
}

// The stage table and the empty line before it appear just when the reply has stages. A halt
// reason is joined to the state, a null revision and an empty change set list both read "-", and a
// missing number reads RO-null. In a guardrail the value gets two decimals (0.5 gives 0.50) while
// the threshold 1 is shown as sent.
TEST(RolloutViews, DetailWithAndWithoutStages) {
    expect_views({
        {print_rollout_detail,
         R"({"number":9,"agent_kind":"vector","state":"halted","halt_reason":"guardrail","from_revision":null,"to_revision":5,
             "change_sets":[12,13],"policy":"default","created_at":"2024-05-01T10:00:00.123456Z","created_by":"ann"})",
         "rollout:     RO-9 vector\n"
         "state:       halted: guardrail\n"
         "revisions:   - → r5\n"
         "change sets: CS-12, CS-13\n"
         "policy:      default\n"
         "created:     2024-05-01T10:00:00Z by ann\n"},
        {print_rollout_detail,
         R"({"change_sets":[],"stages":[{"idx":0,"name":"canary","state":"done","agents_applied":3,"agents_total":10,
             "guardrails":[{"name":"e","value":0.5,"threshold":1,"ok":true}]}]})",
         "rollout:     RO-null -\n"
         "state:       -\n"
         "revisions:   - → -\n"
         "change sets: -\n"
         "policy:      -\n"
         "created:     - by -\n"
         "\n"
         "#  STAGE   STATE  APPLIED  BAKE  GUARDRAILS\n"
         "0  canary  done   3/10     -     e 0.50/1 ok\n"},
    });
}

// In JSON mode the reply is printed with an indent of two and a final newline, and null members
// such as next_cursor stay in it. The table header must not appear.
TEST(RolloutViews, JsonModePrintsTheReplyOnly) {
    DeliveryReplies parse;
    const Record reply = parse(R"({"items":[{"number":1}],"next_cursor":null})");
    const auto out =
        capture_view([&](const CommandContext& ctx) { print_rollout_list(ctx, reply); }, OutputFormat::json);
    EXPECT_EQ(out.text,
              "{\n  \"items\": [\n    {\n      \"number\": 1\n    }\n  ],\n  \"next_cursor\": null\n}\n");
}

// Spliced into a larger reply below. The text item is no object and gives no line, and the last
// item has no file, so its line carries no position.
const char* const kDiagnostics = R"([
    {"level":"spec","severity":"error","code":"x.y","message":"bad","file":"a.toml","line":3},
    "skipped",
    {"level":"schema","severity":"warning","code":"z","message":"meh"}])";

// The diagnostics come first wherever they are shown, followed by the verdict or the change set
// line.
TEST(ChangeSetViews, ListValidationAndSubmit) {
    DeliveryReplies parse;
    expect_views({
        {print_changeset_list,
         R"({"items":[{"number":5,"state":"open","approved":false,"base_revision":2,"title":"t"}]})",
         "CHANGE SET  STATE  APPROVED  VALIDATED  AUTHOR  BASE  TITLE\n"
         "CS-5        open   no        -          -       r2    t\n"},
    });
    // The leading std::string makes the + operators work, since two C strings cannot be added. The
    // closing braces end first the validation object and then the reply.
    const Record cs =
        parse(std::string(R"({"number":5,"state":"open","approved":true,"validation":{"diagnostics":)") +
              kDiagnostics + "}}");
    // Expected for both views that print diagnostics: severity, level, file and line if there is a
    // file, message, then the code in parentheses.
    const std::string lines = "error [spec] a.toml:3: bad (x.y)\nwarning [schema] meh (z)\n";
    // The verdict follows the bool argument: false gives "failed" here, true gives "passed" below.
    EXPECT_EQ(capture_view([&](const auto& ctx) { print_changeset_validation(ctx, cs, false); }).text,
              lines + "CS-5: validation failed\n");
    // A reply without a validation member has no diagnostics, which leaves the verdict line alone.
    EXPECT_EQ(render_validation_summary(parse(R"({"number":5})"), true, CellForm::bytes),
              "CS-5: validation passed\n");
    EXPECT_EQ(capture_view([&](const auto& ctx) { print_submitted(ctx, cs, "https://x/cs/5"); }).text,
              lines + "CS-5 open, approved\nhttps://x/cs/5\n");
    // The word "approved" needs the JSON value true. The text "true" does not count, just as false
    // and null do not.
    for (const char* approved : {"false", "\"true\"", "null"}) {
        const Record plain = parse(std::string(R"({"number":5,"state":"open","approved":)") + approved + "}");
        EXPECT_EQ(capture_view([&](const auto& ctx) { print_submitted(ctx, plain, "L"); }).text,
                  "CS-5 open\nL\n");
    }
}

// The number of the change set and the outcome come from different replies for review and merge:
// cs supplies CS-5, the parsed body supplies the decision, teams, revision and rollouts.
TEST(ChangeSetViews, RevertReviewMerge) {
    DeliveryReplies parse;
    const Record cs = parse(R"({"number":5})");
    // The reverted revision 4 is an argument and not part of the reply, as is the link text "L",
    // which is printed unchanged on its own line.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_revert_draft(ctx, parse(R"({"number":6,"files_changed":2})"), 4, "L");
              }).text,
              "CS-6 draft reverting r4: 2 file(s)\nL\n");
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_review_done(ctx, parse(R"({"decision":"approve","acting_teams":["ops","sec"]})"), cs);
              }).text,
              "approve CS-5 as ops,sec\n");
    // A missing decision becomes empty text, so the line starts with a space, whereas missing
    // teams become "-".
    EXPECT_EQ(capture_view([&](const auto& ctx) { print_review_done(ctx, parse("{}"), cs); }).text,
              " CS-5 as -\n");
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_merged(ctx, parse(R"({"revision":8,"rollouts":[]})"), cs);
              }).text,
              "merged CS-5 as r8\n");
    // Each rollout of the reply adds a line after the merge line. The second one has just a
    // number, and its missing kind and state are empty text here, not "-", so the line ends in a
    // space.
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            print_merged(
                ctx,
                parse(
                    R"({"revision":8,"rollouts":[{"number":1,"agent_kind":"vector","state":"running"},{"number":2}]})"),
                cs);
        }).text,
        "merged CS-5 as r8\nrollout RO-1 (vector) running\nrollout RO-2 () \n");
    // In JSON mode neither the revision argument nor the link reaches the output.
    const auto json_out =
        capture_view([&](const auto& ctx) { print_revert_draft(ctx, parse(R"({"number":6})"), 4, "L"); },
                     OutputFormat::json);
    EXPECT_EQ(json_out.text, "{\n  \"number\": 6\n}\n");
}

// Replies the server should not send still read as the JSON library reads them: the last of
// repeated keys, integers past 2^63, "-0" as the integer 0, floats kept as floats, members of the
// wrong kind, and items that are not objects.
TEST(DeliveryRecords, OddRepliesReadAsTheJsonLibraryReadsThem) {
    DeliveryReplies parse;
    // The stage cell needs a list and an index inside it. An object with the key "0" is no list,
    // and 18446744073709551615 must not wrap round to a small or negative index. Index 1 counts
    // from zero and finds the second stage, whose last name is "c". The time 12:00 at +02:00 is
    // shown as 10:00 UTC.
    const std::pair<const char*, TableRow> rollouts[] = {
        {R"({"number":18446744073709551615,"agent_kind":"vector","agent_kind":"alloy","state":7,
             "from_revision":-0,"to_revision":1.0,"current_stage":0,"stages":{"0":{"name":"x"}}})",
         {"RO-18446744073709551615", "alloy", "7", "r0 → r1.0", "-", "-"}},
        {R"({"number":-0,"current_stage":18446744073709551615,"stages":[{"name":"a"}]})",
         {"RO-0", "-", "-", "- → -", "-", "-"}},
        {R"({"current_stage":1,"stages":[{"name":"a"},{"name":"b","name":"c"}],
             "created_at":"2024-05-01T12:00:00+02:00"})",
         {"RO-null", "-", "-", "- → -", "c", "2024-05-01T10:00:00Z"}},
        {R"("text")", {"RO-null", "-", "-", "- → -", "-", "-"}},
    };
    for (const auto& [reply, row] : rollouts) EXPECT_EQ(rollout_row(parse(reply)), row) << reply;
    // 1e2 is a float and so reads 100.0. The text "true" and the number 1 are no booleans and are
    // shown as they are instead of as "yes".
    EXPECT_EQ(changeset_row(parse(
                  R"({"number":1e2,"approved":"true","validated":1,"base_revision":-5,"title":["a","b"]})")),
              (TableRow{"CS-100.0", "-", "true", "1", "-", "r-5", "a,b"}));
    // An agent_id that is a number does not select the single agent form. The empty kinds list
    // then gives "-" and the empty selector "(all hosts)".
    EXPECT_EQ(pin_row(parse(R"({"id":5,"revision":2,"agent_id":7,"agent_kinds":[],"selector":{},"agents":0,
                                "active_now":false})")),
              (TableRow{"5", "r2", "- (all hosts)", "0", "no", "-", "-", "-"}));
    // The value is formatted as a double, which cannot hold 2^64 - 1 and rounds it up to 2^64,
    // hence the final 16. An ok that is no boolean gives "?".
    EXPECT_EQ(
        guardrail_text(parse(R"({"name":"g","value":18446744073709551615,"threshold":null,"ok":"yes"})")),
        "g 18446744073709551616.00/- ?");
    // The value -0 is an integer zero, so no minus sign appears, and the last ok decides.
    EXPECT_EQ(guardrail_text(parse(R"({"name":"g","value":-0,"threshold":[],"ok":false,"ok":true})")),
              "g 0.00/- ok");
    // An object among the change sets is shown as compact JSON with sorted keys. Stages that are
    // an object give no stage table.
    EXPECT_EQ(render_rollout(parse(R"({"change_sets":[1.5,-0,{"b":1,"a":2}],"stages":{"idx":0}})"),
                             CellForm::bytes),
              "rollout:     RO-null -\n"
              "state:       -\n"
              "revisions:   - → -\n"
              "change sets: CS-1.5, CS-0, CS-{\"a\":2,\"b\":1}\n"
              "policy:      -\n"
              "created:     - by -\n");
    const Record cs = parse(R"({"number":5})");
    // Rollouts sent as one object instead of a list add no lines.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_merged(ctx, parse(R"({"revision":8,"rollouts":{"number":1}})"), cs);
              }).text,
              "merged CS-5 as r8\n");
}

// The kinds of a host's agents, the agents of one kind and the versions of one kind's bundles take
// string members only, compared exactly, in order.
TEST(ReplyCollectors, KindsAndVersionsOfStringMembersOnly) {
    DeliveryReplies parse;
    const Record agents = parse(R"([{"kind":"vector","id":"a"},{"kind":7},"vector",{"kind":"Vector"},
                                    {"kind":"telegraf","kind":"vector","id":"b"},{"id":"c"}])");
    // Repeated kinds stay, and "Vector" keeps its capital. The number, the bare text and the item
    // without a kind give nothing.
    EXPECT_EQ(host_agent_kinds(agents), (std::vector<std::string>{"vector", "Vector", "vector"}));
    const std::vector<Record> vectors = filter_items_by_kind(agents, "vector");
    // Stops the test here on a wrong size, because the next lines index the vector.
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0]["id"].string(), "a");
    EXPECT_EQ(vectors[1]["id"].string(), "b");
    // A single object is not taken for a list of one, even though its kind matches.
    EXPECT_TRUE(filter_items_by_kind(parse(R"({"kind":"vector"})"), "vector").empty());
    EXPECT_TRUE(host_agent_kinds(parse("null")).empty());

    const Record bundles =
        parse(R"([{"agent_kind":"vector","version":"0.40.1"},{"agent_kind":"vector","version":1},
                                     {"agent_kind":"telegraf","version":"1.30"},{"agent_kind":"vector","version":"0.41.0"}])");
    // The enum value is matched against the text "vector". The version 1 is a number and is
    // dropped, and the remaining versions keep the order of the reply.
    EXPECT_EQ(collect_bundle_matches(bundles, core::AgentKind::Vector),
              (std::vector<std::string>{"0.40.1", "0.41.0"}));
}

}  // namespace
}  // namespace cv::commands
