/*
 * Checks how runners are shown: the message after a drain, the table of all runners and the block
 * for a single one. Table rows are built one by one as pairs of a string and a row, then handed
 * over together, because order and column widths depend on the whole set. The block prints some
 * lines only when the reply has something to say, and its label column narrows with them. Inputs
 * with missing members or odd numbers fix what is printed in their place.
 */
#include "cv-commands/views/suite/runner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-commands/tests/views/view_capture.hpp"

namespace cv::commands {
namespace {

using namespace test;

// The runner table of `items`, built as `runner list` builds it from the pages it reads.
std::string runner_table(const json& items, const std::optional<std::string>& group_key) {
    // The named object lives until the function returns, so the records stay valid through the
    // loop and while the table is built.
    const auto records = AsRecord(items);
    std::vector<std::pair<std::string, TableRow>> pairs;
    for (const Record agent : Record(records).elements()) pairs.push_back(runner_row(agent, group_key));
    // The pairs are moved because nothing here reads them again; the table function sorts them, so
    // callers need not.
    return runner_rows_table(std::move(pairs), group_key, CellForm::bytes);
}

TEST(RunnerViews, DrainLinesAndTable) {
    const auto drained = [](const char* reply) {
        return capture_view([&](const auto& ctx) { print_runner_drained(ctx, AsRecord(parse(reply)), "r1"); })
            .text;
    };
    // A reply without holds is reported as holding 0.
    EXPECT_EQ(drained(R"({"state":"draining"})"),
              "draining runner r1: it takes nothing new and still holds 0 case(s) or session(s)\n");
    EXPECT_EQ(drained(R"({"state":"draining","holds":3})"),
              "draining runner r1: it takes nothing new and still holds 3 case(s) or session(s)\n");
    // Only the exact word "draining" selects the draining text. Other case, a trailing blank or no
    // state at all is reported as drained.
    for (const char* other : {R"({"state":"Draining"})", R"({"state":"draining "})", "{}"}) {
        EXPECT_EQ(drained(other), "drained runner r1: it takes nothing new\n") << other;
    }
    // The hosts are given as b, a, c and expected as a, b, c. Host c has neither an online flag
    // nor a last_seen_at, which makes it "never seen" instead of "no, seen" with a time. For host
    // a the text in too_old is reduced to a mark after the version, and its missing browser
    // replaces the case slots.
    const json items = parse(R"([
        {"host_name":"b","labels":{"region":"eu"},"runner":{"online":true,"test_api":3,"browser":{"available":true},
         "load":{"cases":{"busy":1,"total":4}},"desktop":{"enabled":true,"available":true,"holder":{"kind":"session","name":"ann"}}},
         "drain":{"state":"draining","holds":2}},
        {"host_name":"a","last_seen_at":"2024-05-01T10:00:00.5Z","runner":{"test_api":2,"too_old":"x","browser":{"available":false},"untrusted_desktop":true}},
        {"host_name":"c"}])");
    EXPECT_EQ(runner_table(items, std::nullopt),
              "HOST  ONLINE                         VERSION  API          CASES          DESKTOP             "
              "                    TRUST      DRAIN\n"
              "a     no, seen 2024-05-01T10:00:00Z  -        2 (too old)  not available  -                   "
              "                    untrusted  -\n"
              "b     yes                            -        3            1/4            available "
              "(exploration session of ann)  trusted    draining (2 held)\n"
              "c     never seen                     -        -            -              -                   "
              "                    -          -\n");
    const std::string grouped = runner_table(items, std::string("region"));
    EXPECT_TRUE(grouped.starts_with("REGION  HOST")) << grouped;
    // The group column holds the value of the chosen label, eu for host b, and a dash for a runner
    // without that label.
    EXPECT_NE(grouped.find("\neu      b"), std::string::npos) << grouped;
    EXPECT_NE(grouped.find("\n-       a"), std::string::npos) << grouped;
    // Runners without the label come last. Plain text order would put them first, since "-" sorts
    // before "e".
    EXPECT_LT(grouped.find("\neu "), grouped.find("\n-  ")) << grouped;
    // Labels come in key order, and a value that is not a string leaves the part after the equals
    // sign empty, as in "gpu=".
    EXPECT_EQ(runner_label_texts(AsRecord(parse(R"({"labels":{"os":"linux","gpu":true}})"))),
              (std::vector<std::string>{"gpu=", "os=linux"}));
}

TEST(RunnerView, BlockWithAndWithoutDesktop) {
    // Several numbers here are out of the usual range: holds of 2.5 is not an integer and prints
    // as 0, and a busy count of -1 turns the whole sessions slot into a dash. The screen has no
    // scale, which is read as 100 %.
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
    // The lines on desktop, trust, pairing and quarantine are left out, and the values start
    // further left because the longest remaining label is shorter. A browser that is available but
    // has no product reads as "none found".
    EXPECT_EQ(
        render_runner(
            AsRecord(json::parse(R"({"runner":{"browser":{"available":true},"desktop":{"enabled":false}}})")),
            CellForm::bytes),
        "host:     -\nid:       -\nversion:  -\ntest api: -\nonline:   never seen\nhealth:   -\n"
        "browser:  none found\nslots:    monitors -, cases -, sessions -\nexplores: no\ndrain:    no\n"
        "labels:   -\n");
    // An untrusted desktop gets its own trust text, different from that of the administrator's
    // desktop above, and a given scale replaces the 100 % default.
    const std::string untrusted = render_runner(
        AsRecord(json::parse(
            R"({"runner":{"untrusted_desktop":true,"desktop":{"enabled":true,"screen":{"width":1,"height":2,"scale":150}}}})")),
        CellForm::bytes);
    EXPECT_NE(
        untrusted.find("trust:        untrusted: desktop tests get only Secrets with allowInUnreviewed\n"),
        std::string::npos)
        << untrusted;
    EXPECT_NE(untrusted.find("screen:       1x2 at 150 %\n"), std::string::npos);
    // The desktop is enabled but has neither a state nor an available flag, so it must not appear
    // as usable.
    EXPECT_NE(untrusted.find("desktop:      unavailable\n"), std::string::npos);
}
}  // namespace
}  // namespace cv::commands
