#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv-commands/output/print.hpp"
#include "testing/string_writer.hpp"

namespace cv::commands {
namespace {

// Cells around the size of the table's blocks: empty cells, a cell that fills what is left of a
// block, cells larger than a block before and after small ones, several large ones in a row.
TEST(CellBlocksTest, CellsOfAnySizeReadBackAsAdded) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    std::vector<std::string> texts = {"",
                                      "a",
                                      std::string(kMiB - 1, 'b'),
                                      "",
                                      std::string(kMiB + 3, 'c'),
                                      "d",
                                      std::string(3 * kMiB, 'e'),
                                      std::string(kMiB, 'f'),
                                      "",
                                      std::string(kMiB / 2, 'g'),
                                      std::string(kMiB / 2, 'h'),
                                      "i"};
    CellTable cells;
    std::vector<TableRow> rows;
    for (std::size_t i = 0; i < texts.size(); i += 3) {
        TableRow row(texts.begin() + static_cast<std::ptrdiff_t>(i),
                     texts.begin() + static_cast<std::ptrdiff_t>(std::min(i + 3, texts.size())));
        cells.add_row(row);
        rows.push_back(std::move(row));
    }
    ASSERT_EQ(cells.size(), rows.size());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(cells.cell(i), texts[i]) << "cell " << i;
        bytes += texts[i].size();
    }
    EXPECT_EQ(cells.cell_bytes(), bytes);
    const std::vector<std::string_view> headers = {"A", "B", "C"};
    const std::string expected =
        render_table(std::span<const std::string_view>(headers), rows, CellForm::bytes);
    std::string written;
    cv::testing::StringWriter out(written, nullptr);
    write_table(out, headers, cells, CellForm::bytes);
    EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace cv::commands
