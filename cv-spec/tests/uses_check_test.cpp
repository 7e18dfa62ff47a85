/*
 * Checks the findings reported for the uses of a layer: inherited tags, use names, tag rules and
 * the references inside "with". Each case supplies only a fragment of TOML, which layer_findings
 * completes into a whole layer and turns into finding lines. The tests compare the whole list, so
 * an extra, missing or reordered finding fails.
 */
#include "cv-spec/rules/uses_check.hpp"

#include <gtest/gtest.h>

#include "cv-spec/tests/spec_check_util.hpp"

namespace cv::spec {
namespace {

std::vector<std::string> layer_findings(std::string_view agent_kind, std::string_view rest) {
    const std::string text =
        "apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"web\"\nowner = \"obs\"\n"
        "[spec]\nprecedence = 1\nselector = {}\nagentKind = \"" +
        std::string(agent_kind) + "\"\n" + std::string(rest);
    return check_testing::finding_lines("layers/web.toml", text);
}

TEST(UsesCheck, InheritedTagsAndNames) {
    // A bad tag in useDefaults is reported there and again at both uses that inherit it.
    EXPECT_EQ(layer_findings("telegraf",
                             "useDefaults = { tags = { \"1x\" = \"v\" } }\n"
                             "uses.a-b = { template = \"cpu\" }\nuses.a_1 = { template = \"cpu\" }\n"),
              (std::vector<std::string>{
                  "spec.invalid_tag|spec.useDefaults|invalid tag or label \"1x\"",
                  "spec.invalid_tag|spec.uses.a-b|invalid tag or label \"1x\"",
                  "spec.invalid_tag|spec.uses.a_1|invalid tag or label \"1x\"",
              }));
    EXPECT_EQ(
        layer_findings("vector",
                       "useDefaults = { alertLabels = { team = \"x\" } }\n"
                       "uses.u = { template = \"cpu\" }\n"),
        (std::vector<std::string>{
            "template.tags_telegraf|spec.useDefaults|tags and alertLabels of uses are for telegraf layers",
            "template.tags_telegraf|spec.uses.u|tags and alertLabels of uses are for telegraf layers",
        }));
    // The quoted pair is how TOML spells an empty key, and the 64 letters are one over the limit
    // of 63.
    for (const std::string& name : std::vector<std::string>{"a-", "-a", "A", "\"\"", std::string(64, 'a')}) {
        const auto lines = layer_findings("telegraf", "uses." + name + " = { template = \"Cpu\" }\n");
        // Findings show the parsed key, so the quotes of the empty name must be dropped before
        // building the expected paths.
        const std::string bare = name == "\"\"" ? "" : name;
        // The bad template name is there to show that one finding does not suppress the other.
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "spec.invalid_name|spec.uses." + bare + "|invalid template name \"Cpu\"",
                             "template.use_name|spec.uses." + bare + "|use name \"" + bare +
                                 "\" must match [a-z0-9][a-z0-9_-]*, at most 63 characters",
                         }))
            << name;
    }
}

// One leading underscore passes and two do not; a 300-character key passes while a 257-character
// value is refused. Reserved names are refused among tags and alert labels alike. In the last case
// both a and b clash, yet a single finding naming a is expected.
TEST(UsesCheck, TagRules) {
    const struct {
        std::string uses;
        std::vector<std::string> expected;
    } cases[] = {
        {"uses.u = { template = \"t\", tags = { _x = \"1\", " + std::string(300, 'k') + " = \"v\" } }\n", {}},
        {"uses.u = { template = \"t\", tags = { __x = \"1\", x-y = \"2\", \"\" = \"3\" } }\n",
         {"spec.invalid_tag|spec.uses.u|invalid tag or label \"\"",
          "spec.invalid_tag|spec.uses.u|invalid tag or label \"__x\"",
          "spec.invalid_tag|spec.uses.u|invalid tag or label \"x-y\""}},
        {"uses.u = { template = \"t\", tags = { k = \"" + std::string(257, 'v') + "\" } }\n",
         {"spec.invalid_tag|spec.uses.u|invalid tag or label \"k\""}},
        {"uses.u = { template = \"t\", tags = { host = \"h\" }, alertLabels = { template = \"x\" } }\n",
         {"template.tag|spec.uses.u|tag \"host\" is reserved",
          "template.tag|spec.uses.u|tag \"template\" is reserved"}},
        {"uses.u = { template = \"t\", tags = { a = \"1\", b = \"2\" }, alertLabels = { a = \"1\", b = \"2\" "
         "} }\n",
         {"template.tag|spec.uses.u|\"a\" is both a tag and an alert label"}},
    };
    for (const auto& c : cases) EXPECT_EQ(layer_findings("telegraf", c.uses), c.expected) << c.uses;
}

// A table counts as a label reference only when label is a text and the sole key: { label = "Bad",
// other = 1 } passes as a plain value, although "Bad" alone is refused under where. A text under
// targets makes the table a targets reference, whose other keys are then checked.
TEST(UsesCheck, WithReferences) {
    const struct {
        std::string with;
        std::vector<std::string> expected;
    } cases[] = {
        {"a = { label = \"Bad Key\" }",
         {"spec.invalid_label|spec.uses.u|with.a: invalid label key \"Bad Key\""}},
        {"a = { label = 3 }, b = { label = \"Bad\", other = 1 }, c = \"x\", d = 1, e = [1], f = { x = 1 }",
         {}},
        {"a = { targets = \"routers\", where = { site = { label = \"Bad\" } } }, b = { targets = \"r\", port "
         "= 1 }",
         {"spec.invalid_label|spec.uses.u|with.a: invalid label key \"Bad\"",
          "targets.ref|spec.uses.u|with.b: unknown key \"port\" (targets, where, format)"}},
        {"a = { targets = \"routers\", where = { site = { label = \"site\" } }, format = \"{name}\" }", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(layer_findings("telegraf", "uses.u = { template = \"t\", with = { " + c.with + " } }\n"),
                  c.expected)
            << c.with;
}

}  // namespace
}  // namespace cv::spec
