// Output helpers every command prints through: raw text and lines, pretty JSON, text tables,
// JSON tables and aligned label blocks, and the rules that turn a JSON value into a cell text.
//
// The layout functions return text and write nothing; callers hand the result to `write_output`.
// None of the writing functions flushes: the dispatch flushes standard output once at the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/console.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/json_text.hpp"
#include "cv-commands/base/terminal.hpp"

namespace cv::commands {

// One column of a JSON table: the header printed unchanged, and the member name of the item to show
// (a JSON Pointer when it begins with "/").
struct Column {
    std::string_view header;
    std::string_view field;
};

// One line of a label block.
struct DetailLine {
    std::string_view label;
    std::string value;
};

// One row of a text table: one cell text per column.
using TableRow = std::vector<std::string>;

// Rows of cell texts kept in blocks of text, each with the end offset of its cells, rather than one
// string per cell: a table of a large listing costs a few allocations, never copies what it holds
// to grow, and is freed at once. Blocks are small enough for 16-bit offsets; a cell larger than a
// block has a block of its own.
class CellTable {
  public:
    void add_cell(std::string_view text) {
        if (blocks_.empty() || !blocks_.back().shared ||
            blocks_.back().text.capacity() - blocks_.back().text.size() < text.size())
            new_block(text.size());
        Block& block = blocks_.back();
        block.text.append(text);
        if (block.shared) block.ends.push_back(static_cast<std::uint16_t>(block.text.size()));
        ++cells_;
        bytes_ += text.size();
    }
    void add_row(const TableRow& cells) {
        for (const std::string& cell : cells) add_cell(cell);
        end_row();
    }
    // Ends the row whose cells were added since the last end.
    void end_row();

    std::size_t size() const noexcept { return row_ends_.size(); }
    std::size_t cell_bytes() const noexcept { return bytes_; }
    // The cells of row `r` are the cells first_cell(r) to first_cell(r + 1) - 1.
    std::size_t first_cell(std::size_t r) const noexcept { return r == 0 ? 0 : row_ends_[r - 1]; }
    std::string_view cell(std::size_t i) const noexcept {
        const Block& block = block_of(i);
        if (!block.shared) return block.text;
        const std::size_t k = i - block.first_cell;
        const std::size_t start = k == 0 ? 0 : block.ends[k - 1];
        return std::string_view(block.text).substr(start, block.ends[k] - start);
    }

  private:
    static constexpr std::size_t kBlockBytes = std::numeric_limits<std::uint16_t>::max();

    struct Block {
        std::string text;
        std::vector<std::uint16_t> ends;  // of each cell in `text`; none in a block of one large cell
        std::size_t first_cell = 0;
        bool shared = true;  // false: the block of one large cell
    };

    void new_block(std::size_t at_least);
    // The block of cell i: the last one whose first cell is at most i. Cells are mostly read in
    // order, so the block of the last look-up is tried first.
    const Block& block_of(std::size_t i) const noexcept {
        const auto holds = [&](std::size_t b) {
            return blocks_[b].first_cell <= i && (b + 1 == blocks_.size() || i < blocks_[b + 1].first_cell);
        };
        if (last_block_ < blocks_.size() && holds(last_block_)) return blocks_[last_block_];
        if (last_block_ + 1 < blocks_.size() && holds(last_block_ + 1)) return blocks_[++last_block_];
        const auto next = std::upper_bound(blocks_.begin(), blocks_.end(), i,
                                           [](std::size_t n, const Block& b) { return n < b.first_cell; });
        last_block_ = static_cast<std::size_t>(next - blocks_.begin()) - 1;
        return blocks_[last_block_];
    }

    std::vector<Block> blocks_;
    std::vector<std::uint32_t> row_ends_;
    std::size_t cells_ = 0;
    std::size_t bytes_ = 0;
    mutable std::size_t last_block_ = 0;
};

// A text table: the header line and one line per row, the cells printed in `form`. Column widths
// count Unicode scalar values of the cells as printed; every cell but the last is padded to its
// column's width plus two; trailing Unicode white space is trimmed from each line. Cells beyond the
// number of headers do not widen any column.
std::string render_table(std::span<const std::string_view> headers, std::span<const TableRow> rows,
                         CellForm form);
std::string render_table(std::initializer_list<std::string_view> headers, std::span<const TableRow> rows,
                         CellForm form);
std::string render_table(std::span<const std::string> headers, std::span<const TableRow> rows, CellForm form);
std::string render_table(std::span<const std::string_view> headers, const CellTable& rows, CellForm form);
// The same over cells given row after row, `columns` of them a row.
std::string render_table(std::span<const std::string_view> headers, std::span<const std::string_view> cells,
                         std::size_t columns, CellForm form);
// Writes `render_table(headers, rows, form)` to `out` in pieces of about 256 KiB that each end a line.
void write_table(Writer& out, std::span<const std::string_view> headers, const CellTable& rows,
                 CellForm form);

// Appends one table line (cells printed in `form` and padded, trailing white space trimmed, a line
// feed) to `out`. `widths` holds one width per column, counted as `cell_width` counts.
void table_row(std::span<const std::size_t> widths, std::span<const std::string> cells, std::string& out,
               CellForm form);

// A table of the items of a JSON array, one column per `Column`. A field ending in "_at" is shown
// through `short_timestamp`, every other through `json_field_text`. A value that is not an array
// gives the header line alone.
std::string render_json_table(const nlohmann::json& value, std::span<const Column> columns, CellForm form);
std::string render_json_table(const nlohmann::json& value, std::initializer_list<Column> columns,
                              CellForm form);
// Adds the rows `render_json_table` shows for the items of `value` to `rows`.
void add_json_table_rows(const nlohmann::json& value, std::span<const Column> columns, CellTable& rows);
// The same of a reply record.
std::string render_json_table(const Record& value, std::span<const Column> columns, CellForm form);
std::string render_json_table(const Record& value, std::initializer_list<Column> columns, CellForm form);
void add_json_table_rows(const Record& value, std::span<const Column> columns, CellTable& rows);

// Appends `line` printed as a cell is in `form`, then a line feed: a line of server text that stays
// one line on a terminal.
void append_line(std::string_view line, CellForm form, std::string& out);

// One line per entry: "label:", spaces up to the widest label, one blank, the value; label and value
// are printed as cells are in `form`, so on a terminal a value's line feed, tab or control cannot
// start a line of its own, and labels are measured as `cell_width` measures. Lines are not trimmed;
// an empty list gives "".
std::string render_fields(std::span<const DetailLine> lines, CellForm form);
// Appends one line per entry as `render_fields` does, with labels padded to `label_width`.
void render_field_lines(std::span<const DetailLine> lines, std::size_t label_width, CellForm form,
                        std::string& out);

// The cell text of member `key` of `item` ("-" when absent). A key starting with "/" is a JSON
// Pointer; a malformed pointer finds nothing.
std::string json_field_text(const nlohmann::json& item, std::string_view key);
std::string json_field_text(const Record& item, std::string_view key);

// The cell text of a value: null "-", booleans "yes"/"no", numbers as JSON, "" and empty
// containers "-", arrays joined with ",", objects as their string `display_name` or "k=v" pairs
// in key order joined with ",".
std::string json_value_text(const nlohmann::json& value);
std::string json_value_text(const Record& value);

// Appends `json_value_text(value)` to `out`.
void append_value_text(const nlohmann::json& value, std::string& out);
void append_value_text(const Record& value, std::string& out);

// The compact JSON text of a value (one line, keys sorted); invalid UTF-8 is replaced by U+FFFD.
std::string json_compact_text(const nlohmann::json& value);
std::string json_compact_text(const Record& value);

// `json_field_text` cut to whole seconds in UTC: a text of at least 20 bytes with "T" at index 10
// becomes its first 19 bytes and "Z"; a text with a numeric offset is converted to UTC first.
std::string short_timestamp(const nlohmann::json& item, std::string_view key);
std::string short_timestamp(const Record& item, std::string_view key);
// The same rule applied to a text.
std::string short_timestamp_text(std::string text);

}  // namespace cv::commands
