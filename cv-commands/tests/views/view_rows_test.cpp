/*
 * Checks the helpers that turn loosely typed JSON or pasted table text into rows and cells,
 * without printing anything. Inputs are literals that go straight into one helper, and results are
 * compared as cells or as dumped text, where nlohmann::json lists keys alphabetically. Missing,
 * null or mistyped values mostly become a dash, a blank or an empty list. The table text parser
 * differs: it throws Error on a wrong cell count.
 */
#include "cv-commands/views/common/view_rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

// With a product, "(not available)" is added unless available is exactly true, so a missing flag
// and the text "yes" both count as unavailable, and a version that is not a string is dropped.
// Without a product, only the flag is shown.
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
    for (const auto& c : cases) EXPECT_EQ(runner_browser_text(json::parse(c.browser)), c.text) << c.browser;

    const json cells = runner_browser_cells(json::parse(
        R"([{"host_name":"r1","browser":{"product":"firefox","version":"128","available":true}},{"host_name":"r2"}])"));
    EXPECT_EQ(cells.dump(),
              R"([{"browser":"firefox 128","host_name":"r1"},{"browser":"-","host_name":"r2"}])");
    EXPECT_EQ(runner_browser_cells(json::object()).dump(), "[]");
}

// The last cell prefers count to agents: the first row has both and shows 3, the second joins its
// agent ids, and the third has neither.
TEST(CountAgentsRows, KeysThenCountOrAgents) {
    const std::vector<std::string> keys = {"kind", "version"};
    const auto rows = count_agents_rows(json::parse(R"([
        {"key":{"kind":"vector","version":"0.40"},"count":3,"agents":9},
        {"key":{"kind":"telegraf"},"agents":["a1","a2"]},
        {"key":{}}
    ])"),
                                        keys);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (TableRow{"vector", "0.40", "3"}));
    EXPECT_EQ(rows[1], (TableRow{"telegraf", "-", "a1,a2"}));
    EXPECT_EQ(rows[2], (TableRow{"-", "-", "-"}));
}

// Three fixed cells plus four requested attributes make seven. The number 8080 and the absent zone
// both become dashes, but an empty string stays empty.
TEST(TargetRows, FixedCellsAndAttributes) {
    const std::vector<std::string> attrs = {"env", "port", "zone", "empty"};
    const auto rows = key_address_name_rows(json::parse(R"([
        {"key":"k1","address":"10.0.0.1","name":"web","attrs":{"env":"prod","port":8080,"empty":""}},
        {"key":"k2","attrs":"x"}
    ])"),
                                            attrs);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (TableRow{"k1", "10.0.0.1", "web", "prod", "-", "-", ""}));
    EXPECT_EQ(rows[1], (TableRow{"k2", "-", "-", "-", "-", "-", "-"}));
}

TEST(CaseAndParameterLines, RunnerStatesAndEnvironmentValues) {
    EXPECT_EQ(runner_state_cells(json::parse(R"([{"runner":{"name":"r1"},"state":"busy"},{"state":""}])")),
              (std::vector<std::string>{"r1=busy", "-=-"}));
    // Only a secretRef that is a string prints as "secret:"; with the number 5 the object is
    // written out like any other.
    EXPECT_EQ(
        environment_value_lines(json::parse(
            R"({"token":{"secretRef":"api-token"},"url":"https://x","n":null,"ref":{"secretRef":5},"list":[1,2]})")),
        (std::vector<std::string>{"list=1,2", "n=-", "ref=secretRef=5", "token=secret:api-token",
                                  "url=https://x"}));
}

TEST(MapRows, ContentAndDeletions) {
    EXPECT_EQ(serialize_map_rows({{"b.js", "2"}, {"a.js", ""}}).dump(),
              R"([{"content":"","path":"a.js"},{"content":"2","path":"b.js"}])");
    // A nullopt becomes null and stays distinct from an empty string, which is a file with no
    // content.
    EXPECT_EQ(serialize_map_rows_2({{"gone.toml", std::nullopt}, {"kept.toml", ""}}).dump(),
              R"([{"content":null,"path":"gone.toml"},{"content":"","path":"kept.toml"}])");
}

// The test is for null, not for truth: usage 0 keeps its item, while a null or absent usage drops
// it.
TEST(AgentUsageRows, OnlyAgentsWithUsage) {
    const json items = json::parse(
        R"([{"id":1,"runner":{"usage":{"cpu":1}}},{"id":2,"runner":{"usage":null}},{"id":3,"runner":{}},{"id":4},{"id":5,"runner":{"usage":0}}])");
    EXPECT_EQ(agent_usage_rows(items).dump(),
              R"([{"id":1,"runner":{"usage":{"cpu":1}}},{"id":5,"runner":{"usage":0}}])");
    EXPECT_EQ(agent_usage_rows(json(nullptr)).dump(), "[]");
}

TEST(ZipRowMembers, PairsUpToTheShorterList) {
    const std::vector<std::string> names = {"a", "b", "c"};
    const std::vector<std::string> cells = {"1", " 2 "};
    EXPECT_EQ(zip_row_members(names, cells).dump(), R"({"a":"1","b":" 2 "})");
}

// Cells are trimmed and blank lines skipped, but quotes are kept as ordinary characters. A last
// line without a newline still counts.
TEST(ParseTableRows, RowsBlanksAndCellCounts) {
    const std::vector<std::string> columns = {"host", "team"};
    const auto rows = parse_table_rows("web-1, ops \r\n\n \t\n\"db\",data\nlast,x", columns);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].dump(), R"({"host":"web-1","team":"ops"})");
    EXPECT_EQ(rows[1].dump(), R"({"host":"\"db\"","team":"data"})");
    EXPECT_EQ(rows[2].dump(), R"({"host":"last","team":"x"})");
    EXPECT_TRUE(parse_table_rows("", columns).empty());

    // Row numbers start at 2 and leave out blank lines, including one holding only the wide space
    // U+3000. In the second case "a" is therefore row 3. A trailing comma opens one more, empty
    // cell.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"a,b\na,b,c\n", "row 3: 3 cells for 2 columns"},
        {"a,b\n\n\u3000\na\n", "row 3: 1 cells for 2 columns"},
        {"a,b,\n", "row 2: 3 cells for 2 columns"},
    };
    for (const auto& c : cases) {
        try {
            parse_table_rows(c.text, columns);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace cv::commands
