
/*
 * Checks how an environment and its runners' browsers are rendered as text. The page has a fixed
 * block of fields, then the values, then either a table of runners or a sentence saying that none
 * is online. The CellForm passed in decides whether names and values are escaped for a terminal or
 * written as they are, which also changes the padding. Expected texts are compared in full.
 */
#include "cv-commands/views/suite/environment.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;

TEST(RunnerBrowser, TextAndCells) {
    struct Case {
        const char* browser;
        const char* text;
    } cases[] = {
        {R"({"product":"chromium","version":"126.0","available":true})", "chromium 126.0"},
        {R"({"product":"chromium","version":"126.0","available":false})", "chromium 126.0 (not available)"},
        {R"({"product":"chromium","version":"126.0"})", "chromium 126.0 (not available)"},
        {R"({"product":"chromium","version":5,"available":"yes"})", "chromium (not available)"},
        {R"({"available":true})", "available"},
        {R"({"available":false})", "-"},
        {"null", "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runner_browser_text(AsRecord(json::parse(c.browser))), c.text) << c.browser;
}

TEST(EnvironmentView, ValuesPaddedByCharactersAndRunners) {
    // The name äa is two characters but three bytes, which tells padding by characters from
    // padding by bytes. The two secretRef values differ in type to test both outcomes.
    const json env =
        json::parse(R"({"name":"staging","owner":"web","path":"environments/staging.toml","revision":42,
        "selector":{"matchLabels":{"zone":"eu"}},"suites":["smoke","nightly"],"tests":[],
        "values":{"b":"say \"hi\"\nbye","äa":{"secretRef":"smtp-relay"},"c":3,"d":{"secretRef":7}},
        "runners":[{"host":"r1","agent_id":"a1","browser":{"product":"chromium","version":"120","available":true},
                    "labels":{"pool":"linux"}},{"host":"r2","browser":{"product":"firefox"}},{"host":"r3"}]})");
    // b, c and d are padded to two columns, the length of äa, which sorts last because its first
    // byte is above the ASCII letters. A string secretRef prints as a Secret with its name; with
    // the number 7 the value stays plain JSON. An empty tests list and the missing monitors look
    // alike.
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
              "r2      -      firefox (not available)  -\n"
              "r3      -      -                        -\n");
    // Empty values drop their section, heading included.
    EXPECT_EQ(render_environment(AsRecord(json::parse(R"({"values":{},"runners":[]})")), CellForm::bytes),
              "name:     -\nowner:    -\npath:     -\nrevision: -\nselector: -\nsuites:   -\nmonitors: "
              "-\ntests:    -\n"
              "\nno online runner matches its selector\n");
}

// The names of an environment's values are padded by the width the cells of tables have: on a
// terminal a wide name takes two columns a character, and names and values are escaped.
TEST(EnvironmentView, ValueNamesLineUpByDisplayWidthOnATerminal) {
    const json env = json::parse(R"({"values":{"\u540d\u524d":"v","k":"w","t\tab":"\u202e"},"runners":[]})");
    const std::string_view fields =
        "name:     -\nowner:    -\npath:     -\nrevision: -\nselector: -\nsuites:   -\nmonitors: -\ntests:   "
        " -\n"
        "\nvalues:\n";
    // On a terminal the tab becomes \x09, so t\x09ab is 7 columns wide and the two wide
    // characters, taking 4, get 3 of padding plus the separator. In bytes form that name has 4
    // characters and the wide one counts as 2, so it gets 2 plus the separator.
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
        // The fields before the values are the same in both forms, so only the value lines vary
        // per case.
        EXPECT_EQ(render_environment(AsRecord(env), form),
                  std::string(fields) + std::string(values) + "\nno online runner matches its selector\n");
    }
}
}  // namespace
}  // namespace cv::commands
