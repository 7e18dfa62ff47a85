/*
 * Checks the printed views of tests, exploration sessions, lending a computer, run history and a
 * started or shown suite run. Each view writes to a context whose output is captured as a string,
 * and the whole text is compared. Sections without data are either dropped or reduced to their
 * header, depending on the view, and these expectations fix which of the two applies. A last check
 * switches the output to JSON, where the reply is printed instead of a table.
 */
#include "cv-commands/views/test/test.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "cv-commands/api/record.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/suite/rows.hpp"

namespace cv::commands {
namespace {

using namespace test;

TEST(FleetRows, TestDay) {
    // Zero is a real duration and prints as 0.0s, and a negative one keeps its sign. The value
    // 1234.0 is not an integer and becomes a dash, just like null.
    expect_rows(test_day_cells,
                {
                    {R"({"day":"2024-05-01","passed":3,"failed":0,"error":1,"p50_ms":1234,"p95_ms":2000})",
                     {"2024-05-01", "3", "0", "1", "1.2s", "2.0s"}},
                    {R"({"p50_ms":0,"p95_ms":-1500})", {"-", "-", "-", "-", "0.0s", "-1.5s"}},
                    {R"({"p50_ms":1234.0,"p95_ms":null})", {"-", "-", "-", "-", "-", "-"}},
                });
}

TEST(TestViews, DetailHistoryAndSuiteLines) {
    const std::string block =
        "name:     t\nowner:    -\npath:     -\ntarget:   -\ntimeout:  -\nselector: env=prod\n";
    // Empty lists of monitors and runs add nothing to the block, not even a header.
    EXPECT_EQ(
        record_view_text(print_test_detail,
                         R"({"name":"t","selector":{"env":"prod"},"monitor_summaries":[],"recent_runs":[]})"),
        block);
    EXPECT_EQ(
        record_view_text(print_test_detail,
                         R"({"name":"t","selector":{"env":"prod"},"monitor_summaries":[{"name":"m"}]})"),
        block + "\nMONITOR  INTERVAL  RUNNERS  FAILED  LAST RUN\nm        -         -        -       -\n");
    // The runner is given as a plain string here and its cell is a dash, so the name is not taken
    // from that form.
    EXPECT_EQ(record_view_text(print_explore_sessions, R"({"items":[{"id":"s","runner":"r"}]})"),
              "SESSION  RUNNER  START URL  UNTIL\ns        -       -          -\n");
    // The expiry time is printed exactly as received, with its fraction and offset, unlike the
    // shortened times in the runner and suite views.
    EXPECT_EQ(
        record_view_text(
            print_lend_instructions,
            R"({"expires_at":"2024-05-01T10:00:00.5+02:00","command":"corvalctl-runner pair X"})"),
        "Run on the computer to lend (until 2024-05-01T10:00:00.5+02:00; the code works once):\n\n"
        "  corvalctl-runner pair X\n\nIt serves your exploration sessions until stopped with Ctrl-C.\n");
    // With no items the view is a single line, and the closing note about kept runs is left out as
    // well.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_test_history(ctx, AsRecord(parse(R"({"items":[]})")), "login", 30);
              }).text,
              "login: no kept runs in the last 30 days\n");
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            // One flaky case of 3 gives 33 %, the fraction dropped. The second item has no
            // final_cases, so its flaky part is missing, its absent counts read as 0, and its
            // table of days is only a header. The note on kept runs comes once, after the last
            // environment.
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
    // The closing line gives the command to run next, with the id filled in so that it can be
    // copied.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_suite_run_started(ctx, AsRecord(parse(R"({"id":"r9","state":"queued"})")), "r9");
              }).text,
              "run:   r9\nstate: queued\ncases: -\n\ncorvalctl suite run-show r9\n");
    // A cancelled run is not a finished one, so the summary keeps its "not ended" part even at 0.
    EXPECT_EQ(record_view_text(print_suite_detail, R"({"id":"r9","state":"cancelled","cases":[]})"),
              "TEST  RESULT  RUNNER  DURATION  MESSAGE\n\ncancelled suite run r9 (tests, -, - "
              "(unreviewed)): 0 case(s), 0 not ended\n");
    // In JSON mode neither table nor summary is added; the output is the reply itself, indented by
    // two.
    EXPECT_EQ(record_view_text(print_suite_detail, R"({"id":"r9"})", OutputFormat::json),
              "{\n  \"id\": \"r9\"\n}\n");
}
}  // namespace
}  // namespace cv::commands
