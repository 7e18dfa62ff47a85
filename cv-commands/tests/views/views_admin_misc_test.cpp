/*
 * Compares the exact text that the admin, connector, runner, secret, monitor, target, connection
 * and test views print for small JSON replies. A reply is parsed, handed to one view through a
 * capturing context, and the captured text is checked down to padding and blank lines. Views that
 * need more than the reply, such as a name or a number of days, are called from a lambda passed to
 * capture_view. Several tests repeat a call with OutputFormat::json, where the reply is printed
 * without the columns computed for people. Missing values normally show as a dash, so short
 * replies also pin the full set of columns.
 */
#include <gtest/gtest.h>

#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/admin.hpp"
#include "cv-commands/views/connection/connector.hpp"
#include "cv-commands/views/connection/inventory.hpp"
#include "cv-commands/views/connection/targets.hpp"
#include "cv-commands/views/suite/runner.hpp"
#include "cv-commands/views/test.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;
using test::capture_view;
using test::parse;

using test::record_view_text;
using test::view_text;

// Whether a time keeps its fraction depends on the field, not on the value. The audit time and the
// review due date are printed as received, while expiry, last use and connection times are cut to
// whole seconds, so 10:00:00.1Z becomes 10:00:00Z.
TEST(AdminViews, TablesKeepOrShortenTimesByFieldName) {
    EXPECT_EQ(view_text(print_audit_events,
                        R"({"items":[{"seq":1,"ts":"2024-05-01T10:00:00.123Z","action":"x"}]})"),
              "SEQ  TIME                      ACTOR  ACTION  OBJECT  ID  DETAILS\n"
              "1    2024-05-01T10:00:00.123Z  -      x       -       -   -\n");
    EXPECT_EQ(
        view_text(
            print_token_list,
            R"({"items":[{"id":"t","expires_at":"2024-05-01T10:00:00.1Z","last_used_at":"2024-05-02T10:00:00.1Z","revoked":false}]})"),
        "ID  NAME  PREFIX  OWNER  ROLES  EXPIRES               LAST USED             REVOKED\n"
        "t   -     -       -      -      2024-05-01T10:00:00Z  2024-05-02T10:00:00Z  no\n");
    EXPECT_EQ(
        view_text(print_role_bindings,
                  R"({"items":[{"id":"b","scope":{"all":true},"review_due":"2024-05-01T10:00:00.1Z"}]})"),
        "ID  SUBJECT  SUBJECT ID  ROLE  SCOPE    EXPIRES  EXPIRED  REVIEW DUE              REVIEWED\n"
        "b   -        -           -     all=yes  -        -        2024-05-01T10:00:00.1Z  -\n");
    EXPECT_EQ(view_text(print_mcp_grants, R"({"items":[{"id":"g","created_at":"2024-05-01T10:00:00.1Z"}]})"),
              "ID  CLIENT  USER  ROLES  CONNECTED             LAST USED  EXPIRES\n"
              "g   -       -     -      2024-05-01T10:00:00Z  -          -\n");
}

TEST(AdminViews, TeamTenantAndObjectDetails) {
    // The member table prints its header even when the reply has no members, after a blank line
    // that ends the field block.
    EXPECT_EQ(view_text(print_team_detail, R"({"slug":"ops","display_name":"Ops"})"),
              "team:        ops\nname:        Ops\nsource:      -\nexternal id: -\nid:          -\n\n"
              "MEMBER  SUBJECT  EMAIL  ID\n");
    // Each resource line is usage / limit. Hosts has both and gives 3 / 10; agents has only a
    // limit and gives a dash before 50. Hosts comes first although agents sorts first in the
    // parsed limits, so the order does not come from the keys of limits. With neither object, as
    // in the next check, no such lines appear.
    EXPECT_EQ(
        view_text(
            print_tenant_detail,
            R"({"slug":"acme","state":"active","usage":{"hosts":3},"limits":{"agents":50,"hosts":10}})"),
        "tenant: acme (-)\nstate:  active\nhosts:  3 / 10\nagents: - / 50\n");
    EXPECT_EQ(view_text(print_tenant_detail, R"({"slug":"acme","display_name":"Acme"})"),
              "tenant: acme (Acme)\nstate:  -\n");
    // Fields come out in key order with true as yes and lists joined by commas. An empty object
    // and a value that is not an object both print nothing at all.
    EXPECT_EQ(view_text(print_object_fields, R"({"b":[1,2],"a":true})"), "a: yes\nb: 1,2\n");
    EXPECT_EQ(view_text(print_object_fields, "{}"), "");
    EXPECT_EQ(view_text(print_object_fields, "[1]"), "");
}

// VERSION is read from desired.spec.version, so w1 shows 2.0 and not its own "own"; w2 has an
// empty spec and gets a dash. READY is ready_replicas/replicas and falls back to 0/0 without a
// status. A null item still takes a row, which keeps the number of rows equal to the number of
// items.
TEST(ConnectorViews, WorkloadsAndDetail) {
    const char* workloads = R"({"items":[
        {"name":"w1","state":"ready","reason":"","version":"own","desired":{"spec":{"version":"2.0"}},
         "status":{"ready_replicas":2,"replicas":3},"applied":true},
        {"name":"w2","reason":"Crash","desired":{"spec":{}}},
        null]})";
    EXPECT_EQ(view_text(print_workload_list, workloads),
              "NAME  STATE  REASON  VERSION  APPLIED  READY  REMOVED\n"
              "w1    ready  -       2.0      yes      2/3    -\n"
              "w2    -      Crash   -        -        0/0    -\n"
              "-     -      -       -        -        0/0    -\n");
    // The JSON form is the reply itself, with the null item and without the computed READY column.
    EXPECT_EQ(view_text(print_workload_list, workloads, OutputFormat::json),
              json_pretty_text(parse(workloads)));
    // PODS is the length of the pods array, so three empty objects count as 3 and a missing array
    // as 0. The empty conditions list leaves its whole section out, while the workloads and
    // instances tables keep their headers. With a condition present, as in the next check, the
    // section sits between those two.
    EXPECT_EQ(
        view_text(
            print_connector_detail,
            R"({"name":"k","workloads":[{"name":"w","pods":[{},{},{}]},{"name":"v"}],"conditions":[]})"),
        "name:      k\nid:        -\nonline:    -\nversion:   -\nplatform:  -\nassurance: -\nlast seen: -\n"
        "\nworkloads:\nNAME  MANAGED  REPLICAS  READY  PODS\nw     -        -         -      3\nv     -      "
        "  -         -      0\n"
        "\ninstances:\nHOST  WORKLOAD  HEALTH  SYNC  VERSION  FLAGS\n");
    EXPECT_EQ(
        view_text(print_connector_detail, R"({"conditions":[{"type":"Ready","message":"ok"}]})"),
        "name:      -\nid:        -\nonline:    -\nversion:   -\nplatform:  -\nassurance: -\nlast seen: -\n"
        "\nworkloads:\nNAME  MANAGED  REPLICAS  READY  PODS\n"
        "\nconditions:\nTYPE   MESSAGE\nReady  ok\n"
        "\ninstances:\nHOST  WORKLOAD  HEALTH  SYNC  VERSION  FLAGS\n");
}

TEST(RunnerViews, DrainLinesAndTable) {
    // The runner name is passed beside the reply, because the printed line takes it from the
    // caller and these replies do not carry one.
    const auto drained = [](const char* reply) {
        return capture_view([&](const auto& ctx) { print_runner_drained(ctx, AsRecord(parse(reply)), "r1"); })
            .text;
    };
    EXPECT_EQ(drained(R"({"state":"draining"})"),
              "draining runner r1: it takes nothing new and still holds 0 case(s) or session(s)\n");
    EXPECT_EQ(drained(R"({"state":"draining","holds":3})"),
              "draining runner r1: it takes nothing new and still holds 3 case(s) or session(s)\n");
    // Only the exact text "draining" selects the draining line. Different case, a trailing space
    // or no state at all gives the drained one.
    for (const char* other : {R"({"state":"Draining"})", R"({"state":"draining "})", "{}"}) {
        EXPECT_EQ(drained(other), "drained runner r1: it takes nothing new\n") << other;
    }
    // The three hosts cover the branches of the cells. Host b is online with a browser, so CASES
    // is busy/total, 1/4. Host a is not online but has a last seen time, and its unavailable
    // browser replaces the case numbers. Host c has no runner data, which gives "never seen" and a
    // dash for trust, where b, which has a runner without the untrusted flag, is "trusted".
    const json items = parse(R"([
        {"host_name":"b","labels":{"region":"eu"},"runner":{"online":true,"test_api":3,"browser":{"available":true},
         "load":{"cases":{"busy":1,"total":4}},"desktop":{"enabled":true,"available":true,"holder":{"kind":"session","name":"ann"}}},
         "drain":{"state":"draining","holds":2}},
        {"host_name":"a","last_seen_at":"2024-05-01T10:00:00.5Z","runner":{"test_api":2,"too_old":"x","browser":{"available":false},"untrusted_desktop":true}},
        {"host_name":"c"}])");
    // Rows are sorted by host name: the input order is b, a, c.
    EXPECT_EQ(render_runner_table(AsRecord(items), std::nullopt, CellForm::bytes),
              "HOST  ONLINE                         VERSION  API          CASES          DESKTOP             "
              "                    TRUST      DRAIN\n"
              "a     no, seen 2024-05-01T10:00:00Z  -        2 (too old)  not available  -                   "
              "                    untrusted  -\n"
              "b     yes                            -        3            1/4            available "
              "(exploration session of ann)  trusted    draining (2 held)\n"
              "c     never seen                     -        -            -              -                   "
              "                    -          -\n");
    // Grouping puts the label's value in a new first column and orders by it before the host. Host
    // a has no region, so its group is a dash and comes last, even though a dash sorts before "eu"
    // as plain text and a sorts before b.
    const std::string grouped = render_runner_table(AsRecord(items), std::string("region"), CellForm::bytes);
    EXPECT_TRUE(grouped.starts_with("REGION  HOST")) << grouped;
    EXPECT_NE(grouped.find("\neu      b"), std::string::npos) << grouped;
    EXPECT_NE(grouped.find("\n-       a"), std::string::npos) << grouped;
    EXPECT_LT(grouped.find("\neu "), grouped.find("\n-  ")) << grouped;
    // A label whose value is not a string keeps its key and loses the value, so true gives "gpu=".
    EXPECT_EQ(runner_label_texts(AsRecord(parse(R"({"labels":{"os":"linux","gpu":true}})"))),
              (std::vector<std::string>{"gpu=", "os=linux"}));
}

TEST(SecretMonitorViews, DetailsAndLines) {
    // The reply carries a value field, and the exact comparison proves that it does not reach the
    // output. If a change to the view starts printing unknown fields, this check fails.
    EXPECT_EQ(
        record_view_text(
            print_secret_detail,
            R"({"name":"db","grant":{"teams":["ops"]},"referenced_by":{"spec_objects":["a"],"agents":2},"value":"hidden"})"),
        "name:            db\nowner:           -\ndescription:     -\nmin assurance:   -\ngrant:           "
        "teams=ops\n"
        "current version: -\nreferenced by:   a\nagents:          2\n\nVERSION  STATE  BY  AT  COMMENT\n");
    // The line is built from the name and the change set id given by the caller, so an empty reply
    // is enough. The written line below does need the reply, for its version.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_secret_staged(ctx, AsRecord(json::object()), "db", "CS-4");
              }).text,
              "db: value staged in CS-4; its merge writes it\n");
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_secret_written(ctx, AsRecord(parse(R"({"version":3})")), "db");
              }).text,
              "db: version 3 written\n");
    // Shared by the next two checks, which differ only in what follows the fields. The runners
    // object is flattened in key order, so passed comes before total.
    const std::string block =
        "name:        m\nowner:       -\npath:        -\ntest:        -\nenvironment: -\nparams:      "
        "-\ninterval:    -\n"
        "timeout:     -\nselector:    -\nrunners:     passed=1,total=2\nlast run:    -\n";
    // The unplaced line depends on the type of the reason, not on its content: the number 5 prints
    // no line, while the empty string in the next check prints the label with nothing after it. An
    // empty runner_states list leaves the runner table out.
    EXPECT_EQ(record_view_text(
                  print_monitor_detail,
                  R"({"name":"m","runners":{"total":2,"passed":1},"unplaced_reason":5,"runner_states":[]})"),
              block);
    EXPECT_EQ(
        record_view_text(print_monitor_detail,
                         R"({"name":"m","runners":{"total":2,"passed":1},"unplaced_reason":"",
                                                "runner_states":[{"host":"r","result":"passed","stale":false}]})"),
        block +
            "unplaced: \n\nRUNNER  RESULT  STALE  LAST RUN  MESSAGE\nr       passed  no     -         -\n");
    EXPECT_EQ(record_view_text(print_monitor_runs, R"({"items":[{"result":"failed"}]})"),
              "RUNNER  RESULT  MS  RUN  MESSAGE\n-       failed  -   -    -\n");
}

TEST(TargetsViews, TableColumnsFromEveryTarget) {
    // Wraps the targets in a version reply without count or creation time, which is why both show
    // as dashes in kFields. The final true selects the layout for a version.
    const auto version_text = [](const json& targets) {
        const json reply = {{"version", 2}, {"targets", targets}};
        return capture_view([&](const auto& ctx) { print_target_detail(ctx, AsRecord(reply), true); }).text;
    };
    constexpr std::string_view kFields = "version: 2\ntargets: -\ncreated: -\n\n";
    // Targets that are null, or an object instead of a list, give a table with no rows and no
    // attribute columns.
    EXPECT_EQ(version_text(json()), std::string(kFields) + "KEY  ADDRESS  NAME\n");
    EXPECT_EQ(version_text(parse(R"({"a":1})")), std::string(kFields) + "KEY  ADDRESS  NAME\n");
    // The columns are the union of the attribute keys of all targets, sorted by bytes before being
    // upper-cased: Zone, rack, straße, zone. Zone and zone remain two columns under the same
    // heading ZONE, so k2 shows x in the first and us in the last. Upper-casing turns ß into SS.
    // The number 7 becomes a dash but an empty attribute stays blank, unlike an empty name. The
    // text "odd" still gets a row of dashes.
    const json targets = parse(R"([{"key":"k1","address":"10.0.0.1","name":"","attrs":{"zone":"eu","rack":7}},
                                   {"key":"k2","address":null,"attrs":{"zone":"us","Zone":"x","stra\u00dfe":""}},
                                   "odd"])");
    EXPECT_EQ(version_text(targets), std::string(kFields) +
                                         "KEY  ADDRESS   NAME  ZONE  RACK  STRASSE  ZONE\n"
                                         "k1   10.0.0.1  -     -     -     -        eu\n"
                                         "k2   -         -     x     -              us\n"
                                         "-    -         -     -     -     -        -\n");
}

TEST(TargetsViews, DetailDiffAndLists) {
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            print_target_detail(
                ctx,
                cv::testing::AsRecord(parse(
                    R"({"version":3,"count":1,"created_at":"2024-05-01T10:00:00.5Z","targets":[{"key":"a"}]})")),
                true);
        }).text,
        "version: 3\ntargets: 1\ncreated: 2024-05-01T10:00:00.5Z\n\nKEY  ADDRESS  NAME\na    -        -\n");
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            // With false the reply is laid out as a named source. Its version is an object, from
            // which the number 2 is taken, and the target count comes from total, 4, ahead of the
            // 9 stored in the version.
            print_target_detail(
                ctx,
                cv::testing::AsRecord(parse(R"({"name":"s","total":4,"version":{"version":2,"count":9}})")),
                false);
        }).text,
        "name:       s\nowner:      -\nsource:     -\nconnection: -\nversion:    2\ntargets:    "
        "4\nuses:       -\nheld run:   -\n\n"
        "KEY  ADDRESS  NAME\n");
    // Without an against version the left side is a dash, and empty change lists print no lines.
    EXPECT_EQ(view_text(print_target_diff, R"({"version":4,"added":[],"removed":[],"changed":[]})"),
              "v- → v4\n");
    // Attributes are written in key order, so y precedes z. The key of a changed target is read
    // from after; here only before has one, so the line starts with a dash.
    EXPECT_EQ(view_text(print_target_diff,
                        R"({"against":3,"version":4,"added":[{"key":"a","attrs":{"z":"1","y":"2"}}],
        "removed":[{"key":"b"}],"changed":[{"before":{"key":"c","attrs":{"z":"1"}},"after":{"attrs":{"z":"2"}}}]})"),
              "v3 → v4\n+ a y=2,z=1\n- b -\n~ - z=1 → z=2\n");
    EXPECT_EQ(
        view_text(print_target_runs, R"({"items":[{"id":"r","effect":{"targets":{"count":3,"added":1}}}]})"),
        "RUN  TRIGGER  STATE  TARGETS  ADDED  REMOVED  VERSION  CREATED\nr    -        -      3        1     "
        " -        -        -\n");
}

// HELD is computed from held_run: an object gives yes, null gives no. LAST RUN is the state inside
// last_run. Neither column may leak into the JSON form, which has to equal the received reply.
TEST(ConnectionViews, ComputedColumnsStayOutOfJson) {
    const char* list =
        R"({"items":[{"name":"c1","kind":"netbox","label_keys":["a","b"],"enabled":true,"last_run":{"state":"held"},
                                     "held_run":{"id":1}},{"name":"c2","held_run":null}]})";
    EXPECT_EQ(view_text(print_connection_list, list),
              "NAME  KIND    KEYS  ENABLED  LAST RUN  HELD\n"
              "c1    netbox  a,b   yes      held      yes\n"
              "c2    -       -     -        -         no\n");
    EXPECT_EQ(view_text(print_connection_list, list, OutputFormat::json), json_pretty_text(parse(list)));
    // HOSTS and AGENTS come from the effect object, so a run without one shows dashes and not
    // zeros.
    EXPECT_EQ(
        view_text(print_connection_runs,
                  R"({"items":[{"id":"r1","effect":{"agents_changed":2,"hosts_changed":1}},{"id":"r2"}]})"),
        "ID  TRIGGER  STATE  HOSTS  AGENTS  EXCEEDED  CREATED\nr1  -        -      1      2       -         "
        "-\n"
        "r2  -        -      -      -       -         -\n");
    EXPECT_EQ(view_text(print_id_line, R"({"id":"op-1"})"), "op-1\n");
    // An id that is not a string prints an empty line and not the number.
    EXPECT_EQ(view_text(print_id_line, R"({"id":5})"), "\n");
    EXPECT_EQ(view_text(print_value_pretty, R"({"b":1,"a":2})"), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
    EXPECT_EQ(view_text(print_value_pretty, R"({"b":1,"a":2})", OutputFormat::json),
              "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
    const UsageError e = error_from_message("give --user or --team");
    EXPECT_STREQ(e.what(), "give --user or --team");
}

TEST(TestViews, DetailHistoryAndSuiteLines) {
    // Shared by the next two checks. Empty monitor and run lists add nothing to it, not even table
    // headers; one monitor adds a blank line and a table.
    const std::string block =
        "name:     t\nowner:    -\npath:     -\ntarget:   -\ntimeout:  -\nselector: env=prod\n";
    EXPECT_EQ(
        record_view_text(print_test_detail,
                         R"({"name":"t","selector":{"env":"prod"},"monitor_summaries":[],"recent_runs":[]})"),
        block);
    EXPECT_EQ(
        record_view_text(print_test_detail,
                         R"({"name":"t","selector":{"env":"prod"},"monitor_summaries":[{"name":"m"}]})"),
        block + "\nMONITOR  INTERVAL  RUNNERS  FAILED  LAST RUN\nm        -         -        -       -\n");
    EXPECT_EQ(record_view_text(print_explore_sessions, R"({"items":[{"id":"s","runner":"r"}]})"),
              "SESSION  RUNNER  START URL  UNTIL\ns        -       -          -\n");
    // The expiry is printed as received, keeping both its fraction and its +02:00 offset.
    EXPECT_EQ(
        record_view_text(
            print_lend_instructions,
            R"({"expires_at":"2024-05-01T10:00:00.5+02:00","command":"corvalctl-runner pair X"})"),
        "Run on the computer to lend (until 2024-05-01T10:00:00.5+02:00; the code works once):\n\n"
        "  corvalctl-runner pair X\n\nIt serves your exploration sessions until stopped with Ctrl-C.\n");
    // With no items there is a single line, which names the test and the number of days passed in.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_test_history(ctx, AsRecord(parse(R"({"items":[]})")), "login", 30);
              }).text,
              "login: no kept runs in the last 30 days\n");
    // The first group has 1 flaky of 3 final cases, which rounds to 33%; the second has no
    // final_cases, so the flaky part is left out. Missing totals count as 0 in the summary line
    // but show as a dash in the day table. A duration of 1234 ms is printed as 1.2s. The closing
    // note appears once, after all groups.
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            print_test_history(
                ctx,
                AsRecord(parse(R"({"items":[{"environment":"staging","runs":3,"passed":2,"failed":1,"error":0,
                      "final_cases":3,"flaky_cases":1,"days":[{"day":"2024-05-01","passed":2,"p50_ms":1234}]},{"runs":1}]})")),
                "login", 7);
        }).text,
        "environment staging: 3 run(s), 2 passed, 1 failed, 0 error; flaky 1 of 3 suite run case(s) (33%)\n"
        "  DAY         PASSED  FAILED  ERROR  P50   P95\n"
        "  2024-05-01  2       -       -      1.2s  -\n"
        "\n"
        "no environment: 1 run(s), 0 passed, 0 failed, 0 error\n"
        "  DAY  PASSED  FAILED  ERROR  P50  P95\n"
        "\n"
        "kept runs of the last 7 days only (durations of passed runs)\n");
    // The last line is a ready command for showing the run, built with the id.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_suite_run_started(ctx, AsRecord(parse(R"({"id":"r9","state":"queued"})")), "r9");
              }).text,
              "run:   r9\nstate: queued\ncases: -\n\ncorvalctl suite run-show r9\n");
    // The case table comes before the summary line, and its header stays when there are no cases.
    // The JSON form in the next check has neither.
    EXPECT_EQ(record_view_text(print_suite_detail, R"({"id":"r9","state":"cancelled","cases":[]})"),
              "TEST  RESULT  RUNNER  DURATION  MESSAGE\n\ncancelled suite run r9 (tests, -, - "
              "(unreviewed)): 0 case(s), 0 not ended\n");
    EXPECT_EQ(record_view_text(print_suite_detail, R"({"id":"r9"})", OutputFormat::json),
              "{\n  \"id\": \"r9\"\n}\n");
}

}  // namespace
}  // namespace cv::commands
