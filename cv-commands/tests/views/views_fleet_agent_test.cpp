/*
 * Compares the exact text of the views for placements, hosts, agents, catalog plugins and usage.
 * Most checks parse a small reply, wrap it with AsRecord, run one view in a capturing context and
 * compare the captured text. The two table_text overloads shorten that path for views that take
 * nothing but the reply, or plain json; the compiler picks one by the view's parameter type. Views
 * with more arguments go through capture_view directly. Placement rows and agent details are also
 * tested through the functions that build them, without a context.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/catalog.hpp"
#include "cv-commands/views/fleet/agent.hpp"
#include "cv-commands/views/fleet/listings.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;
using test::capture_view;
using test::parse;

// For views that take a record of a reply; test::view_text parses the text and captures the
// output.
std::string table_text(test::ReplyView view, const char* reply) {
    return test::view_text(view, reply);
}

// The same of a view of a message the program builds itself.
std::string table_text(void (*view)(const CommandContext&, const json&), const char* reply) {
    // Parsed before the capture, so that the lambda can hold it by reference while the view runs.
    const json value = parse(reply);
    return capture_view([&](const CommandContext& ctx) { view(ctx, value); }).text;
}

// PICKED is the number of hosts over the wanted count, and SHORTFALL is wanted minus picked but
// never below zero: 2 of 3 leaves 1, 4 of 3 leaves 0. A count that is not an integer, is missing
// or does not fit a signed 64-bit integer reads as 0.
TEST(PlacementRows, PickedWantedShortfallWithoutOverflow) {
    const json items = parse(R"([{"name":"web","owner":"ops","label":"tier","groups":[
        {"spread_value":"eu","count":3,"hosts":["a","b"]},
        {"spread_value":"us","count":3,"hosts":["a","b","c","d"]},
        {"spread_value":"x","count":2.5,"hosts":["a"]},
        {"spread_value":"y","hosts":"bad"},
        {"spread_value":"z","count":-9223372036854775808,"hosts":["a"]},
        {"spread_value":"w","count":18446744073709551615}]},
        {"name":"empty","groups":[]},{"name":"none"}])");
    const auto rows = placement_rows(cv::testing::AsRecord(items));
    // All six rows belong to web, one for each group. A placement whose groups are empty or
    // missing adds no row.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], (TableRow{"web", "ops", "tier", "eu", "2/3", "1", "a,b"}));
    EXPECT_EQ(rows[1][4], "4/3");
    EXPECT_EQ(rows[1][5], "0");
    EXPECT_EQ(rows[2][4], "1/0");
    EXPECT_EQ(rows[3][4], "0/0");
    // Hosts that are not a list count as 0 picked, yet the text itself is still shown in the last
    // cell.
    EXPECT_EQ(rows[3][6], "bad");
    // The wanted count is the smallest signed 64-bit value. Subtracting the one picked host from
    // it would overflow, so the shortfall must be settled as 0 without that subtraction.
    EXPECT_EQ(rows[4][4], "1/-9223372036854775808");
    EXPECT_EQ(rows[4][5], "0");
    EXPECT_EQ(rows[5][4], "0/0");
    EXPECT_EQ(table_text(print_placements, "{}"),
              "PLACEMENT  OWNER  LABEL  SPREAD  PICKED  SHORTFALL  HOSTS\n");
}

TEST(FleetViews, HostDetailIndentedTablesAlwaysPresent) {
    // Only label_sources is filled, so the other two tables show that a heading and a header row
    // are printed without any rows. Tables below a heading are indented by two spaces.
    const json host = parse(
        R"({"name":"h1","kind":"linux","availability":"up","owner":"ops","last_seen_at":"2024-05-01T10:00:00.5Z",
        "label_sources":[{"key":"env","value":"prod","source":"inventory","effective":true}]})");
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
    // The JSON form prints the host alone. The second record holds an item here to show that it
    // does not get mixed in.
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
    EXPECT_EQ(table_text(print_host_labels, R"({"name":"h","labels":{"b":"2","a":"1"}})"), "h: a=1,b=2\n");
    EXPECT_EQ(table_text(print_host_availability, R"({"name":"h"})"), "h: -\n");
    // Entries that are not strings are dropped before counting, so three entries with one number
    // give 2 hosts.
    EXPECT_EQ(table_text(print_owner_changed, R"({"hosts":["a",3,"b"]})"),
              "owner changed on 2 host(s)\n  a\n  b\n");
    EXPECT_EQ(table_text(print_owner_changed, "{}"), "owner changed on 0 host(s)\n");
    // The last seen time is converted to UTC: 10:00 at +02:00 becomes 08:00Z.
    EXPECT_EQ(
        table_text(
            print_host_list,
            R"({"items":[{"name":"h","labels":{"env":"prod"},"last_seen_at":"2024-05-01T10:00:00+02:00"}]})"),
        "NAME  KIND  OWNER  LAST SEEN             LABELS\n"
        "h     -     -      2024-05-01T08:00:00Z  env=prod\n");
    // A desired revision is shown with an r in front, so 3 becomes r3.
    EXPECT_EQ(table_text(print_agent_list,
                         R"({"items":[{"host_name":"h","kind":"vector","desired":{"revision":3}}]})"),
              "HOST  KIND    VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n"
              "h     vector  -        -       -     r3       -        -\n");
    // The agent's own fields are nested under agent, while value sits beside it. The closing line
    // takes the history status and total from the reply.
    EXPECT_EQ(
        table_text(print_agents_pipelines,
                   R"({"items":[{"agent":{"host_name":"h"},"value":1}],"history_status":"ok","total":1})"),
        "HOST  KIND  HEALTH  VALUE  COMPONENT\nh     -     -       1      -\nhistory: ok, agents: 1\n");
    // The keys serve twice: they are the column headings, printed in their own lower case, and
    // they pick each group's values from its key object.
    const std::vector<std::string> keys{"agent_kind", "version"};
    const json summary =
        parse(R"({"groups":[{"key":{"agent_kind":"vector","version":"1"},"count":2}],"total":2})");
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_agents_summary(ctx, cv::testing::AsRecord(summary), keys);
              }).text,
              "agent_kind  version  AGENTS\nvector      1        2\ntotal: 2\n");
}

TEST(AgentViews, ConfigLiveAndPipeline) {
    // The content is written as it is, with no newline added at the end. Content that is not a
    // string prints nothing.
    EXPECT_EQ(table_text(print_agent_config, R"({"content":"a = 1"})"), "a = 1");
    const auto none = capture_view(
        [&](const auto& ctx) { print_agent_config(ctx, cv::testing::AsRecord(parse(R"({"content":3})"))); });
    EXPECT_EQ(none.text, "");
    // Without a result the table still has its header, and the version, which is read from the
    // result, is a dash.
    EXPECT_EQ(table_text(print_agent_live, R"({"state":"ok"})"),
              "state:   ok\nversion: -\nerror:   -\nID  TYPE  RECEIVED  SENT  OUTPUTS\n");
    // Each output is written as id=sent and joined by spaces. A number and a text are both
    // accepted, so 2 and "3" give a=2 b=3. An empty outputs list gives a dash.
    EXPECT_EQ(table_text(print_agent_live, R"({"state":"ok","result":{"version":"1.2","components":[
        {"component_id":"in","on_type":"input","metrics":{"received_events_total":5,"sent_events_total":4},
         "outputs":[{"output_id":"a","sent_events_total":2},{"output_id":"b","sent_events_total":"3"}]},
        {"component_id":"out","outputs":[]}]}})"),
              "state:   ok\nversion: 1.2\nerror:   -\n"
              "ID   TYPE   RECEIVED  SENT  OUTPUTS\n"
              "in   input  5         4     a=2 b=3\n"
              "out  -      -         -     -\n");
    // An empty topology still prints both the component table and the edges table. The latest
    // sample time keeps its fraction.
    EXPECT_EQ(
        table_text(print_agent_pipeline,
                   R"({"artifact_hash":"abc","latest_sample_at":"2024-05-01T10:00:00.5Z","topology":{}})"),
        "artifact:      abc\nhistory:       -\nlatest sample: 2024-05-01T10:00:00.5Z\n"
        "ID  SECTION  TYPE  INSTANCE\n\nedges:\nSOURCE  OUTPUT  TARGET\n");
}

TEST(AgentViews, ConfirmationLines) {
    EXPECT_EQ(table_text(print_restart_requested, R"({"id":"a1"})"), "restart requested (a1)\n");
    EXPECT_EQ(table_text(print_action_queued, R"({"type":"upgrade","id":"x"})"), "queued upgrade action x\n");
    // The host name comes from the caller, since the reply only has the id.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_diagnostics_requested(ctx, cv::testing::AsRecord(parse(R"({"id":"d"})")), "web-1");
              }).text,
              "requested diagnostics d from web-1\n");
    EXPECT_EQ(table_text(print_diagnostics_saved, R"({"file":"/tmp/b.zip","size":1234})"),
              "wrote /tmp/b.zip (1234 bytes)\n");
    EXPECT_EQ(table_text(print_diagnostics_saved, R"({"file":"b"})"), "wrote b (null bytes)\n");
}

// Several lines join two fields. Health adds its message whenever one is present, so an empty
// message leaves "ok: ", and sync puts its reason in brackets. Hashes are cut to 12 characters.
// Desired has a revision but no hash and gives "r7 -", while served has only a hash. The null pin
// and the empty flags list print no line at all, unlike the other missing fields, which show a
// dash.
TEST(AgentViews, Detail) {
    const std::string text = render_agent_detail(
        cv::testing::AsRecord(parse(R"({"host_name":"h","kind":"vector","health":"ok","health_message":"",
        "sync":"synced","sync_reason":"r","desired":{"revision":7},"served":{"hash":"0123456789abcdef0123"},
        "applied":{"revision":6,"hash":"0123456789abcdef"},"quarantined":true,"pin_id":null,"rollout_id":"ro",
        "flags":[]})")),
        CellForm::bytes);
    EXPECT_EQ(text,
              "host:             h\n"
              "kind:             vector\n"
              "version:          -\n"
              "id:               -\n"
              "external id:      -\n"
              "health:           ok: \n"
              "sync:             synced (r)\n"
              "desired:          r7 -\n"
              "served:           0123456789ab\n"
              "applied:          r6 0123456789ab\n"
              "assurance:        -\n"
              "identity:         -\n"
              "pending approval: -\n"
              "quarantined:      yes: -\n"
              "last seen:        -\n"
              "source ip:        -\n"
              "rollout:          ro\n");
}

TEST(CatalogViews, PluginWithOptionsAndSample) {
    // Options come from schema.properties, and REQUIRED is yes when the name is in the required
    // list. A default is printed as its JSON value, true and not yes. An option without a
    // description leaves that cell blank instead of showing a dash.
    const json reply = parse(R"({"section":"inputs","plugin":"cpu","description":"CPU","deprecated":true,
        "schema":{"properties":{"percpu":{"type":"boolean","default":true,"description":"per CPU"},"total":{"type":"boolean"}},
                  "required":["total"]},
        "sample":"[[inputs.cpu]]"})");
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_catalog_plugin(ctx, cv::testing::AsRecord(reply), AgentKind::Telegraf, "1.30");
              }).text,
              "plugin:      inputs.cpu (telegraf 1.30)\n"
              "description: CPU\n"
              "since:       -\n"
              "deprecated:  yes\n"
              "\noptions:\n"
              "  OPTION  TYPE     REQUIRED  DEFAULT  DESCRIPTION\n"
              "  percpu  boolean  -         true     per CPU\n"
              "  total   boolean  yes       -\n"
              "\nsample:\n[[inputs.cpu]]\n");
    // The sample already ends in a newline and does not get a second one, while the sample above
    // had none and got one. Empty properties keep the options header.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_catalog_plugin(
                      ctx, cv::testing::AsRecord(parse(R"({"schema":{"properties":{}},"sample":"x\n"})")),
                      AgentKind::Vector, "2");
              }).text,
              "plugin:      -.- (vector 2)\ndescription: -\nsince:       -\ndeprecated:  -\n"
              "\noptions:\n  OPTION  TYPE  REQUIRED  DEFAULT  DESCRIPTION\n\nsample:\nx\n");
    // Without a schema the options section is left out, and an empty sample leaves out the sample
    // section.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_catalog_plugin(ctx, cv::testing::AsRecord(parse(R"({"sample":""})")),
                                       AgentKind::Alloy, "3");
              }).text,
              "plugin:      -.- (alloy 3)\ndescription: -\nsince:       -\ndeprecated:  -\n");
}

TEST(UsageViews, ListDetailAndErrorRule) {
    // Host h2 has an error and no collection time but is still included in the count of collecting
    // hosts.
    const json agents = parse(
        R"([{"host_name":"h1","runner":{"usage":{"last_collection":"2024-05-01T10:00:00.5Z","products":3,"error":null}}},
                                  {"host_name":"h2","runner":{"usage":{"error":"denied"}}}])");
    EXPECT_EQ(
        capture_view([&](const auto& ctx) { print_usage_list(ctx, cv::testing::AsRecord(agents)); }).text,
        "HOST  COLLECTED               PRODUCTS  ERROR\n"
        "h1    2024-05-01T10:00:00.5Z  3         -\n"
        "h2    -                       -         denied\n"
        "hosts collecting: 2\n");
    // Any error that is not null makes this true. A null error and an item without runner data, as
    // in the next check, do not.
    EXPECT_TRUE(usage_list_has_error(cv::testing::AsRecord(agents)));
    EXPECT_FALSE(
        usage_list_has_error(cv::testing::AsRecord(parse(R"([{"runner":{"usage":{"error":null}}},{}])"))));
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_usage_list(ctx, cv::testing::AsRecord(json::array()));
              }).text,
              "HOST  COLLECTED  PRODUCTS  ERROR\nhosts collecting: 0\n");
    // A null collects replaces the whole detail with one line.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_usage_detail(ctx, cv::testing::AsRecord(parse(R"({"host":"h1","collects":null})")));
              }).text,
              "h1 collects no usage\n");
    // Health and collects are separate objects whose fields end up in one block. The collection
    // time is cut to whole seconds here, although the list above keeps the fraction.
    const json detail =
        parse(R"({"host":"h1","health":{"last_collection":"2024-05-01T10:00:00.5Z","products":2},
        "collects":{"object":"u","interval":"24h","port":9000,"unmapped":"drop",
                    "products":[{"name":"Office","match":["office*","winword"]},{"name":"Zip"}],
                    "web":{"domains":["a.com","b.com"]}}})");
    // Match patterns are joined with a comma and a space. Zip has none, so its line ends in the
    // space that follows the name.
    EXPECT_EQ(
        capture_view([&](const auto& ctx) { print_usage_detail(ctx, cv::testing::AsRecord(detail)); }).text,
        "host:          h1\nobject:        u\ninterval:      24h\nport:          9000\nunmapped:      drop\n"
        "collected:     2024-05-01T10:00:00Z\nproducts seen: 2\nerror:         -\n"
        "\nproducts:\n  Office office*, winword\n  Zip \n"
        "\nweb domains (nothing else is recorded):\n  a.com, b.com\n");
    // An empty domain list is reported in words instead of an empty section. Missing products
    // leave their section out, and missing health gives dashes.
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            print_usage_detail(
                ctx, cv::testing::AsRecord(parse(R"({"host":"h","collects":{"web":{"domains":[]}}})")));
        }).text,
        "host:          h\nobject:        -\ninterval:      -\nport:          -\nunmapped:      -\n"
        "collected:     -\nproducts seen: -\nerror:         -\n\nno web domains: no browser is observed\n");
}

}  // namespace
}  // namespace cv::commands
