/*
 * Checks how rollouts, stages, guardrails, change sets, pins and releases become table rows,
 * detail blocks and one-line confirmations. Row functions are compared cell by cell through
 * expect_rows, print functions by their whole text through expect_views. Many replies are
 * incomplete or wrongly typed, which pins down the placeholder each cell falls back to. The later
 * tests cover the arrow in each cell form, JSON output, and numbers or keys at the edges of what
 * JSON allows.
 */
#include "cv-commands/views/delivery/rollout.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "cv-commands/api/record.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/changeset/changeset.hpp"
#include "cv-commands/views/common/rows.hpp"

namespace cv::commands {
namespace {

using namespace test;

// A rollout's row and listing as a pipe or a file gets them.
TableRow rollout_row_in_bytes(const Record& rollout) {
    // expect_rows calls a function of one record, so the cell form is fixed here.
    return rollout_row(rollout, CellForm::bytes);
}
// listing_view takes this function as a template argument and gets its table from it, so it has no
// parameter for the form.
ListingTable rollout_list_in_bytes() {
    return rollout_list_table(CellForm::bytes);
}

// The stage cell uses current_stage as a zero-based index: 1 in a, b, c gives "b". An index of 3
// with one stage, a negative, fractional or string index, a missing array and a stage without a
// name all give "-". The number is printed as JSON, so a missing one reads RO-null and a string
// keeps its quotes.
TEST(ComputedRows, Rollout) {
    expect_rows(
        rollout_row_in_bytes,
        {
            {R"({"number":12,"agent_kind":"vector","state":"running","from_revision":4,"to_revision":5,
             "current_stage":1,"stages":[{"name":"a"},{"name":"b"},{"name":"c"}],
             "created_at":"2024-05-01T10:00:00.123Z"})",
             {"RO-12", "vector", "running", "r4 → r5", "b", "2024-05-01T10:00:00Z"}},
            {R"({"from_revision":4})", {"RO-null", "-", "-", "r4 → -", "-", "-"}},
            {R"({"number":"7","current_stage":3,"stages":[{"name":"a"}]})",
             {"RO-\"7\"", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":-1,"stages":[{"name":"a"}]})", {"RO-null", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":1.5,"stages":[{"name":"a"},{"name":"b"}]})",
             {"RO-null", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":"1","stages":[{"name":"a"},{"name":"b"}]})",
             {"RO-null", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":0})", {"RO-null", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":0,"stages":[{}]})", {"RO-null", "-", "-", "- → -", "-", "-"}},
        });
}

TEST(ComputedRows, ChangeSetAndPin) {
    expect_rows(
        changeset_row,
        {
            {R"({"number":12,"state":"open","approved":true,"validated":false,"author":"ann","base_revision":3,"title":"t"})",
             {"CS-12", "open", "yes", "no", "ann", "r3", "t"}},
            {"{}", {"CS-null", "-", "-", "-", "-", "-", "-"}},
        });
    // The target cell prefers the agent id over the kinds. Without an id it joins the kinds with
    // commas and adds the selector: an empty object reads "(all hosts)", a filled one is shown as
    // JSON, and a plain string as its text.
    expect_rows(
        pin_row,
        {
            {R"({"id":"p1","revision":4,"agent_id":"a1","agent_kinds":["vector"],"agents":1,"active_now":true,
             "starts_at":"2024-05-01T10:00:00.5Z","reason":"hold"})",
             {"p1", "r4", "agent a1", "1", "yes", "2024-05-01T10:00:00Z", "-", "hold"}},
            {R"({"agent_kinds":["telegraf","vector"],"selector":{}})",
             {"-", "-", "telegraf,vector (all hosts)", "-", "-", "-", "-", "-"}},
            {R"({"selector":{"matchLabels":{"env":"prod"}}})",
             {"-", "-", "- {\"matchLabels\":{\"env\":\"prod\"}}", "-", "-", "-", "-", "-"}},
            {R"({"selector":"weird"})", {"-", "-", "- weird", "-", "-", "-", "-", "-"}},
        });
}

// Guardrail values are rounded to two decimals while thresholds stay as sent, so 0.0312 against
// 0.05 reads 0.03/0.05. Agent counts that are missing or not integers, such as 10.5, count as 0
// instead of "-".
TEST(FleetRows, RolloutStageAndGuardrails) {
    expect_rows(
        rollout_stage_row,
        {
            {R"({"idx":0,"name":"canary","state":"baking","agents_applied":3,"agents_total":10,"bake_time":"10m",
             "guardrails":[{"name":"error_rate","value":0.0312,"threshold":0.05,"ok":false},{"name":"p","value":3,"threshold":1,"ok":true}]})",
             {"0", "canary", "baking", "3/10", "10m", "error_rate 0.03/0.05 BREACHED; p 3.00/1 ok"}},
            {R"({"agents_total":10.5,"guardrails":[]})", {"-", "-", "-", "0/0", "-", "-"}},
            {R"({"guardrails":"x"})", {"-", "-", "-", "0/0", "-", "-"}},
            {"7", {"-", "-", "-", "0/0", "-", "-"}},
        });
    RecordDoc doc;
    // The string "3" is not taken as a number, and a missing verdict reads "?", which keeps it
    // distinct from both ok and BREACHED.
    EXPECT_EQ(guardrail_text(row_record(doc, R"({"name":"x","value":"3"})")), "x -/- ?");
    // A record that is not an object has an empty name, which leaves the leading space.
    EXPECT_EQ(guardrail_text(row_record(doc, "1")), " -/- ?");
    EXPECT_EQ(change_set_labels(row_record(doc, R"([7, 9, "x"])")),
              (std::vector<std::string>{"CS-7", "CS-9", "CS-\"x\""}));
}

// An empty listing still prints its header. Zero agents prints 0, while a missing count prints
// "-". Timestamps lose their fraction without rounding, so 00.99 stays at second 00, and a bare
// date passes through unchanged.
TEST(RolloutViews, TablesAndLines) {
    expect_views({
        {listing_view<rollout_list_in_bytes>, R"({})",
         "ROLLOUT  AGENT KIND  STATE  REVISIONS  STAGE  CREATED\n"},
        {listing_view<rollout_list_in_bytes>,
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

// The halt reason is appended to the state when present. The blank line and stage table appear for
// the reply with stages and are left out altogether for the one without.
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

// The arrow between the revisions is the program's own: a terminal whose locale is not UTF-8 gets it
// as "->" rather than escaped; a UTF-8 terminal, a pipe and a file get "→".
TEST(RolloutViews, TheArrowFollowsTheTerminalsLocale) {
    DeliveryReplies parse;
    const Record rollout = parse(R"({"from_revision":1,"to_revision":2})");
    const std::pair<CellForm, const char*> cases[] = {{CellForm::bytes, "r1 → r2"},
                                                      {CellForm::terminal, "r1 → r2"},
                                                      {CellForm::eight_bit_terminal, "r1 -> r2"}};
    for (const auto& [form, revisions] : cases) {
        // Index 3 is the REVISIONS column.
        EXPECT_EQ(rollout_row(rollout, form)[3], revisions);
        // The label and the newline enclose the value, so the match covers the whole line and not
        // just part of it.
        EXPECT_NE(render_rollout(rollout, form).find(std::string("revisions:   ") + revisions + "\n"),
                  std::string::npos);
    }
}

// In JSON mode the listing gives way to the reply itself, indented by two spaces; members the
// table has no column for, such as the null next_cursor, are kept.
TEST(RolloutViews, JsonModePrintsTheReplyOnly) {
    DeliveryReplies parse;
    const Record reply = parse(R"({"items":[{"number":1}],"next_cursor":null})");
    const auto out =
        capture_view([&](const CommandContext& ctx) { listing_view<rollout_list_in_bytes>(ctx, reply); },
                     OutputFormat::json);
    EXPECT_EQ(out.text,
              "{\n  \"items\": [\n    {\n      \"number\": 1\n    }\n  ],\n  \"next_cursor\": null\n}\n");
}

// Replies the server should not send still read as the JSON library reads them: the last of
// repeated keys, integers past 2^63, "-0" as the integer 0, floats kept as floats, members of the
// wrong kind, and items that are not objects.
TEST(DeliveryRecords, OddRepliesReadAsTheJsonLibraryReadsThem) {
    DeliveryReplies parse;
    // 18446744073709551615 is 2^64-1: it prints in full as a number, and as a stage index it must
    // not wrap round to a valid one. Stages given as an object are not indexed, even with a member
    // "0". The +02:00 time is converted to UTC, 12:00 becoming 10:00Z.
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
    for (const auto& [reply, row] : rollouts) EXPECT_EQ(rollout_row_in_bytes(parse(reply)), row) << reply;
    // 1e2 is a float and prints as 100.0. The string "true" and the number 1 are shown as they
    // are, since yes and no stand for real booleans, and an array title is joined with commas.
    EXPECT_EQ(changeset_row(parse(
                  R"({"number":1e2,"approved":"true","validated":1,"base_revision":-5,"title":["a","b"]})")),
              (TableRow{"CS-100.0", "-", "true", "1", "-", "r-5", "a,b"}));
    // A numeric agent id does not select the agent form, so the cell falls back to the kinds, "-"
    // for an empty list, and the selector.
    EXPECT_EQ(pin_row(parse(R"({"id":5,"revision":2,"agent_id":7,"agent_kinds":[],"selector":{},"agents":0,
                                "active_now":false})")),
              (TableRow{"5", "r2", "- (all hosts)", "0", "no", "-", "-", "-"}));
    // Formatting goes through a double, which cannot hold 2^64-1 and rounds it to 2^64, hence the
    // final 6. The string "yes" is no boolean and gives "?".
    EXPECT_EQ(
        guardrail_text(parse(R"({"name":"g","value":18446744073709551615,"threshold":null,"ok":"yes"})")),
        "g 18446744073709551616.00/- ?");
    // "-0" is the integer 0, so no minus sign survives the formatting, and the later of the two ok
    // members decides.
    EXPECT_EQ(guardrail_text(parse(R"({"name":"g","value":-0,"threshold":[],"ok":false,"ok":true})")),
              "g 0.00/- ok");
    // Change set labels print any JSON value, with object keys sorted. Stages that are an object
    // add no stage table.
    EXPECT_EQ(render_rollout(parse(R"({"change_sets":[1.5,-0,{"b":1,"a":2}],"stages":{"idx":0}})"),
                             CellForm::bytes),
              "rollout:     RO-null -\n"
              "state:       -\n"
              "revisions:   - → -\n"
              "change sets: CS-1.5, CS-0, CS-{\"a\":2,\"b\":1}\n"
              "policy:      -\n"
              "created:     - by -\n");
    // This record is read after a further call to parse below, so replies parsed by one
    // DeliveryReplies have to stay usable together.
    const Record cs = parse(R"({"number":5})");
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  // Rollouts given as an object add no lines after the merge line.
                  print_merged(ctx, parse(R"({"revision":8,"rollouts":{"number":1}})"), cs);
              }).text,
              "merged CS-5 as r8\n");
}
}  // namespace
}  // namespace cv::commands
