/*
 * Pins the exact text format_resolution_trace prints for a list of entries. Each entry gives a
 * line with its final value, followed by an arrow line for each contribution in the order
 * supplied. One expected string covers all entries, so a change in spacing, order or punctuation
 * fails the test.
 */
#include "cv-spec/rules/trace.hpp"

#include <gtest/gtest.h>

namespace cv::spec {
namespace {

using json = nlohmann::json;

TEST(ResolutionTrace, EntriesAndContributions) {
    EXPECT_EQ(format_resolution_trace({}), "");

    TraceContribution winning;
    winning.precedence = 100;
    winning.file = "layers/web.toml";
    winning.template_file = "templates/cpu.toml";
    winning.use = "cpu";
    winning.target_sets = {"routers", "switches"};
    winning.directive = "append";
    winning.value = json("10s");

    TraceContribution plain_use;  // a use but no template file: the file alone
    plain_use.precedence = -5;
    plain_use.file = "layers/base.toml";
    plain_use.use = "cpu";
    plain_use.value = json(5);

    // No value is set here, so the expected line stops after "(0)"; an explicit precedence of 0 is
    // still printed.
    TraceContribution via_use;
    via_use.precedence = 0;
    via_use.file = "layers/x.toml";
    via_use.template_file = "templates/t.toml";
    via_use.use = "u1";

    // Precedence stays unset, and the expected line has the word "route" where the number would
    // stand.
    TraceContribution route;
    route.file = "routes/r.toml";
    TraceContribution route_directive = route;
    route_directive.directive = "set";
    route_directive.value = json::array({1, "a"});

    // std::nullopt prints as "(removed)", and an entry without contributions prints its value line
    // alone.
    const std::vector<TraceEntry> entries = {
        {"inputs.cpu.interval", json("10s"), {winning, plain_use, via_use}},
        {"outputs.file", std::nullopt, {route, route_directive}},
        {"agent.debug", json(true), {}},
    };
    EXPECT_EQ(
        format_resolution_trace(entries),
        "inputs.cpu.interval = \"10s\"\n"
        "  \u2190 templates/cpu.toml via layers/web.toml (use cpu, reading routers, switches)  (100, append) "
        "\"10s\"\n"
        "  \u2190 layers/base.toml  (-5) 5\n"
        "  \u2190 templates/t.toml via layers/x.toml (use u1)  (0)\n"
        "outputs.file = (removed)\n"
        "  \u2190 routes/r.toml  (route)\n"
        "  \u2190 routes/r.toml  (route, set) [1, \"a\"]\n"
        "agent.debug = true\n");
}

}  // namespace
}  // namespace cv::spec
