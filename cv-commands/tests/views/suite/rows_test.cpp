/*
 * Pins the cells and text made from a suite run reply, from the list row and the table of tries to
 * the full run view, the summary line and the lines for excluded tests and the compared run. A
 * case is expanded into its earlier tries followed by the case itself, which stands for its latest
 * try; the tables and the list of failed runs rest on that order. Many inputs lack members or hold
 * the wrong JSON type, and the expected result is then a dash, a zero or a part left out, not an
 * error. Whole texts are compared, so padding and line ends count too.
 */
#include "cv-commands/views/common/rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/tests/views/suite/sample_run.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/suite/rows.hpp"

namespace cv::commands {
namespace {

using namespace test;

TEST(SuiteRows, RunRow) {
    // The third cell is the result, or the state while there is no result, and the tenth is the
    // requester's name, or the trigger when nobody is named. A revision number is shown as r42,
    // and the fraction of a second is cut from the time.
    expect_rows(
        suite_run_list_row,
        {
            {R"({"id":"r1","suite":"smoke","result":"passed","environment":"staging","source":{"kind":"revision","revision":42},
             "ref":"main","counts":{"cases":12,"flaky":1},"requested_by":{"display_name":"Ann"},"created_at":"2024-05-01T10:00:00.1Z"})",
             {"r1", "smoke", "passed", "staging", "revision", "r42", "main", "12", "1", "Ann",
              "2024-05-01T10:00:00Z"}},
            {R"({"state":"running","source":{"kind":"git"},"trigger":"schedule"})",
             {"-", "-", "running", "-", "git", "-", "-", "-", "-", "schedule", "-"}},
            {"{}", {"-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-"}},
        });
}

TEST(SuiteRows, FailedAttemptRuns) {
    // The document has to outlive the record and the attempts taken from it, so it is declared
    // first and stays in scope to the end.
    RecordDoc doc;
    const Record c = row_record(doc, R"({"result":"failed","test_run":"c","tries":[
        {"try":1,"result":"failed","test_run":"a"},{"try":2,"result":"passed","test_run":"b"},
        {"result":"Failed","test_run":"d"},{"result":"error","test_run":5},
        {"try":2.5,"result":"unknown","test_run":"e"},{"try":-3,"result":"error","test_run":"f"}]})");
    const std::vector<Record> attempts = case_attempt_values(c);
    // Six earlier tries and the case itself make seven; attempts are not filtered at this stage.
    ASSERT_EQ(attempts.size(), 7u);
    EXPECT_EQ(attempts.back().compact_text(), c.compact_text());
    // The compact text has its keys in sorted order, so try comes last here although it was
    // written first.
    EXPECT_EQ(attempts.front().compact_text(), R"({"result":"failed","test_run":"a","try":1})");
    // The results failed, error and unknown count as failures, compared with case, so "Failed" of
    // run d drops out along with the passed b. The error whose test_run is the number 5 has no
    // usable id and is skipped. A try that is missing or not an integer, such as 2.5, is read as
    // 1, while -3 is kept.
    EXPECT_EQ(failed_attempt_runs(attempts),
              (std::vector<AttemptRun>{{1, "a"}, {1, "e"}, {-3, "f"}, {1, "c"}}));
}

TEST(SuiteRows, TriesTableAndSummary) {
    const json run =
        json::parse(R"({"id":"812","suite":"smoke","result":"passed","retries":2,"environment":"staging",
        "source":{"kind":"revision","revision":42},"state":"finished",
        "counts":{"cases":2,"passed":1,"flaky":1,"failed":0},
        "cases":[{"test":"login","variant":"chrome","phase":"setup","result":"passed","flaky":true,"try":2,
                  "runner":{"name":"r1"},"duration_ms":1234,
                  "tries":[{"try":1,"result":"failed","runner":{"name":"r2"},"message":"boom"}]},
                 {"test":"cart","state":"running","waiting":{"message":"no runner"}}]})");
    // Two retries allow three tries, hence "of 3". The cart case has no result, try or message of
    // its own, so its row shows the state, try 1 and the message of its waiting member.
    EXPECT_EQ(render_case_tries_table(AsRecord(run), CellForm::bytes),
              "TEST                    RESULT          TRY     RUNNER  DURATION  MESSAGE\n"
              "[setup] login [chrome]  failed          1 of 3  r2      -         boom\n"
              "[setup] login [chrome]  passed (flaky)  2 of 3  r1      1.2s      -\n"
              "cart                    running         1 of 3  -       -         no runner\n");
    // Counts of zero are left out, here failed. Cart is still running, but the run's own state is
    // finished, so no "not ended" part appears.
    EXPECT_EQ(suite_run_summary(AsRecord(run), CellForm::bytes),
              "passed suite run 812 (suite smoke, r42, environment staging): 2 case(s), 1 passed, 1 flaky");
    const json other = json::parse(R"({"state":"running","trigger":"schedule","source":{"kind":"files"},
        "counts":{"cases":3},"cases":[{"state":"finished"}],"excluded":[{}],"ref":"dev"})");
    // Not ended is the case count less the listed cases that are finished: 3 - 1 = 2. A source
    // other than a revision is named and marked as unreviewed.
    EXPECT_EQ(suite_run_summary(AsRecord(other), CellForm::bytes),
              "running suite run - (tests, -, scheduled, files (unreviewed), ref dev): 3 case(s), 2 not "
              "ended, 1 excluded");
    // Without retries the TRY column is gone, and the header is printed even when there are no
    // cases.
    EXPECT_EQ(render_case_tries_table(AsRecord(json::object()), CellForm::bytes),
              "TEST  RESULT  RUNNER  DURATION  MESSAGE\n");
}

TEST(SuiteRows, SmallLists) {
    RecordDoc waiting;
    // The bare number 2 is kept as an element; dropping what is not an object is left to whoever
    // reads the values.
    EXPECT_EQ(waiting_runner_values(row_record(waiting, R"({"runners":[{"runner":{"name":"a"}},2]})")).size(),
              2u);
    EXPECT_TRUE(waiting_runner_values(AsRecord(json())).empty());
}

TEST(SuiteRunViews, RunViewAndTriesTable) {
    // The value 3.0 for max_parallel is not an integer and reads as no limit. Not ended comes from
    // the counts, 3 less 1 finished, although only two cases are listed. In the comparison the
    // number 1 is dropped from still_failing because only strings are names.
    EXPECT_EQ(
        render_suite_run(AsRecord(sample_run()), CellForm::bytes),
        "run:          812\nsuite:        smoke\nstate:        running\nresult:       -\n"
        "environment:  staging\nparams:       a=1\nretries:      2\nmax parallel: no limit\n"
        "fail fast:    yes\nevidence:     trace\nsource:       files\nrevision:     42\nref:          abc\n"
        "trigger:      schedule\nby:           Ann\ncreated:      2026-01-02T03:04:05Z\nfinished:     -\n"
        "counts:       3 case(s), 1 passed, 1 flaky, 2 not ended, 2 excluded\n"
        "files: tests/a.toml,tests/b.toml\n\n"
        "TEST                    STATE     RESULT          TRY     RUNNER  ATTEMPT  MS    RUN  MESSAGE\n"
        "[setup] login [chrome]  finished  failed          1 of 3  r1      -        500   tr1  slow\n"
        "[setup] login [chrome]  finished  passed (flaky)  2 of 3  r1      a2       1234  tr2  -\n"
        "pay                     running   -               1 of 3  -       -        -     -    waiting for a "
        "runner\n"
        "excluded: old (quarantined)\nexcluded: x (-)\n"
        "compared with suite run 811: new failures: pay; fixed: -; still failing: b\n");
    // Here the flaky mark also goes on a state, so "running (flaky)" widens RESULT to 15, whereas
    // the run view above shows a dash for the same case. Durations are in seconds here and in
    // plain milliseconds there.
    EXPECT_EQ(render_case_tries_table(AsRecord(sample_run()), CellForm::bytes),
              "TEST                    RESULT           TRY     RUNNER  DURATION  MESSAGE\n"
              "[setup] login [chrome]  failed           1 of 3  r1      0.5s      slow\n"
              "[setup] login [chrome]  passed (flaky)   2 of 3  r1      1.2s      -\n"
              "pay                     running (flaky)  1 of 3  -       -         waiting for a runner\n");

    // Without cases: the block, the empty line and the header; no TRY column without retries, but the
    // run view still reads "1 of 1"; "max parallel" in decimal when it is an integer.
    const json bare = json::parse(R"({"max_parallel": -4, "trigger": 7, "compared_with": null})");
    const std::string view = render_suite_run(AsRecord(bare), CellForm::bytes);
    EXPECT_NE(view.find("max parallel: -4\n"), std::string::npos) << view;
    EXPECT_NE(view.find("trigger:      manual\n"), std::string::npos) << view;
    EXPECT_TRUE(view.ends_with(
        "counts:       0 case(s)\n\nTEST  STATE  RESULT  TRY  RUNNER  ATTEMPT  MS  RUN  MESSAGE\n"))
        << view;
    // Written as 1.0, retries does not count as an integer, so the run is treated as having none.
    // The duration 1.5 shows the difference between the two tables: a dash in this one, the raw
    // 1.5 under MS in the run view.
    const json fractional = json::parse(R"({"retries": 1.0, "cases": [{"test": "t", "duration_ms": 1.5}]})");
    EXPECT_EQ(render_case_tries_table(AsRecord(fractional), CellForm::bytes),
              "TEST  RESULT  RUNNER  DURATION  MESSAGE\nt     -       -       -         -\n");
    EXPECT_NE(render_suite_run(AsRecord(fractional), CellForm::bytes)
                  .find("t     -      -       1 of 1  -       -        1.5  -    -\n"),
              std::string::npos)
        << render_suite_run(AsRecord(fractional), CellForm::bytes);
}

TEST(SuiteRunViews, SummaryLines) {
    // Only counts that are positive integers are listed, so 0, -1 and 1.0 disappear and the string
    // "9" gives 0 cases. An empty result is still taken in place of the state, which is why one
    // line starts with a blank. A revision source adds no source part, because its number already
    // stands in the list.
    const struct {
        const char* run;
        const char* summary;
    } cases[] = {
        {"{}", "- suite run - (tests, -, - (unreviewed)): 0 case(s)"},
        {R"({"id":"1","state":"finished","result":"failed","suite":"s","source":{"kind":"revision","revision":3},
             "counts":{"cases":2,"failed":1,"error":0,"passed":-1,"unknown":1.0,"quarantined":2},
             "cases":[{"state":"finished"}]})",
         "failed suite run 1 (suite s, r3): 2 case(s), 1 failed, 2 quarantined"},
        {R"({"state":"running","source":{"kind":"revision"},"counts":{"cases":1},"cases":[{"state":"finished"}]})",
         "running suite run - (tests, -): 1 case(s), 0 not ended"},
        {R"({"state":"running","result":"","source":{"kind":"revision"},"counts":{"cases":"9"},"cases":[{}]})",
         " suite run - (tests, -): 0 case(s), 0 not ended"},
        {R"({"state":"finished","result":"passed","id":812,"suite":"smoke","trigger":"schedule","environment":"staging",
             "source":{"kind":"revision","revision":42},"counts":{"cases":12,"passed":11,"flaky":1},"excluded":[]})",
         "passed suite run 812 (suite smoke, r42, scheduled, environment staging): 12 case(s), 11 passed, 1 "
         "flaky"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suite_run_summary(AsRecord(json::parse(c.run)), CellForm::bytes), c.summary) << c.run;
}

TEST(SuiteRunViews, ExcludedAndComparisonLines) {
    // An entry that is not an object still gets its line, with dashes for both parts. An empty
    // test name becomes a dash, a list is joined with commas, and an object is shown by its
    // display_name.
    EXPECT_EQ(excluded_lines_text(AsRecord(json::parse(R"({"excluded":[{"test":"a","reason":"r"},"x",
                      {"test":"","reason":5},{"test":["p","q"],"reason":{"display_name":"D"}}]})")),
                                  CellForm::bytes),
              "excluded: a (r)\nexcluded: - (-)\nexcluded: - (5)\nexcluded: p,q (D)\n");
    EXPECT_EQ(excluded_lines_text(AsRecord(json::parse(R"({"excluded":[]})")), CellForm::bytes), "");
    // An object in place of the list is treated like an empty list.
    EXPECT_EQ(excluded_lines_text(AsRecord(json::parse(R"({"excluded":{}})")), CellForm::bytes), "");

    // No comparison gives no value at all, which callers can tell apart from a comparison with
    // empty lists.
    EXPECT_FALSE(
        suite_run_comparison_text(AsRecord(json::parse(R"({"compared_with":null})")), CellForm::bytes));
    // The run id must be a string, so 5 becomes a dash. An empty name inside a list is kept and
    // leaves "a, " with nothing after the comma.
    EXPECT_EQ(suite_run_comparison_text(
                  AsRecord(json::parse(R"({"compared_with":{"run":5,"fixed":["a",""]}})")), CellForm::bytes),
              "compared with suite run -: new failures: -; fixed: a, ; still failing: -");
}
}  // namespace
}  // namespace cv::commands
