/*
 * Checks the printed text of secrets and monitors: the detail blocks with their tables, the lines
 * confirming a secret write, and the list of monitor runs. Replies pass through a print function
 * into captured text that is compared in full.
 */
#include "cv-commands/views/delivery/secret.hpp"

#include <gtest/gtest.h>

#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/suite/monitor.hpp"

namespace cv::commands {
namespace {

using namespace test;

TEST(SecretMonitorViews, DetailsAndLines) {
    // The reply carries a value member, yet the expected text has no trace of it; a change to the
    // view must keep it that way.
    EXPECT_EQ(
        record_view_text(
            print_secret_detail,
            R"({"name":"db","grant":{"teams":["ops"]},"referenced_by":{"spec_objects":["a"],"agents":2},"value":"hidden"})"),
        "name:            db\nowner:           -\ndescription:     -\nmin assurance:   -\ngrant:           "
        "teams=ops\n"
        "current version: -\nreferenced by:   a\nagents:          2\n\nVERSION  STATE  BY  AT  COMMENT\n");
    // The reply is empty: secret name and change set come from the arguments.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_secret_staged(ctx, AsRecord(json::object()), "db", "CS-4");
              }).text,
              "db: value staged in CS-4; its merge writes it\n");
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_secret_written(ctx, AsRecord(parse(R"({"version":3})")), "db");
              }).text,
              "db: version 3 written\n");
    // Both monitor cases share this block. Runner counts are sorted by key, so passed precedes
    // total although the reply has them reversed.
    const std::string block =
        "name:        m\nowner:       -\npath:        -\ntest:        -\nenvironment: -\nparams:      "
        "-\ninterval:    -\n"
        "timeout:     -\nselector:    -\nrunners:     passed=1,total=2\nlast run:    -\n";
    // A reason that is not a string adds no line, and an empty state list adds no table.
    EXPECT_EQ(record_view_text(
                  print_monitor_detail,
                  R"({"name":"m","runners":{"total":2,"passed":1},"unplaced_reason":5,"runner_states":[]})"),
              block);
    // An empty reason is still a string, so its line is printed with nothing after the colon.
    EXPECT_EQ(
        record_view_text(print_monitor_detail,
                         R"({"name":"m","runners":{"total":2,"passed":1},"unplaced_reason":"",
                                                "runner_states":[{"host":"r","result":"passed","stale":false}]})"),
        block +
            "unplaced: \n\nRUNNER  RESULT  STALE  LAST RUN  MESSAGE\nr       passed  no     -         -\n");
    EXPECT_EQ(record_view_text(print_monitor_runs, R"({"items":[{"result":"failed"}]})"),
              "RUNNER  RESULT  MS  RUN  MESSAGE\n-       failed  -   -    -\n");
}

}  // namespace
}  // namespace cv::commands
