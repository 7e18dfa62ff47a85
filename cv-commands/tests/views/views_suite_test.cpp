// The suite run views (run view, tries table, summary line, comparison and excluded lines), the
// progress and waiting lines of a followed run, the runner view and the environment view: pure
// functions of a reply, checked against tables of (reply, expected text).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-commands/views/suite/environment.hpp"
#include "cv-commands/views/suite/progress.hpp"
#include "cv-commands/views/suite/rows.hpp"
#include "cv-commands/views/suite/runner.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;

// A running run with retries: a setup case of login retried once and finished flaky, a case still
// waiting, two excluded tests and a comparison.
const json& sample_run() {
    // Parsed once, on the first call, and shared by the tests through a const reference. A test
    // that needs a changed run copies it first. Some members are odd on purpose: max_parallel is a
    // float, counts.cases is larger than the list of cases, and still_failing holds a number.
    static const json run = json::parse(R"({
        "id": "812", "suite": "smoke", "state": "running", "result": null, "environment": "staging",
        "params": {"a": "1"}, "retries": 2, "max_parallel": 3.0, "fail_fast": true, "evidence": "trace",
        "source": {"kind": "files", "revision": 42, "files": ["tests/a.toml", "tests/b.toml"]},
        "ref": "abc", "trigger": "schedule", "requested_by": {"display_name": "Ann"},
        "created_at": "2026-01-02T03:04:05.678Z",
        "counts": {"cases": 3, "passed": 1, "flaky": 1, "failed": 0},
        "cases": [
            {"test": "login", "variant": "chrome", "phase": "setup", "state": "finished", "result": "passed",
             "flaky": true, "try": 2, "runner": {"name": "r1"}, "attempt": "a2", "duration_ms": 1234,
             "test_run": "tr2",
             "tries": [{"try": 1, "result": "failed", "runner": {"name": "r1"}, "duration_ms": 500,
                        "test_run": "tr1", "message": "slow"}]},
            {"test": "pay", "state": "running", "result": null, "flaky": true,
             "waiting": {"message": "waiting for a runner"}}],
        "excluded": [{"test": "old", "reason": "quarantined"}, {"test": "x"}],
        "compared_with": {"run": "811", "new_failures": ["pay"], "fixed": [], "still_failing": [1, "b"]}})");
    return run;
}

TEST(SuiteRunViews, RunViewAndTriesTable) {
    // The line "2 not ended" is the count of 3 cases minus the one finished, not the number of
    // cases listed. Retries of 2 give "of 3", the float 3.0 is no integer and reads "no limit",
    // and the zero failed count is left out. The number in still_failing is dropped, leaving b.
    // The pay case has no result, so its RESULT cell is "-" even though it is marked flaky.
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
    // This table has one RESULT column where the run view has STATE and RESULT, so a case without
    // a result shows its state, here with the flaky mark. Durations are in seconds: the 500 under
    // MS above is 0.5s here.
    EXPECT_EQ(render_case_tries_table(AsRecord(sample_run()), CellForm::bytes),
              "TEST                    RESULT           TRY     RUNNER  DURATION  MESSAGE\n"
              "[setup] login [chrome]  failed           1 of 3  r1      0.5s      slow\n"
              "[setup] login [chrome]  passed (flaky)   2 of 3  r1      1.2s      -\n"
              "pay                     running (flaky)  1 of 3  -       -         waiting for a runner\n");

    // Without cases: the block, the empty line and the header; no TRY column without retries, but the
    // run view still reads "1 of 1"; "max parallel" in decimal when it is an integer.
    const json bare = json::parse(R"({"max_parallel": -4, "trigger": 7, "compared_with": null})");
    // The trigger 7 is no string and so reads "manual".
    const std::string view = render_suite_run(AsRecord(bare), CellForm::bytes);
    EXPECT_NE(view.find("max parallel: -4\n"), std::string::npos) << view;
    EXPECT_NE(view.find("trigger:      manual\n"), std::string::npos) << view;
    // Checks the end of the text, which also shows that a null compared_with adds no comparison
    // line after the table.
    EXPECT_TRUE(view.ends_with(
        "counts:       0 case(s)\n\nTEST  STATE  RESULT  TRY  RUNNER  ATTEMPT  MS  RUN  MESSAGE\n"))
        << view;
    // Retries of 1.0 are a float and count as none, so the tries table has no TRY column and the
    // run view says "1 of 1". The duration 1.5 cannot be turned into seconds and gives "-", while
    // the MS column shows it as sent.
    const json fractional = json::parse(R"({"retries": 1.0, "cases": [{"test": "t", "duration_ms": 1.5}]})");
    EXPECT_EQ(render_case_tries_table(AsRecord(fractional), CellForm::bytes),
              "TEST  RESULT  RUNNER  DURATION  MESSAGE\nt     -       -       -         -\n");
    EXPECT_NE(render_suite_run(AsRecord(fractional), CellForm::bytes)
                  .find("t     -      -       1 of 1  -       -        1.5  -    -\n"),
              std::string::npos)
        << render_suite_run(AsRecord(fractional), CellForm::bytes);
}

// The parentheses hold the suite or the word "tests", the revision or "-", the source kind marked
// unreviewed if it is not a revision, then "scheduled", the environment and the ref if present. A
// reply without a source therefore reads "- (unreviewed)".
TEST(SuiteRunViews, SummaryLines) {
    // The count parts appear for positive integers only: the second case drops error 0, passed -1
    // and the float 1.0 of unknown. Not ended comes from counts.cases minus the finished cases, so
    // it is 1 - 1 = 0 in the third case. In the fourth, "9" is text and counts as 0, and the
    // unfinished case in the list does not raise the result. A finished run has no such part.
    const struct {
        const char* run;
        // Starts with the result, or with the state when the result is missing. An empty result is
        // still a result, so the fourth case starts with a space.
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
    // The run is added to the failure message because the cases have no names of their own.
    for (const auto& c : cases)
        EXPECT_EQ(suite_run_summary(AsRecord(json::parse(c.run)), CellForm::bytes), c.summary) << c.run;
}

TEST(SuiteRunViews, ExcludedAndComparisonLines) {
    // Every item gives a line, even the bare "x", which has neither member and reads "- (-)". An
    // empty test name becomes "-", a number is shown as text, a list is joined with commas, and an
    // object is shown by its display_name.
    EXPECT_EQ(excluded_lines_text(AsRecord(json::parse(R"({"excluded":[{"test":"a","reason":"r"},"x",
                      {"test":"","reason":5},{"test":["p","q"],"reason":{"display_name":"D"}}]})")),
                                  CellForm::bytes),
              "excluded: a (r)\nexcluded: - (-)\nexcluded: - (5)\nexcluded: p,q (D)\n");
    // An empty list gives empty text, with no heading or line break, and so does an object in
    // place of the list.
    EXPECT_EQ(excluded_lines_text(AsRecord(json::parse(R"({"excluded":[]})")), CellForm::bytes), "");
    EXPECT_EQ(excluded_lines_text(AsRecord(json::parse(R"({"excluded":{}})")), CellForm::bytes), "");

    // Without a comparison the function returns something that tests false, which callers can tell
    // apart from a comparison whose lists are all empty.
    EXPECT_FALSE(
        suite_run_comparison_text(AsRecord(json::parse(R"({"compared_with":null})")), CellForm::bytes));
    // The run is expected as text, so the number 5 reads "-". A missing list gives "-" as well,
    // but an empty string inside a list is kept, hence "a, " with nothing after the comma.
    EXPECT_EQ(suite_run_comparison_text(
                  AsRecord(json::parse(R"({"compared_with":{"run":5,"fixed":["a",""]}})")), CellForm::bytes),
              "compared with suite run -: new failures: -; fixed: a, ; still failing: -");
}

TEST(SuiteRunViews, ProgressLinesOncePerKeyWithWidthsFixedAtTheStart) {
    // The widths are those of the longest expected cell or heading: "[setup] login [chrome]" has
    // 22 characters, "passed (flaky)" 14, "1 of 3" 6, then RUNNER 6 and DURATION 8. The message
    // column keeps the 7 of its heading even though a longer message is present, as nothing
    // follows it.
    const std::vector<std::size_t> widths = progress_column_widths(AsRecord(sample_run()), CellForm::bytes);
    EXPECT_EQ(widths, (std::vector<std::size_t>{22, 14, 6, 6, 8, 7}));
    // Carries what has been shown from one call to the next. The calls below depend on this order,
    // because each continues from the state the previous one left.
    ShownKeys keys;
    // An earlier failed try becomes a sentence and a finished case a table row. The pay case is
    // still running and gives nothing yet.
    EXPECT_EQ(suite_progress_lines(AsRecord(sample_run()), keys, widths, CellForm::bytes),
              "TEST                    RESULT          TRY     RUNNER  DURATION  MESSAGE\n"
              "[setup] login [chrome] failed (try 1 of 3), retrying: slow\n"
              "[setup] login [chrome]  passed (flaky)  2 of 3  r1      1.2s      -\n");
    // The same reply with the same keys gives no text at all, so polling an unchanged run prints
    // nothing, not even the header.
    EXPECT_EQ(suite_progress_lines(AsRecord(sample_run()), keys, widths, CellForm::bytes), "");

    // A later reply: the waiting case finished with a longer name than the widths allowed for; a try
    // without result, state or message; a case whose own try repeats an earlier attempt's.
    json later = sample_run();
    // The name has 24 characters against a width of 22. It pushes the rest of its row to the
    // right, and the later columns keep their widths. The try "1" is text but is still read as the
    // first.
    later["cases"][1] = json::parse(R"({"test":"payment-with-a-long-name","state":"finished","result":"error",
                                        "tries":[{"try":"1"}]})");
    // Both the earlier attempt and the case itself carry the number 1, so just the retry line
    // appears and the finished row is left out. The long name above differs: its earlier try is
    // text and its own is missing, and both lines are shown.
    later["cases"].push_back(
        json::parse(R"({"test":"t","state":"finished","try":1,"tries":[{"try":1,"result":"failed"}]})"));
    // The header and the login lines were shown by the first call and do not come back. A missing
    // result reads "-", and without a message the retry line has no colon.
    EXPECT_EQ(suite_progress_lines(AsRecord(later), keys, widths, CellForm::bytes),
              "payment-with-a-long-name - (try 1 of 3), retrying\n"
              "payment-with-a-long-name  error           1 of 3  -       -         -\n"
              "t failed (try 1 of 3), retrying\n");

    // Nothing retried and nothing finished: no text, not even the header.
    ShownKeys fresh;
    // The widths of the other run can be passed here, since no row is laid out.
    EXPECT_EQ(suite_progress_lines(AsRecord(json::parse(R"({"cases":[{"test":"a","state":"running"}]})")),
                                   fresh, widths, CellForm::bytes),
              "");
    // Nothing may be marked as shown when nothing was printed.
    EXPECT_TRUE(fresh.empty());
    // Five widths instead of six, because without retries there is no TRY column. The result
    // column has its 14 characters even for a run without cases, which leaves room for "passed
    // (flaky)" in later replies.
    EXPECT_EQ(progress_column_widths(AsRecord(json::parse(R"({"retries":0})")), CellForm::bytes),
              (std::vector<std::size_t>{4, 14, 6, 8, 7}));
}

TEST(SuiteRunViews, WaitingLinesGroupedByReasonOncePerFollow) {
    // The cases cover the reasons in turn: a shared one, runners that are busy, offline or ready,
    // claimed with and without a runner note, a hook, an empty reason and one that is no text.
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
    // The two quota cases share one line, which takes the message of the first. No line appears
    // for d, which has a ready runner, for e, which is claimed without a note, or for i, whose
    // reason is a number. An empty reason still gives a line, and a missing message reads "-".
    EXPECT_EQ(suite_waiting_lines(AsRecord(run), keys),
              (std::vector<std::string>{"2 cases m1", "c: no runner", "f: -", "g: approval", "h: -"}));
    EXPECT_TRUE(suite_waiting_lines(AsRecord(run), keys).empty());
    // A change in the state of one runner makes the line of c due again, although its text is the
    // same as before. The other cases did not change and stay silent.
    run["cases"][2]["waiting"]["runners"][0]["state"] = "offline";
    EXPECT_EQ(suite_waiting_lines(AsRecord(run), keys), (std::vector<std::string>{"c: no runner"}));
}

TEST(RunnerView, BlockWithAndWithoutDesktop) {
    const json agent =
        json::parse(R"({"host_name":"win-1","id":"a1","version":"2.1","health":"ok","health_message":"fine",
        "last_seen_at":"2026-01-02T03:04:05.5Z","quarantined":true,"quarantine_reason":"flaky disk",
        "drain":{"state":"draining","since":"2026-01-02T03:04:05.5Z","reason":"patch","holds":2.5},
        "labels":{"pool":"win","n":1},
        "runner":{"online":false,"test_api":3,"too_old":"needs 4","paired":true,"explore":{"desktop":true},
          "browser":{"product":"chromium","version":"120","available":false,"message":"missing libs"},
          "load":{"monitors":{"busy":1,"total":2},"cases":{"busy":0,"total":4},"sessions":{"busy":-1,"total":1}},
          "admin_desktop":true,"admin_desktop_since":"2026-01-01T00:00:00Z",
          "desktop":{"enabled":true,"state":"busy","holder":{"kind":"session","name":"alice"},"message":"locked",
                     "user":"ci","session":2,"screen":{"width":1920,"height":1080},"reconnected_at":"2026-01-03T00:00:00.1Z"}}})");
    // The labels are padded to the longest one present, "desktop user:". A screen without a scale
    // reads 100 %, and holds of 2.5 is no integer and reads 0. The busy count -1 turns the whole
    // sessions slot into "-", while 0 of 4 cases is shown. Labels are sorted, and the number 1 of
    // label n leaves its value empty.
    EXPECT_EQ(render_runner(AsRecord(agent), CellForm::bytes),
              "host:         win-1\n"
              "id:           a1\n"
              "version:      2.1\n"
              "test api:     3: needs 4\n"
              "online:       no, seen 2026-01-02T03:04:05Z\n"
              "health:       ok: fine\n"
              "browser:      chromium 120, not available: missing libs\n"
              "slots:        monitors 1/2, cases 0/4, sessions -\n"
              "desktop:      busy (exploration session of alice): locked\n"
              "desktop user: ci, session 2\n"
              "screen:       1920x1080 at 100 %\n"
              "reconnected:  2026-01-03T00:00:00Z\n"
              "trust:        administrator's desktop since 2026-01-01T00:00:00Z: receives no secrets\n"
              "explores:     browser and desktop apps\n"
              "paired:       yes\n"
              "drain:        draining since 2026-01-02T03:04:05Z: patch; holds 0 case(s) or session(s)\n"
              "quarantined:  flaky disk\n"
              "labels:       n=,pool=win\n");
    // With the desktop disabled its lines are gone, and so are trust, paired and quarantined,
    // which makes the label column narrower. An available browser without a product reads "none
    // found", and a host without a last_seen_at reads "never seen".
    EXPECT_EQ(
        render_runner(
            AsRecord(json::parse(R"({"runner":{"browser":{"available":true},"desktop":{"enabled":false}}})")),
            CellForm::bytes),
        "host:     -\nid:       -\nversion:  -\ntest api: -\nonline:   never seen\nhealth:   -\n"
        "browser:  none found\nslots:    monitors -, cases -, sessions -\nexplores: no\ndrain:    no\n"
        "labels:   -\n");
    // Covers the other trust text, a screen with its own scale of 150, and an enabled desktop
    // without a state, which reads "unavailable".
    const std::string untrusted = render_runner(
        AsRecord(json::parse(
            R"({"runner":{"untrusted_desktop":true,"desktop":{"enabled":true,"screen":{"width":1,"height":2,"scale":150}}}})")),
        CellForm::bytes);
    // The whole text goes into the failure message, since find alone would not show what was
    // printed instead.
    EXPECT_NE(
        untrusted.find("trust:        untrusted: desktop tests get only Secrets with allowInUnreviewed\n"),
        std::string::npos)
        << untrusted;
    EXPECT_NE(untrusted.find("screen:       1x2 at 150 %\n"), std::string::npos);
    EXPECT_NE(untrusted.find("desktop:      unavailable\n"), std::string::npos);
}

TEST(EnvironmentView, ValuesPaddedByCharactersAndRunners) {
    const json env =
        json::parse(R"({"name":"staging","owner":"web","path":"environments/staging.toml","revision":42,
        "selector":{"matchLabels":{"zone":"eu"}},"suites":["smoke","nightly"],"tests":[],
        "values":{"b":"say \"hi\"\nbye","äa":{"secretRef":"smtp-relay"},"c":3,"d":{"secretRef":7}},
        "runners":[{"host":"r1","agent_id":"a1","browser":{"product":"chromium","version":"120","available":true},
                    "labels":{"pool":"linux"}},{"host":"r2","browser":{"product":"firefox"}}]})");
    // Values are sorted by the bytes of their names, which puts "äa" after d, and padded by
    // characters, so "äa" counts as 2 although it takes 3 bytes. Strings are quoted and escaped as
    // in JSON. A secretRef that is text shows the name of the Secret, while the number 7 leaves
    // the object as plain JSON. A browser without an available member counts as not available.
    EXPECT_EQ(render_environment(AsRecord(env), CellForm::bytes),
              "name:     staging\nowner:    web\npath:     environments/staging.toml\nrevision: 42\n"
              "selector: matchLabels=zone=eu\nsuites:   smoke,nightly\nmonitors: -\ntests:    -\n"
              "\nvalues:\n"
              "  b  \"say \\\"hi\\\"\\nbye\"\n"
              "  c  3\n"
              "  d  {\"secretRef\":7}\n"
              "  äa Secret smtp-relay\n"
              "\n"
              "RUNNER  AGENT  BROWSER                  LABELS\n"
              "r1      a1     chromium 120             pool=linux\n"
              "r2      -      firefox (not available)  -\n");
    // Empty values drop their whole section, heading included, and an empty runner list gives a
    // sentence in place of the table.
    EXPECT_EQ(render_environment(AsRecord(json::parse(R"({"values":{},"runners":[]})")), CellForm::bytes),
              "name:     -\nowner:    -\npath:     -\nrevision: -\nselector: -\nsuites:   -\nmonitors: "
              "-\ntests:    -\n"
              "\nno online runner matches its selector\n");
}

// The names of an environment's values are padded by the width the cells of tables have: on a
// terminal a wide name takes two columns a character, and names and values are escaped.
TEST(EnvironmentView, ValueNamesLineUpByDisplayWidthOnATerminal) {
    // In a raw string the compiler leaves the escapes alone, so the JSON parser decodes them: a
    // name of two wide characters, a name with a tab in it, and a value that is the right-to-left
    // override character.
    const json env = json::parse(R"({"values":{"\u540d\u524d":"v","k":"w","t\tab":"\u202e"},"runners":[]})");
    // The part both forms share, so the cases below differ in the value lines alone.
    const std::string_view fields =
        "name:     -\nowner:    -\npath:     -\nrevision: -\nselector: -\nsuites:   -\nmonitors: -\ntests:   "
        " -\n"
        "\nvalues:\n";
    // On a terminal the escaped name t\x09ab is the longest with 7 columns, so values start 8
    // columns after the name does. The two wide characters take 4 and get 4 spaces, and k gets 7.
    // In the bytes form the tab counts as one character, which makes that name 4 long: k gets 4
    // spaces and the two wide characters, counted as 2, get 3.
    const std::pair<CellForm, std::string_view> cases[] = {
        {CellForm::terminal,
         "  k       \"w\"\n"
         "  t\\x09ab \"\\u202e\"\n"
         "  \u540d\u524d    \"v\"\n"},
        {CellForm::bytes,
         "  k    \"w\"\n"
         "  t\tab \"\u202e\"\n"
         "  \u540d\u524d   \"v\"\n"},
    };
    for (const auto& [form, values] : cases) {
        // The views are joined as std::string because a string_view cannot be added with +.
        EXPECT_EQ(render_environment(AsRecord(env), form),
                  std::string(fields) + std::string(values) + "\nno online runner matches its selector\n");
    }
}

}  // namespace
}  // namespace cv::commands
