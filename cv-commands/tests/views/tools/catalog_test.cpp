/*
 * Checks how a plugin of the catalog is printed: a block of facts, a table of options and a sample
 * configuration. The option rows join two parts of the schema, the properties and the separate
 * list of required names, and are sorted by option name. The view puts that table between the
 * facts and the sample, and leaves out a section when the reply has nothing for it.
 */
#include "cv-commands/views/tools/catalog.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "cv-commands/api/record.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;
using test::capture_view;
using test::expect_rows;
using test::parse;
using test::row_record;
using test::RowCase;

TEST(ComputedRows, PluginOptionsSortedWithTheirCellRules) {
    const json properties = json::parse(R"({
        "zeta":{"type":"string","default":"info","description":"first\r\nsecond"},
        "alpha":{"type":"","default":10,"description":5},
        "mid":{"type":["a","b"],"default":[1,2]},
        "nul":{"default":null}})");
    // The number 5 is dropped because only strings are collected. The name ghost stays in the list
    // but matches no property, so it adds no row.
    const std::vector<std::string> required =
        collect_str_items(cv::testing::AsRecord(json::parse(R"(["zeta", 5, "ghost"])")));
    // An empty type stays empty while a missing one is a dash. A list of types is joined with
    // commas, but a list as default keeps its JSON form, [1,2]. Of a description only the first
    // line is used, cut before the carriage return, and one that is not a string gives an empty
    // cell.
    EXPECT_EQ(collect_option_rows(cv::testing::AsRecord(properties), required),
              (std::vector<TableRow>{{"alpha", "", "-", "10", ""},
                                     {"mid", "a,b", "-", "[1,2]", ""},
                                     {"nul", "-", "-", "-", ""},
                                     {"zeta", "string", "yes", "info", "first"}}));
}

TEST(CatalogViews, PluginWithOptionsAndSample) {
    const json reply = parse(R"({"section":"inputs","plugin":"cpu","description":"CPU","deprecated":true,
        "schema":{"properties":{"percpu":{"type":"boolean","default":true,"description":"per CPU"},"total":{"type":"boolean"}},
                  "required":["total"]},
        "sample":"[[inputs.cpu]]"})");
    // The sample has no line end of its own, so one is added. The row for total ends right after
    // its default, without blanks for the empty description.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_catalog_plugin(ctx, cv::testing::AsRecord(reply), AgentKind::Telegraf, "1.30");
              }).text,
              "plugin:      inputs.cpu (telegraf 1.30)\n"
              "description: CPU\n"
              "since:       -\n"
              "deprecated:  yes\n"
              "\noptions:\n"
              "  OPTION  TYPE     REQUIRED  DEFAULT  DESCRIPTION\n"
              "  percpu  boolean  -         true     per CPU\n"
              "  total   boolean  yes       -\n"
              "\nsample:\n[[inputs.cpu]]\n");
    // An empty properties object still gives the options header. This sample already ends its
    // line, and no second line end is added.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_catalog_plugin(
                      ctx, cv::testing::AsRecord(parse(R"({"schema":{"properties":{}},"sample":"x\n"})")),
                      AgentKind::Vector, "2");
              }).text,
              "plugin:      -.- (vector 2)\ndescription: -\nsince:       -\ndeprecated:  -\n"
              "\noptions:\n  OPTION  TYPE  REQUIRED  DEFAULT  DESCRIPTION\n\nsample:\nx\n");
    // Without a schema and with an empty sample, both sections go, headings included, and the text
    // ends after the facts.
    EXPECT_EQ(capture_view([&](const auto& ctx) {
                  print_catalog_plugin(ctx, cv::testing::AsRecord(parse(R"({"sample":""})")),
                                       AgentKind::Alloy, "3");
              }).text,
              "plugin:      -.- (alloy 3)\ndescription: -\nsince:       -\ndeprecated:  -\n");
}
}  // namespace
}  // namespace cv::commands
