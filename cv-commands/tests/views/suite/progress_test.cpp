
/*
 * Checks the text printed while a suite run is followed: rows for cases as they finish, and lines
 * for groups of cases that wait. The functions under test both read and extend a set of keys, so
 * the same reply passed twice gives text only the first time. Column widths are computed once from
 * the first reply and handed to each later call, which keeps rows printed at different times
 * aligned. Calls that share one key set depend on their order, since each expects only what the
 * earlier ones have not shown.
 */
#include "cv-commands/views/suite/progress.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "cv-commands/tests/views/suite/sample_run.hpp"
#include "cv-commands/views/test/test.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;
using test::sample_run;

TEST(WaitingGroupLines, OneCaseAndSeveral) {
    // The size of the case list picks the wording: a single case is named, while three cases, or
    // none, are counted.
    const std::vector<WaitingGroup> groups = {{"g1", "waiting for a runner", {"case-a"}},
                                              {"g2", "waiting for approval", {"x", "y", "z"}},
                                              {"g3", "queued", {}}};
    std::unordered_set<std::string> seen = {"old"};
    EXPECT_EQ(waiting_group_lines(groups, seen),
              (std::vector<std::string>{"case-a: waiting for a runner", "3 cases waiting for approval",
                                        "0 cases queued"}));
    // Each group's id is added, even that of g3, which has no cases, and ids already in the set
    // stay.
    EXPECT_EQ(seen, (std::unordered_set<std::string>{"g1", "g2", "g3", "old"}));
}

TEST(CaseAndParameterLines, RunnerStatesAndEnvironmentValues) {
    // An absent runner and an empty state both become a dash, which gives "-=-".
    EXPECT_EQ(runner_state_cells(
                  AsRecord(json::parse(R"([{"runner":{"name":"r1"},"state":"busy"},{"state":""}])"))),
              (std::vector<std::string>{"r1=busy", "-=-"}));
    // Lines come out in key order, not in the order written here. Only a string secretRef is shown
    // as "secret:" and its name; with the number 5 the object is printed as plain content,
    // "secretRef=5".
    EXPECT_EQ(
        environment_value_lines(AsRecord(json::parse(
            R"({"token":{"secretRef":"api-token"},"url":"https://x","n":null,"ref":{"secretRef":5},"list":[1,2]})"))),
        (std::vector<std::string>{"list=1,2", "n=-", "ref=secretRef=5", "token=secret:api-token",
                                  "url=https://x"}));
}

TEST(SuiteRunViews, ProgressLinesOncePerKeyWithWidthsFixedAtTheStart) {
    const std::vector<std::size_t> widths = progress_column_widths(AsRecord(sample_run()), CellForm::bytes);
    // "[setup] login [chrome]" has 22 characters and "passed (flaky)" has 14; the other columns
    // are as wide as their header or as "1 of 3".
    EXPECT_EQ(widths, (std::vector<std::size_t>{22, 14, 6, 6, 8, 7}));
    ShownKeys keys;
    EXPECT_EQ(suite_progress_lines(AsRecord(sample_run()), keys, widths, CellForm::bytes),
              "TEST                    RESULT          TRY     RUNNER  DURATION  MESSAGE\n"
              "[setup] login [chrome] failed (try 1 of 3), retrying: slow\n"
              "[setup] login [chrome]  passed (flaky)  2 of 3  r1      1.2s      -\n");
    EXPECT_EQ(suite_progress_lines(AsRecord(sample_run()), keys, widths, CellForm::bytes), "");

    // A later reply: the waiting case finished with a longer name than the widths allowed for; a try
    // without result, state or message; a case whose own try repeats an earlier attempt's.
    json later = sample_run();
    // The new name has 24 characters against a column of 22, so it is printed in full and the
    // cells after it move right by two.
    later["cases"][1] = json::parse(R"({"test":"payment-with-a-long-name","state":"finished","result":"error",
                                        "tries":[{"try":"1"}]})");
    // The earlier attempt already takes the key of try 1 of t, so the finished row for the same
    // try is left out and only the retry line appears.
    later["cases"].push_back(
        json::parse(R"({"test":"t","state":"finished","try":1,"tries":[{"try":1,"result":"failed"}]})"));
    EXPECT_EQ(suite_progress_lines(AsRecord(later), keys, widths, CellForm::bytes),
              "payment-with-a-long-name - (try 1 of 3), retrying\n"
              "payment-with-a-long-name  error           1 of 3  -       -         -\n"
              "t failed (try 1 of 3), retrying\n");

    // Nothing retried and nothing finished: no text, not even the header.
    ShownKeys fresh;
    EXPECT_EQ(suite_progress_lines(AsRecord(json::parse(R"({"cases":[{"test":"a","state":"running"}]})")),
                                   fresh, widths, CellForm::bytes),
              "");
    // The header must not be marked as shown before it is printed, or a later reply with a
    // finished case would get rows without one.
    EXPECT_TRUE(fresh.empty());
    // Zero retries remove the TRY column, which leaves five widths. RESULT keeps 14 although there
    // is no case to measure.
    EXPECT_EQ(progress_column_widths(AsRecord(json::parse(R"({"retries":0})")), CellForm::bytes),
              (std::vector<std::size_t>{4, 14, 6, 8, 7}));
}

TEST(SuiteRunViews, WaitingLinesGroupedByReasonOncePerFollow) {
    // Cases a and b share the reason quota, so they become one line that carries the first
    // message, m1. No line comes from d, whose runner is ready, from e, which is claimed without a
    // runner_note, or from i, whose reason is not a string. An empty reason, as in h, still counts
    // as one.
    json run = json::parse(R"({"cases":[
        {"test":"a","waiting":{"reason":"quota","message":"m1"}},
        {"test":"b","waiting":{"reason":"quota","message":"m2"}},
        {"test":"c","waiting":{"reason":"runners","message":"no runner",
                               "runners":[{"runner":{"name":"r1"},"state":"busy"},{"runner":{"name":"r2"},"state":"offline"}]}},
        {"test":"d","waiting":{"reason":"runners","runners":[{"state":"ready"}]}},
        {"test":"e","waiting":{"reason":"claimed"}},
        {"test":"f","waiting":{"reason":"claimed"},"runner_note":"r9"},
        {"test":"g","waiting":{"reason":"hook","message":"approval"}},
        {"test":"h","waiting":{"reason":""}},
        {"test":"i","waiting":{"reason":5}}]})");
    ShownKeys keys;
    EXPECT_EQ(suite_waiting_lines(AsRecord(run), keys),
              (std::vector<std::string>{"2 cases m1", "c: no runner", "f: -", "g: approval", "h: -"}));
    EXPECT_TRUE(suite_waiting_lines(AsRecord(run), keys).empty());
    // The runners' states are part of what is remembered: with r1 going from busy to offline, c is
    // reported again although its message is the same.
    run["cases"][2]["waiting"]["runners"][0]["state"] = "offline";
    EXPECT_EQ(suite_waiting_lines(AsRecord(run), keys), (std::vector<std::string>{"c: no runner"}));
}
}  // namespace
}  // namespace cv::commands
