/*
 * Checks the agent views: helpers that collect texts from JSON arrays, the configuration, live
 * state and pipeline output, confirmation lines, and the detail block. The helpers are called
 * directly, the print functions through captured output, and the detail block is rendered straight
 * to a string. Missing members mostly become "-", and the cases mark where a view prints "null",
 * leaves a line out or prints nothing instead.
 */
#include "cv-commands/views/fleet/agent.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "cv-commands/api/record.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/fleet/listings.hpp"
#include "cv-commands/views/fleet/usage.hpp"

namespace cv::commands {
namespace {

using namespace test;

TEST(ComputedRows, CollectorsOfTexts) {
    // Counters drop the quotes of a string total, so "12" and 12 look alike. A missing id leaves
    // nothing before the equals sign, and a missing total reads null.
    EXPECT_EQ(collect_output_counters(cv::testing::AsRecord(json::parse(
                  R"([{"output_id":"o1","sent_events_total":"12"},{"sent_events_total":12},{}])"))),
              (std::vector<std::string>{"o1=12", "=12", "=null"}));
    // Item texts keep one entry per element, with "-" for null, whereas the owner hosts below drop
    // whatever is not a string.
    EXPECT_EQ(collect_item_texts(cv::testing::AsRecord(json::parse(R"(["a",1,null])"))),
              (std::vector<std::string>{"a", "1", "-"}));
    EXPECT_TRUE(collect_item_texts(cv::testing::AsRecord(json("a"))).empty());
    EXPECT_EQ(collect_owner_hosts(cv::testing::AsRecord(json::parse(R"(["h1",2,"h2",null])"))),
              (std::vector<std::string>{"h1", "h2"}));
    EXPECT_TRUE(collect_owner_hosts(cv::testing::AsRecord(json())).empty());
}

TEST(AgentViews, ConfigLiveAndPipeline) {
    // The content is written exactly as sent, without an added newline, so that the output stays
    // the same text as the configuration.
    EXPECT_EQ(table_text(print_agent_config, R"({"content":"a = 1"})"), "a = 1");
    // Content that is not a string prints nothing at all, not even a placeholder.
    const auto none = capture_view(
        [&](const auto& ctx) { print_agent_config(ctx, cv::testing::AsRecord(parse(R"({"content":3})"))); });
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(table_text(print_agent_live, R"({"state":"ok"})"),
              "state:   ok\nversion: -\nerror:   -\nID  TYPE  RECEIVED  SENT  OUTPUTS\n");
    // Outputs are joined by spaces into one cell, and counts sent as numbers or strings are both
    // accepted. An empty output list gives "-".
    EXPECT_EQ(table_text(print_agent_live, R"({"state":"ok","result":{"version":"1.2","components":[
        {"component_id":"in","on_type":"input","metrics":{"received_events_total":5,"sent_events_total":4},
         "outputs":[{"output_id":"a","sent_events_total":2},{"output_id":"b","sent_events_total":"3"}]},
        {"component_id":"out","outputs":[]}]}})"),
              "state:   ok\nversion: 1.2\nerror:   -\n"
              "ID   TYPE   RECEIVED  SENT  OUTPUTS\n"
              "in   input  5         4     a=2 b=3\n"
              "out  -      -         -     -\n");
    // The sample time keeps its fraction here. An empty topology still prints both table headers,
    // with the edges under their own heading.
    EXPECT_EQ(
        table_text(print_agent_pipeline,
                   R"({"artifact_hash":"abc","latest_sample_at":"2024-05-01T10:00:00.5Z","topology":{}})"),
        "artifact:      abc\nhistory:       -\nlatest sample: 2024-05-01T10:00:00.5Z\n"
        "ID  SECTION  TYPE  INSTANCE\n\nedges:\nSOURCE  OUTPUT  TARGET\n");
}

TEST(AgentViews, ConfirmationLines) {
    EXPECT_EQ(table_text(print_restart_requested, R"({"id":"a1"})"), "restart requested (a1)\n");
    EXPECT_EQ(table_text(print_action_queued, R"({"type":"upgrade","id":"x"})"), "queued upgrade action x\n");
    // The host name is passed as an argument; the reply supplies just the id.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_diagnostics_requested(ctx, cv::testing::AsRecord(parse(R"({"id":"d"})")), "web-1");
              }).text,
              "requested diagnostics d from web-1\n");
    EXPECT_EQ(table_text(print_diagnostics_saved, R"({"file":"/tmp/b.zip","size":1234})"),
              "wrote /tmp/b.zip (1234 bytes)\n");
    // A missing size is printed as JSON null, not as "-".
    EXPECT_EQ(table_text(print_diagnostics_saved, R"({"file":"b"})"), "wrote b (null bytes)\n");
}

TEST(AgentViews, Detail) {
    // Hashes are cut to their first 12 characters, so the 20-character served hash and the
    // 16-character applied one look the same. An empty health message still adds its colon, and a
    // quarantine without a reason reads "yes: -". The null pin and the empty flags leave no line,
    // while the rollout id adds one.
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
}  // namespace
}  // namespace cv::commands
