/*
 * These tests pin the exact PromQL text that render_use_rules builds from a template, a scope and
 * an alert condition, together with the helpers that find parameter references, quote strings and
 * convert names. Most rendering tests build a rule through the local render helper, compare it
 * with the full expected text and then pass it to check_promql, where no result means that the
 * rule parses. Whitespace, label order and line breaks are part of the expected text, so a
 * harmless change of layout in the renderer also fails here. The helper tests feed the same steps
 * with edge cases such as empty names and non-ASCII letters.
 */
#include "cv-spec/promql/alert_expr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv-spec/promql/promql.hpp"

namespace {

using cv::spec::alert_param_refs;
using cv::spec::AlertCondition;
using cv::spec::AlertTemplateScope;
using cv::spec::check_promql;
using cv::spec::promql_string_literal;
using cv::spec::render_use_rules;
using cv::spec::to_snake_case;

// Must agree with the "nginx" and "3" that render passes; the expected texts are built around it.
const std::string kMatcher = R"({template="nginx",template_version="3"})";

std::string render(const AlertTemplateScope& scope, const AlertCondition& alert,
                   const std::vector<std::string>& extra = {}) {
    return render_use_rules("nginx", "3", scope, alert, extra);
}

// An empty scope leaves host as the sole grouping label. The window 5m lands in three places: for
// $window, in the range of the parameter series and in the range of the applied series.
TEST(RenderUseRules, PlainTemplateGivesThreeLinesGroupedByHost) {
    const AlertCondition alert{"5m", "rate(errors_total[$window]) > $param.maxRate", std::nullopt};
    const std::string rule = render({}, alert);
    EXPECT_EQ(rule,
              "(rate(errors_total[5m]) > on (host) group_left () max by (host) "
              "(max_over_time(corvalith_use_max_rate" +
                  kMatcher +
                  "[5m])))\n"
                  "* on (host) group_left ()\n"
                  "max by (host) (max_over_time(corvalith_use_applied" +
                  kMatcher + "[5m]))");
    EXPECT_EQ(check_promql(rule), std::nullopt);
}

// The for-each list is {none, "disk", "other"}: the entry without a tag is skipped, "disk" is
// taken and "other" is ignored. With the use tag this gives host, service, disk, in that order, in
// both grouping lists.
TEST(RenderUseRules, UseTagAndFirstTaggedForEachExtendEveryGroupingList) {
    const AlertTemplateScope scope{"service", {std::nullopt, "disk", "other"}};
    const AlertCondition alert{"10m", "up == 0", std::nullopt};
    const std::string rule = render(scope, alert);
    EXPECT_EQ(rule,
              "(up == 0)\n"
              "* on (host, service, disk) group_left ()\n"
              "max by (host, service, disk) (max_over_time(corvalith_use_applied" +
                  kMatcher + "[10m]))");
    EXPECT_EQ(check_promql(rule), std::nullopt);
}

// Outer blanks and line breaks of the expression are trimmed while the inner break stays. Of the
// four extra labels host and service already group, so only team and owner reach group_left. The
// topk part keeps the series with the newest timestamp for each host and service; with two owners
// in the window, the right side would otherwise hold two matches, which PromQL rejects for
// group_left.
TEST(RenderUseRules, ExtraLabelsKeepTheLatestAppliedSeries) {
    const AlertTemplateScope scope{"service", {}};
    const AlertCondition alert{"5m", "\n  node_load1\n    > $param.load  \n\n", std::nullopt};
    const std::string rule = render(scope, alert, {"team", "host", "service", "owner"});
    const std::string latest =
        "max by (host, service, team, owner) (max_over_time(corvalith_use_applied" + kMatcher + "[5m]))";
    EXPECT_EQ(rule,
              "(node_load1\n    > on (host, service) group_left () max by (host, service) "
              "(max_over_time(corvalith_use_load" +
                  kMatcher +
                  "[5m])))\n"
                  "* on (host, service) group_left (team, owner)\n"
                  "(" +
                  latest +
                  "\n"
                  "and on (host, service, team, owner) topk by (host, service) (1, max by (host, service, "
                  "team, owner) "
                  "(max_over_time(timestamp(corvalith_use_applied" +
                  kMatcher + ")[5m:]))))");
    EXPECT_EQ(check_promql(rule), std::nullopt);
}

// Once the repeats are dropped no extra label is left, so the shorter form without topk has to
// come out, identical to a call without extras.
TEST(RenderUseRules, ExtraLabelsThatRepeatGroupingLabelsAreDropped) {
    const AlertTemplateScope scope{"service", {}};
    const AlertCondition alert{"5m", "up == 0", std::nullopt};
    EXPECT_EQ(render(scope, alert, {"host", "service"}), render(scope, alert));
}

// When the third member is set it replaces the expression, which is why "ignored $param.x" leaves
// no trace. The "$window" inside the selector stays as written, yet the condition's window still
// sets both ranges. Hosts are listed from the applied series, and unless removes those that had
// nginx_up.
TEST(RenderUseRules, AbsentTakesNoSubstitution) {
    const AlertCondition alert{"15m", "ignored $param.x", R"(nginx_up{job="$window"})"};
    const std::string rule = render({}, alert);
    EXPECT_EQ(rule, "max by (host) (max_over_time(corvalith_use_applied" + kMatcher +
                        "[15m]))\n"
                        "unless on (host) max_over_time(nginx_up{job=\"$window\"}[15m])");
    EXPECT_EQ(check_promql(rule), std::nullopt);

    const std::string with_extra = render({}, AlertCondition{"15m", std::nullopt, "nginx_up"}, {"team"});
    EXPECT_TRUE(with_extra.ends_with("\nunless on (host) max_over_time(nginx_up[15m])")) << with_extra;
    EXPECT_EQ(check_promql(with_extra), std::nullopt);
}

// Replacing the text "$param.cpu" everywhere would also hit the start of "$param.cpuMax" and leave
// a stray "Max" behind.
TEST(RenderUseRules, EachReferenceIsReplacedAtItsOwnPosition) {
    // cpu is a prefix of cpuMax; both are used twice, in both orders.
    const AlertCondition alert{"1h", "x > $param.cpuMax or y < $param.cpu or z > $param.cpu + $param.cpuMax",
                               std::nullopt};
    const std::string rule = render({}, alert);
    // Builds what replaces one reference. The comparison or plus sign before it belongs to the
    // expression, so the text starts at "on".
    const auto series = [](std::string_view name) {
        return "on (host) group_left () max by (host) (max_over_time(corvalith_use_" + std::string(name) +
               kMatcher + "[1h]))";
    };
    EXPECT_EQ(rule, "(x > " + series("cpu_max") + " or y < " + series("cpu") + " or z > " + series("cpu") +
                        " + " + series("cpu_max") + ")\n* on (host) group_left ()\n" +
                        "max by (host) (max_over_time(corvalith_use_applied" + kMatcher + "[1h]))");
    EXPECT_EQ(check_promql(rule), std::nullopt);
}

TEST(RenderUseRules, WindowIsReplacedBeforeReferencesAreListed) {
    // "$window" inside a reference's text is replaced first, so the name read is "a5m".
    const std::string rule = render({}, AlertCondition{"5m", "x > $param.a$window", std::nullopt});
    // The closing brace in the search text makes sure that the metric name ends right after a5m.
    EXPECT_NE(rule.find("corvalith_use_a5m{"), std::string::npos) << rule;
}

TEST(RenderUseRules, TemplateNamesAreEscapedInsideTheMatcher) {
    const std::string rule =
        render_use_rules(R"(we"ird\name)", "1.0", {}, AlertCondition{"5m", "up", std::nullopt}, {});
    EXPECT_NE(rule.find(R"({template="we\"ird\\name",template_version="1.0"})"), std::string::npos) << rule;
    EXPECT_EQ(check_promql(rule), std::nullopt);
}

// Rendering does not reject a bad expression; check_promql reports it. Position 1:7 counts within
// the rendered rule: the added opening parenthesis takes column 1, "rate(" columns 2 to 6, and x
// is at 7.
TEST(RenderUseRules, ABadUserExpressionFailsTheCheck) {
    const std::string rule = render({}, AlertCondition{"5m", "rate(x) > $param.limit", std::nullopt});
    EXPECT_EQ(
        check_promql(rule),
        "1:7: parse error: expected type range vector in call to function \"rate\", got instant vector");
    const std::string bad_window = render({}, AlertCondition{"5 minutes", "up == 0", std::nullopt});
    EXPECT_TRUE(check_promql(bad_window).has_value());
}

// A name runs over ASCII letters, digits and underscores and ends at anything else, so
// "$param.cpu-" gives cpu and "$param.a.b" gives a. A marker with no name after it still counts,
// as an empty name, and repeats are kept.
TEST(AlertParamRefs, ListsNamesInOrderWithRepeats) {
    struct Case {
        std::string_view expr;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"", {}},
        {"x > 1", {}},
        {"x > $param.limit", {"limit"}},
        {"$param.a + $param.b_2 * $param.a", {"a", "b_2", "a"}},
        {"$param.cpu-$param.cpuMax", {"cpu", "cpuMax"}},
        {"$param.", {""}},
        {"$param.$param.x", {"", "x"}},
        {"$param.é", {""}},
        {"$param.a.b", {"a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(alert_param_refs(c.expr), c.names) << c.expr;
}

// The order matters for a backslash followed by a quote. Backslashes first gives three backslashes
// and a quote; quotes first would end with four backslashes and a bare quote, which closes the
// literal early.
TEST(PromqlStringLiteral, EscapesBackslashesThenQuotes) {
    EXPECT_EQ(promql_string_literal(""), R"("")");
    EXPECT_EQ(promql_string_literal("nginx"), R"("nginx")");
    EXPECT_EQ(promql_string_literal(R"(a\b"c)"), R"("a\\b\"c")");
    EXPECT_EQ(promql_string_literal(R"(\")"), R"("\\\"")");
}

// Every ASCII capital gets its own underscore, except at the start, so "HTTP" becomes h_t_t_p.
// "cpuLimit" and "CpuLimit" thus share one result. The bytes of é pass unchanged.
TEST(ToSnakeCase, LowersCapitalsWithUnderscores) {
    EXPECT_EQ(to_snake_case("cpuLimit"), "cpu_limit");
    EXPECT_EQ(to_snake_case("CpuLimit"), "cpu_limit");
    EXPECT_EQ(to_snake_case("maxHTTPRate"), "max_h_t_t_p_rate");
    EXPECT_EQ(to_snake_case("already_snake9"), "already_snake9");
    EXPECT_EQ(to_snake_case("éA"), "é_a");
    EXPECT_EQ(to_snake_case(""), "");
}

}  // namespace
