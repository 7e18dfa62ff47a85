/*
 * Tests three helpers for suite listings: the row of a test, indented lines and the text of a
 * value matrix. All expected results are literal.
 */
#include "cv-commands/views/suite/list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/fleet/listings.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;

TEST(SuiteTestRow, FieldsAndEntry) {
    // The entry text is supplied by the caller; the cell after it is a dash for want of a member.
    EXPECT_EQ(suite_test_row(AsRecord(json{{"name", "login"}, {"path", "tests/login.toml"}}),
                             "testSelector(team=web)"),
              (TableRow{"login", "testSelector(team=web)", "-", "tests/login.toml"}));
}

TEST(TextLines, IndentedAndKeyValues) {
    std::string out = "owner changed on 2 host(s)\n";
    const std::vector<std::string> hosts = {"a", "b"};
    // Appends to the text already in out.
    indented_lines(hosts, CellForm::bytes, out);
    EXPECT_EQ(out, "owner changed on 2 host(s)\n  a\n  b\n");

    std::map<std::string, std::vector<json>> matrix;
    matrix["os"] = {"a", "b"};
    // Mixes JSON types: strings lose their quotes, while nested arrays and objects stay compact
    // JSON.
    matrix["n"] = {1, 2.5, true, nullptr, json::array({1}), json{{"k", "v"}}};
    matrix["empty"] = {};
    // Lines follow the map's key order, and a key without values prints empty brackets.
    EXPECT_EQ(key_values_text(matrix),
              (std::vector<std::string>{"empty=[]", "n=[1,2.5,true,null,[1],{\"k\":\"v\"}]", "os=[a,b]"}));
}

}  // namespace
}  // namespace cv::commands
