// The run text of connections, inventory and target pushes, the connection detail built on it, and
// the connection list and runs with their computed columns.
#include "cv-commands/views/connection/connection.hpp"

#include <gtest/gtest.h>

#include "cv-commands/output/print.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/common/impact_text.hpp"
#include "cv-commands/views/connection/targets.hpp"

namespace cv::commands {
namespace {

using namespace test;

// The six run lines of a run that has none of its members.
const std::string kNoRun = "run:      -\nstate:    -\nerror:    -\nexceeded: -\napprover: -\ncreated:  -\n";

// Covers the run text as two parts joined: the aligned run lines, then the impact of the run's
// effect.
TEST(ConnectionRunText, SixAlignedLinesThenTheImpact) {
    // Rendered by the impact function itself, so a change in that wording does not break these
    // cases.
    const std::string no_effect = render_target_impact(cv::testing::AsRecord(json(nullptr)), CellForm::bytes);
    struct Case {
        const char* run;
        std::string expected;
    };
    // Null and an array read as a run without members. The third case keeps the microseconds and
    // the offset of created_at unchanged, and in the fourth a numeric id prints as 7.
    const Case cases[] = {
        {"null", kNoRun + no_effect},
        {"[1,2]", kNoRun + no_effect},
        {R"({"id":"r1","state":"held","error":null,"exceeded":["hosts_changed","keys"],"approver":"ops",
             "created_at":"2024-05-01T10:00:00.123456+02:00"})",
         "run:      r1\nstate:    held\nerror:    -\nexceeded: hosts_changed,keys\napprover: ops\n"
         "created:  2024-05-01T10:00:00.123456+02:00\n" +
             no_effect},
        {R"({"id":7,"effect":{"agents_changed":1,"agents_total":3,"targets":{"set":"db","count":2}}})",
         "run:      7\nstate:    -\nerror:    -\nexceeded: -\napprover: -\ncreated:  -\n"
         "target set:      db\ntargets:         2\nadded:           -\nremoved:         -\n"
         "changed:         -\nversion written: -\nagents changed:  1 of 3\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render_connection_run(cv::testing::AsRecord(parse(c.run)), CellForm::bytes), c.expected)
            << c.run;
    }
}

TEST(ConnectionRunText, TargetRunAndApplyViews) {
    const char* run = R"({"id":"r2","state":"applied","effect":{"records":4}})";
    // Both run views must write exactly this text, so the two cannot drift apart.
    const std::string text = render_connection_run(cv::testing::AsRecord(parse(run)), CellForm::bytes);
    EXPECT_EQ(view_text(print_target_run, run), text);
    EXPECT_EQ(view_text(print_connection_run, run), text);
    EXPECT_EQ(view_text(print_target_run, run, OutputFormat::json), json_pretty_text(parse(run)));
    // JSON format passes a null reply through as null instead of the dashes of the text form.
    EXPECT_EQ(view_text(print_connection_run, "null", OutputFormat::json), "null\n");
    // An effect member with a plain number gets a labelled line of its own, padded to the width of
    // the impact block.
    EXPECT_NE(text.find("\nrecords:             4\n"), std::string::npos) << text;
}

TEST(ConnectionDetail, BlockHeldAndLastRuns) {
    // The config is printed as compact JSON with its keys sorted, so b comes before url.
    const std::string block_of_c1 =
        "connection: c1\nkind:       netbox\nconfig:     {\"b\":[1,2],\"url\":\"https://nb\"}\n"
        "credential: set\nlabel keys: env,team\nlimits:     {\"max\":5}\nenabled:    yes\n";
    // The marks for absent values differ: config and limits print null, the credential an en dash,
    // and the other lines a plain dash.
    const std::string block_of_empty =
        "connection: -\nkind:       -\nconfig:     null\ncredential: \u2013\nlabel keys: -\nlimits:     "
        "null\n"
        "enabled:    -\n";
    // The detail adds only a heading above each run's text, so the expected blocks come from the
    // run renderer.
    const std::string held =
        render_connection_run(cv::testing::AsRecord(parse(R"({"id":"r9","state":"held"})")), CellForm::bytes);
    const std::string last = render_connection_run(
        cv::testing::AsRecord(parse(R"({"id":"r8","state":"applied"})")), CellForm::bytes);
    struct Case {
        const char* reply;
        std::string expected;
    };
    // The last run is shown only when its id differs from that of the held run: r8 beside r9 gives
    // both blocks, r9 beside r9 gives one. Ids are compared as JSON values, with an absent one
    // counting as null.
    const Case cases[] = {
        {R"({"name":"c1","kind":"netbox","config":{"url":"https://nb","b":[1,2]},"credential_set":true,
             "label_keys":["env","team"],"limits":{"max":5},"enabled":true})",
         block_of_c1},
        {"{}", block_of_empty},
        // Only the JSON value true counts as a set credential.
        {R"({"credential_set":"true"})", block_of_empty},
        // The held run is the last run: shown once.
        {R"({"held_run":{"id":"r9","state":"held"},"last_run":{"id":"r9","state":"held"}})",
         block_of_empty + "\nheld run:\n" + held},
        {R"({"held_run":{"id":"r9","state":"held"},"last_run":{"id":"r8","state":"applied"}})",
         block_of_empty + "\nheld run:\n" + held + "\nlast run:\n" + last},
        {R"({"held_run":null,"last_run":{"id":"r8","state":"applied"}})",
         block_of_empty + "\nlast run:\n" + last},
        // A last run without an id against no held run: null equals null, nothing more.
        {R"({"last_run":{"state":"applied"}})", block_of_empty},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(view_text(print_connection_detail, c.reply), c.expected) << c.reply;
    }
    // The JSON format prints the reply as it came, without headings or a second rendering of the
    // run.
    const char* reply = R"({"name":"c1","held_run":{"id":"r9"}})";
    EXPECT_EQ(view_text(print_connection_detail, reply, OutputFormat::json), json_pretty_text(parse(reply)));
}

TEST(ConnectionViews, ComputedColumnsStayOutOfJson) {
    // The first item has both runs; the second has a null held_run and no last_run at all.
    const char* list =
        R"({"items":[{"name":"c1","kind":"netbox","label_keys":["a","b"],"enabled":true,"last_run":{"state":"held"},
                                     "held_run":{"id":1}},{"name":"c2","held_run":null}]})";
    // LAST RUN is the state inside last_run, and HELD tells whether a held run is present. For c2
    // that gives "no" for the null held_run, but a dash for the absent last_run.
    EXPECT_EQ(view_text(print_connection_list, list),
              "NAME  KIND    KEYS  ENABLED  LAST RUN  HELD\n"
              "c1    netbox  a,b   yes      held      yes\n"
              "c2    -       -     -        -         no\n");
    EXPECT_EQ(view_text(print_connection_list, list, OutputFormat::json), json_pretty_text(parse(list)));
    // HOSTS and AGENTS are read from hosts_changed and agents_changed inside effect, so r2, which
    // has no effect, shows dashes there.
    EXPECT_EQ(
        view_text(print_connection_runs,
                  R"({"items":[{"id":"r1","effect":{"agents_changed":2,"hosts_changed":1}},{"id":"r2"}]})"),
        "ID  TRIGGER  STATE  HOSTS  AGENTS  EXCEEDED  CREATED\nr1  -        -      1      2       -         "
        "-\n"
        "r2  -        -      -      -       -         -\n");
}
}  // namespace
}  // namespace cv::commands
