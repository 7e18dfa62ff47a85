/*
 * Checks the fleet listings: agents, hosts, placements, pipelines and summaries, as single rows
 * and as finished tables. Most replies go through a JSON value and AsRecord; the last two tests
 * parse raw text with a RecordDoc, since repeated keys and unusual number spellings would not
 * survive a JSON value. The agent cells are shared ground, tested alone through agent_row and
 * again inside a rendered page. Wrongly typed members have to degrade to a placeholder without
 * losing the row.
 */
#include "cv-commands/views/fleet/listings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "cv-commands/api/record.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/common/rows.hpp"

namespace cv::commands {
namespace {

using namespace test;

// The cells the agent table shows of one agent instance, as one row.
TableRow agent_row(const Record& agent) {
    CellTable one;
    std::string cell;
    // The string is handed in as working space for building cell texts; the result is read from
    // the table.
    add_agent_instance_cells(agent, one, cell);
    TableRow row;
    // With a single agent added, first_cell(1) is the position just past row 0, so the loop visits
    // exactly that row's cells, eight for an agent.
    for (std::size_t i = 0; i < one.first_cell(1); ++i) row.emplace_back(one.cell(i));
    return row;
}

TEST(ComputedRows, PipelinesAndSummary) {
    expect_rows(
        pipeline_record_row,
        {
            {R"({"agent":{"host_name":"h","kind":"vector","health":"ok"},"value":3,"component_id":"c"})",
             {"h", "vector", "ok", "3", "c"}},
            {R"({"value":null})", {"-", "-", "-", "-", "-"}},
        });
    // The keys choose the columns and their order. A key missing from the group, here version,
    // gives "-", and the count always comes last.
    const std::vector<std::string> keys{"agent_kind", "version"};
    EXPECT_EQ(
        summary_row(cv::testing::AsRecord(json::parse(R"({"key":{"agent_kind":"vector"},"count":4})")), keys),
        (TableRow{"vector", "-", "4"}));
    EXPECT_TRUE(collect_summary_rows(cv::testing::AsRecord(json::object()), keys).empty());
}

// Revisions must be integers inside an object: 11.0 and a bare 12 both give "-". Flags need a real
// true, so the string "true" is ignored. An empty sync reason is still a string and shows as "()".
TEST(FleetRows, AgentInstance) {
    expect_rows(
        agent_row,
        {
            {"{}", {"-", "-", "-", "-", "-", "-", "-", "-"}},
            {R"({"host_name":"h","kind":"vector","version":"1","health":"ok","sync":"behind","sync_reason":"queued",
             "desired":{"revision":12},"applied":{"revision":11.0},"pending_approval":true,"quarantined":true})",
             {"h", "vector", "1", "ok", "behind (queued)", "r12", "-", "pending-approval,quarantined"}},
            {R"({"sync_reason":"","desired":12,"pending_approval":"true","quarantined":true})",
             {"-", "-", "-", "-", "- ()", "-", "-", "quarantined"}},
            {R"("text")", {"-", "-", "-", "-", "-", "-", "-", "-"}},
        });
}

TEST(PlacementRows, PickedWantedShortfallWithoutOverflow) {
    // Picked is the number of hosts over the wanted count, and the shortfall is their difference,
    // never below 0. The first group has 2 of 3 and lacks 1; the second has 4 of 3 and lacks none.
    const json items = parse(R"([{"name":"web","owner":"ops","label":"tier","groups":[
        {"spread_value":"eu","count":3,"hosts":["a","b"]},
        {"spread_value":"us","count":3,"hosts":["a","b","c","d"]},
        {"spread_value":"x","count":2.5,"hosts":["a"]},
        {"spread_value":"y","hosts":"bad"},
        {"spread_value":"z","count":-9223372036854775808,"hosts":["a"]},
        {"spread_value":"w","count":18446744073709551615}]},
        {"name":"empty","groups":[]},{"name":"none"}])");
    const auto rows = placement_rows(cv::testing::AsRecord(items));
    // One row per group: six from "web" and none from the placements with an empty or missing
    // group list. ASSERT stops the test here on a mismatch, before the indexing below could run
    // past the end.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], (TableRow{"web", "ops", "tier", "eu", "2/3", "1", "a,b"}));
    EXPECT_EQ(rows[1][4], "4/3");
    EXPECT_EQ(rows[1][5], "0");
    // A fractional count is not an integer and reads as 0.
    EXPECT_EQ(rows[2][4], "1/0");
    // Hosts given as a string count as no picks, yet the text still appears in the last cell.
    EXPECT_EQ(rows[3][4], "0/0");
    EXPECT_EQ(rows[3][6], "bad");
    // This is the smallest signed 64-bit value. Subtracting the one picked host from it would
    // overflow, so the shortfall has to come out as 0 without that subtraction.
    EXPECT_EQ(rows[4][4], "1/-9223372036854775808");
    EXPECT_EQ(rows[4][5], "0");
    // 2^64-1 does not fit a signed 64-bit count and reads as 0 rather than wrapping to -1.
    EXPECT_EQ(rows[5][4], "0/0");
    EXPECT_EQ(table_text(print_placements, "{}"),
              "PLACEMENT  OWNER  LABEL  SPREAD  PICKED  SHORTFALL  HOSTS\n");
}

TEST(FleetViews, HostDetailIndentedTablesAlwaysPresent) {
    const json host = parse(
        R"({"name":"h1","kind":"linux","availability":"up","owner":"ops","last_seen_at":"2024-05-01T10:00:00.5Z",
        "label_sources":[{"key":"env","value":"prod","source":"inventory","effective":true}]})");
    // All three tables keep their heading and header when they have no rows, and their lines are
    // indented by two spaces. The fraction of the last-seen time is cut off.
    const std::string expected =
        "name:         h1\n"
        "kind:         linux\n"
        "availability: up\n"
        "owner:        ops\n"
        "last seen:    2024-05-01T10:00:00Z\n"
        "\nlabels:\n"
        "  KEY  VALUE  SOURCE     EFFECTIVE\n"
        "  env  prod   inventory  yes\n"
        "\nagents:\n"
        "  HOST  KIND  VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n"
        "\nmatching spec objects:\n"
        "  PATH  KIND  AGENT KIND  PRECEDENCE\n";
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_host_detail(ctx, cv::testing::AsRecord(host), cv::testing::AsRecord(json::object()));
              }).text,
              expected);
    // JSON mode prints the host reply alone; the second record, with its item 1, must not show up
    // in the output.
    EXPECT_EQ(capture_view(
                  [&](const auto& ctx) {
                      print_host_detail(ctx, cv::testing::AsRecord(host),
                                        cv::testing::AsRecord(parse(R"({"items":[1]})")));
                  },
                  OutputFormat::json)
                  .text,
              json_pretty_text(host));
}

TEST(FleetViews, LinesListsAndSummaries) {
    // Labels are listed in key order, whatever their order in the reply.
    EXPECT_EQ(table_text(print_host_labels, R"({"name":"h","labels":{"b":"2","a":"1"}})"), "h: a=1,b=2\n");
    EXPECT_EQ(table_text(print_host_availability, R"({"name":"h"})"), "h: -\n");
    // The 3 is not a string, so it is neither listed nor counted: 2 hosts, not 3.
    EXPECT_EQ(table_text(print_owner_changed, R"({"hosts":["a",3,"b"]})"),
              "owner changed on 2 host(s)\n  a\n  b\n");
    EXPECT_EQ(table_text(print_owner_changed, "{}"), "owner changed on 0 host(s)\n");
    // The offset is applied before printing, so 10:00+02:00 becomes 08:00Z.
    EXPECT_EQ(
        table_text(
            listing_view<host_list_table>,
            R"({"items":[{"name":"h","labels":{"env":"prod"},"last_seen_at":"2024-05-01T10:00:00+02:00"}]})"),
        "NAME  KIND  OWNER  LAST SEEN             LABELS\n"
        "h     -     -      2024-05-01T08:00:00Z  env=prod\n");
    EXPECT_EQ(table_text(listing_view<agent_list_table>,
                         R"({"items":[{"host_name":"h","kind":"vector","desired":{"revision":3}}]})"),
              "HOST  KIND    VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n"
              "h     vector  -        -       -     r3       -        -\n");
    // The footer follows the table directly, without a blank line.
    EXPECT_EQ(
        table_text(print_agents_pipelines,
                   R"({"items":[{"agent":{"host_name":"h"},"value":1}],"history_status":"ok","total":1})"),
        "HOST  KIND  HEALTH  VALUE  COMPONENT\nh     -     -       1      -\nhistory: ok, agents: 1\n");
    const std::vector<std::string> keys{"agent_kind", "version"};
    const json summary =
        parse(R"({"groups":[{"key":{"agent_kind":"vector","version":"1"},"count":2}],"total":2})");
    // Grouping keys are used as headings unchanged, in lower case, beside the fixed AGENTS column.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_agents_summary(ctx, cv::testing::AsRecord(summary), keys);
              }).text,
              "agent_kind  version  AGENTS\nvector      1        2\ntotal: 2\n");
}

// The body is kept as raw text because a JSON value holds one entry per key and would lose the
// repeated ones before the row code saw them.
struct AgentBodyCase {
    const char* body;
    TableRow row;
};

TEST(FleetRecordRows, AgentRowOfOddBodies) {
    // An object in the kind cell shows its display_name, while one in the health cell is listed as
    // sorted pairs with "-" for null. A sync of false reads "no", and the numeric reason 7 adds no
    // parentheses. The last body is empty, not valid JSON, and still has to give a full row of
    // placeholders.
    const AgentBodyCase cases[] = {
        // Repeated keys: the last one counts, also when it takes a flag back.
        {R"({"host_name":"a","host_name":"b","desired":{"revision":1},"desired":{"revision":2},
            "quarantined":true,"quarantined":false,"sync_reason":"x","sync":"s","sync_reason":"y"})",
         {"b", "-", "-", "-", "s (y)", "r2", "-", "-"}},
        // Integers at and beyond the signed 64-bit range; a number beyond 64 bits is a float.
        {R"({"desired":{"revision":18446744073709551615},"applied":{"revision":-9223372036854775808},
            "version":123456789012345678901234567890})",
         {"-", "-", "1.2345678901234568e+29", "-", "-", "-", "r-9223372036854775808", "-"}},
        {R"({"desired":{"revision":-0},"applied":{"revision":9223372036854775807}})",
         {"-", "-", "-", "-", "-", "r0", "r9223372036854775807", "-"}},
        // Members of other kinds than the row expects.
        {R"({"host_name":["a","b"],"kind":{"display_name":"X"},"sync":false,"sync_reason":7,
            "health":{"b":1,"a":null},"pending_approval":1,"quarantined":"true","desired":[]})",
         {"a,b", "X", "-", "a=-,b=1", "no", "-", "-", "-"}},
        {R"({"host_name":"h\u00e9\ud83d\ude00","pending_approval":true,"sync_reason":""})",
         {"hé😀", "-", "-", "-", "- ()", "-", "-", "pending-approval"}},
        {"[]", {"-", "-", "-", "-", "-", "-", "-", "-"}},
        {"", {"-", "-", "-", "-", "-", "-", "-", "-"}},
    };
    for (const AgentBodyCase& c : cases) {
        // A new document for each case keeps one body from affecting the next; it outlives the row
        // built from its record.
        RecordDoc doc;
        EXPECT_EQ(agent_row(doc.parse(std::string(c.body))), c.row) << c.body;
    }
}

TEST(FleetRecordRows, AgentTableOfOnePageBody) {
    RecordDoc doc;
    // The items 7 and null are no agents but keep their place as rows of dashes, so four items
    // give four rows. The member items2 must not be mistaken for items.
    const Record page =
        doc.parse(std::string(R"({"items":[{"host_name":"web-1","kind":"vector","desired":{"revision":3}},
        7,null,{"host_name":"db","host_name":"db-2","quarantined":true}],"items2":[]})"));
    EXPECT_EQ(render_agent_table(page["items"], CellForm::bytes),
              "HOST   KIND    VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n"
              "web-1  vector  -        -       -     r3       -        -\n"
              "-      -       -        -       -     -        -        -\n"
              "-      -       -        -       -     -        -        -\n"
              "db-2   -       -        -       -     -        -        quarantined\n");
    // Looking up a member the page does not have gives a record that renders as an empty list,
    // leaving just the header.
    EXPECT_EQ(render_agent_table(page["missing"], CellForm::bytes),
              "HOST  KIND  VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n");
}
}  // namespace
}  // namespace cv::commands
