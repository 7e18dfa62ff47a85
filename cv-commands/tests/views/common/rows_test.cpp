/*
 * Checks how cells become JSON rows: names and cells are paired by position, and pasted text
 * becomes one object per non-blank line or an error that names the row.
 */
#include "cv-commands/views/common/rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

TEST(ZipRowMembers, PairsUpToTheShorterList) {
    const std::vector<std::string> names = {"a", "b", "c"};
    const std::vector<std::string> cells = {"1", " 2 "};
    EXPECT_EQ(zip_row_members(names, cells).dump(), R"({"a":"1","b":" 2 "})");
}

TEST(ParseTableRows, RowsBlanksAndCellCounts) {
    const std::vector<std::string> columns = {"host", "team"};
    // Spaces and the carriage return around cells are trimmed, but double quotes are kept as
    // ordinary characters.
    const auto rows = parse_table_rows("web-1, ops \r\n\n \t\n\"db\",data\nlast,x", columns);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].dump(), R"({"host":"web-1","team":"ops"})");
    EXPECT_EQ(rows[1].dump(), R"({"host":"\"db\"","team":"data"})");
    EXPECT_EQ(rows[2].dump(), R"({"host":"last","team":"x"})");
    EXPECT_TRUE(parse_table_rows("", columns).empty());

    // The first non-blank line is row 2, and blank lines, including one holding only an
    // ideographic space, are not counted. A trailing comma adds an empty third cell.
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
            // Without this, a case that throws nothing would pass unnoticed.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace cv::commands
