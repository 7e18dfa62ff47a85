/*
 * Lays out tables and label blocks as text, and turns JSON members and timestamps into cell texts.
 * The render_table overloads and write_table adapt their rows to layout_table, which measures
 * every cell in a first pass and writes the lines through append_row in a second. JSON tables have
 * their rows built from the items first and then take the same path. A CellTable is filled cell by
 * cell and closed row by row with end_row; the renderers see only closed rows.
 */
#include "cv-commands/output/print.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "cv-commands/output/cell_rules.hpp"
#include "cv-commands/output/cells.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// Appends one line of cells, each but the last padded to its width plus two, trimmed at the end.
template <class Row>
void append_row(std::span<const std::size_t> widths, const Row& cells, const std::size_t* counts,
                CellForm form, std::string& out) {
    // `out` may already hold earlier lines, so the start is kept and the trimming below touches
    // this line alone.
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string_view cell = cells[i];
        append_cell(cell, form, out);
        if (i + 1 == cells.size()) break;
        // Padding uses the width as printed, not the byte length. A cell of 3 in a column of 5
        // gets 2 + 2 = 4 blanks; a cell beyond the last width gets just the 2 that separate it
        // from the next one.
        const std::size_t count = counts != nullptr ? counts[i] : cell_width(cell, form);
        const std::size_t width = i < widths.size() ? widths[i] : 0;
        out.append((count < width ? width - count : 0) + 2, ' ');
    }
    const std::string_view line(out.data() + start, out.size() - start);
    // If the last cells are empty, the padding before them goes too. The trimmed size is worked
    // out before the resize, while the view into `out` still covers the whole line.
    out.resize(start + trim_unicode_end(line).size());
    out.push_back('\n');
}

// The cells of one row of a CellTable.
struct CellRow {
    // Held by reference: the row is a view and must not outlive the table or be used after cells
    // are added.
    const CellTable& table;
    std::size_t first;
    std::size_t end;
    std::size_t size() const noexcept { return end - first; }
    std::string_view operator[](std::size_t i) const noexcept { return table.cell(first + i); }
};

// The table layout over any rows: `row(r)` gives row r's cells (size() and [i]).
// With a `spill` writer, the text so far goes to it whenever it passes 256 KiB at the end of a
// row, so a large table never needs a buffer as large as itself; what is left is returned. Such a
// table keeps no count of each cell's characters either: they are counted again as it is written.
template <class RowAt>
std::string layout_table(std::span<const std::string_view> headers, std::size_t row_count,
                         std::size_t cell_count, RowAt&& row, CellForm form, Writer* spill = nullptr) {
    constexpr std::size_t kSpillBytes = std::size_t{1} << 18;
    const std::size_t columns = headers.size();
    // Headers are printed as cells are: a header made of a server's key is no more trusted than a cell.
    std::vector<std::size_t> header_counts;
    header_counts.reserve(columns);
    for (std::string_view h : headers) header_counts.push_back(cell_width(h, form));
    // Starting from the header widths keeps a column at least as wide as its header, even when
    // there are no rows.
    std::vector<std::size_t> widths = header_counts;

    // Character counts of every cell, computed once and kept for the padding (of a table written in
    // pieces, counted again instead).
    const bool keep_counts = spill == nullptr;
    // offsets[r] is where row r's counts begin in `counts`. Rows may differ in length: rows of 3
    // and 2 cells give offsets 0, 3, 5. The extra leading 0 lets the first row be looked up like
    // the others.
    std::vector<std::size_t> offsets(keep_counts ? row_count + 1 : 0);
    std::vector<std::size_t> counts;
    if (keep_counts) counts.reserve(cell_count);
    std::size_t cell_bytes = 0;
    for (std::size_t r = 0; r < row_count; ++r) {
        // The reference binds to a stored row or, for callables that return a view by value, keeps
        // the temporary alive for the loop body.
        const auto& cells = row(r);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const std::string_view cell = cells[c];
            const std::size_t n = cell_width(cell, form);
            if (keep_counts) counts.push_back(n);
            cell_bytes += cell.size();
            // The check on `c` comes first because a row may have more cells than there are
            // headers, and `widths` has no entry for those.
            if (c < columns && n > widths[c]) widths[c] = n;
        }
        if (keep_counts) offsets[r + 1] = counts.size();
    }

    // Every line is at most its cells' bytes plus the padding of a full row and a line feed.
    std::size_t pad = 0;
    for (std::size_t w : widths) pad += w + 2;
    std::size_t header_bytes = 0;
    for (std::string_view h : headers) header_bytes += h.size();
    std::string out;
    const std::size_t whole = header_bytes + cell_bytes + (row_count + 1) * (pad + 1);
    // When spilling, the buffer is capped at 512 KiB, twice the limit, so a row that crosses the
    // limit normally fits without the string growing. A small table reserves only its own
    // estimate.
    out.reserve(spill != nullptr ? std::min(whole, 2 * kSpillBytes) : whole);

    append_row(widths, headers, header_counts.data(), form, out);
    for (std::size_t r = 0; r < row_count; ++r) {
        append_row(widths, row(r), keep_counts ? counts.data() + offsets[r] : nullptr, form, out);
        // Tested only after a complete row, so a piece is never cut inside a line and can exceed
        // the limit by up to one row. The header line leaves together with the first piece.
        if (spill != nullptr && out.size() >= kSpillBytes) {
            spill->write_all(out);
            out.clear();
        }
    }
    return out;
}

}  // namespace

// Called by add_cell before it counts the new cell, so `cells_` is that cell's index and becomes
// the block's first cell. Blocks therefore stay in ascending order of first cell, which the binary
// search in block_of depends on. A cell of 65535 bytes still goes into a shared block; one of
// 65536 gets its own.
void CellTable::new_block(std::size_t at_least) {
    Block& block = blocks_.emplace_back();
    // A shared block never grows past 16-bit offsets; a larger cell gets a block with more room.
    block.shared = at_least <= kBlockBytes;
    // The full room is reserved at once because add_cell compares a cell with the capacity left
    // and opens a new block when it does not fit, so the text is never moved to grow.
    block.text.reserve(block.shared ? kBlockBytes : at_least);
    block.first_cell = cells_;
}

void CellTable::end_row() {
    // Row ends are 32-bit cell counts.
    if (cells_ > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a table of more than 2^32 cells");
    // Stores the running total, not the row's length: rows of 3 and 2 cells store 3 and 5, and
    // first_cell(1) reads back 3. A row without cells repeats the previous total and still counts
    // as a row.
    row_ends_.push_back(static_cast<std::uint32_t>(cells_));
}

void table_row(std::span<const std::size_t> widths, std::span<const std::string> cells, std::string& out,
               CellForm form) {
    // With no counts passed, append_row measures each cell again for its padding.
    append_row(widths, cells, nullptr, form, out);
}

std::string render_table(std::span<const std::string_view> headers, std::span<const TableRow> rows,
                         CellForm form) {
    // This total only sizes the count buffer in layout_table; rows of different lengths are
    // accepted.
    std::size_t cells = 0;
    for (const TableRow& row : rows) cells += row.size();
    return layout_table(
        headers, rows.size(), cells, [&](std::size_t r) -> const TableRow& { return rows[r]; }, form);
}

std::string render_table(std::span<const std::string_view> headers, std::span<const std::string_view> cells,
                         std::size_t columns, CellForm form) {
    // Zero columns would divide by zero, so they give the header line alone. Cells that do not
    // fill a last row are left out: 7 cells in 3 columns give 2 rows.
    const std::size_t row_count = columns == 0 ? 0 : cells.size() / columns;
    return layout_table(
        headers, row_count, cells.size(), [&](std::size_t r) { return cells.subspan(r * columns, columns); },
        form);
}

std::string render_table(std::span<const std::string_view> headers, const CellTable& rows, CellForm form) {
    // first_cell(size()) is the end of the last closed row, hence the number of cells in closed
    // rows. Cells added after the last end_row are not printed.
    return layout_table(
        headers, rows.size(), rows.first_cell(rows.size()),
        [&](std::size_t r) {
            return CellRow{rows, rows.first_cell(r), rows.first_cell(r + 1)};
        },
        form);
}

void write_table(Writer& out, std::span<const std::string_view> headers, const CellTable& rows,
                 CellForm form) {
    // layout_table runs to its end before this write_all starts, so the pieces it spills to `out`
    // come first and the returned rest follows them in order.
    out.write_all(layout_table(
        headers, rows.size(), rows.first_cell(rows.size()),
        [&](std::size_t r) {
            return CellRow{rows, rows.first_cell(r), rows.first_cell(r + 1)};
        },
        form, &out));
}

std::string render_table(std::initializer_list<std::string_view> headers, std::span<const TableRow> rows,
                         CellForm form) {
    return render_table(std::span<const std::string_view>(headers.begin(), headers.size()), rows, form);
}

std::string render_table(std::span<const std::string> headers, std::span<const TableRow> rows,
                         CellForm form) {
    // The views borrow the header strings, which outlive this call, so no header text is copied.
    const std::vector<std::string_view> views(headers.begin(), headers.end());
    return render_table(std::span<const std::string_view>(views), rows, form);
}

std::string render_json_table(const json& value, std::span<const Column> columns, CellForm form) {
    std::vector<std::string_view> headers;
    headers.reserve(columns.size());
    for (const Column& c : columns) headers.push_back(c.header);
    return render_table(headers, rows_from_items(value, columns), form);
}

void add_json_table_rows(const json& value, std::span<const Column> columns, CellTable& rows) {
    add_item_cells(value, columns, rows);
}

std::string render_json_table(const Record& value, std::span<const Column> columns, CellForm form) {
    std::vector<std::string_view> headers;
    headers.reserve(columns.size());
    for (const Column& c : columns) headers.push_back(c.header);
    // Goes through a CellTable, while the overload for plain JSON builds one string per cell with
    // rows_from_items.
    CellTable rows;
    add_item_cells(value, columns, rows);
    return render_table(headers, rows, form);
}

std::string render_json_table(const Record& value, std::initializer_list<Column> columns, CellForm form) {
    return render_json_table(value, std::span<const Column>(columns.begin(), columns.size()), form);
}

void add_json_table_rows(const Record& value, std::span<const Column> columns, CellTable& rows) {
    add_item_cells(value, columns, rows);
}

std::string render_json_table(const json& value, std::initializer_list<Column> columns, CellForm form) {
    return render_json_table(value, std::span<const Column>(columns.begin(), columns.size()), form);
}

void append_line(std::string_view line, CellForm form, std::string& out) {
    append_cell(line, form, out);
    out.push_back('\n');
}

void render_field_lines(std::span<const DetailLine> lines, std::size_t label_width, CellForm form,
                        std::string& out) {
    for (const DetailLine& l : lines) {
        append_cell(l.label, form, out);
        out.push_back(':');
        const std::size_t width = cell_width(l.label, form);
        // The blank after the colon is part of the count: with a label width of 6, "name" is
        // followed by 6 - 4 + 1 = 3 blanks. A label as wide as label_width or wider gets a single
        // blank, so the subtraction never wraps below zero.
        out.append(label_width > width ? label_width - width + 1 : 1, ' ');
        append_line(l.value, form, out);
    }
}

std::string render_fields(std::span<const DetailLine> lines, CellForm form) {
    std::size_t width = 0;
    std::size_t bytes = 0;
    for (const DetailLine& l : lines) {
        // Measured with the same function and form as the padding in render_field_lines; a byte
        // length here would misalign labels that are not ASCII.
        width = std::max(width, cell_width(l.label, form));
        bytes += l.value.size();
    }
    std::string out;
    // The 3 allows for the colon, the blank and the line feed of each line. It is an estimate for
    // the reservation, not a limit.
    out.reserve(bytes + lines.size() * (width + 3));
    render_field_lines(lines, width, form, out);
    return out;
}

void append_value_text(const json& value, std::string& out) {
    cell_rules::append_value_text(value, out);
}

void append_value_text(const Record& value, std::string& out) {
    cell_rules::append_value_text(value, out);
}

std::string json_field_text(const json& item, std::string_view key) {
    // The FieldRef is prepared for this one look-up. For many items, the table functions read each
    // column's field once instead.
    return field_text(item, FieldRef(key));
}

std::string json_compact_text(const json& value) {
    // The replace handler matters: by default dump throws on a string that is not valid UTF-8. The
    // -1 keeps the text on one line, and false leaves characters outside ASCII unescaped.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_value_text(const json& value) {
    std::string out;
    append_value_text(value, out);
    return out;
}

std::string json_field_text(const Record& item, std::string_view key) {
    return field_text(item, FieldRef(key));
}

std::string json_compact_text(const Record& value) {
    return value.compact_text();
}

std::string json_value_text(const Record& value) {
    std::string out;
    append_value_text(value, out);
    return out;
}

namespace {

// Reads exactly `n` decimal digits at `pos`; a sign, a blank or too short a text gives nullopt.
// For "2024-05", position 5 and length 2 give 5.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]±HH:MM" (or "±HHMM") converted to UTC and cut to seconds; nullopt for any
// other text (including a time already in "Z").
std::optional<std::string> utc_from_offset_time(std::string_view s) {
    // The seconds end at index 18, so once all six numbers are read the text has at least 19
    // bytes, and the separator checks below stay inside it. Those checks must therefore come after
    // the test for missing numbers. Index 10 is left to the caller, which has already required a
    // "T" there.
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // Fraction digits are skipped without rounding, so 30.999 stays 30. A point with no digit
        // after it is refused.
        const std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    // The offset in the extended form "+HH:MM" or the basic form "+HHMM".
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    // The offset has to end the text. From its sign, "+02:00" takes 6 bytes and "+0200" takes 5,
    // which puts the minutes at pos + 4 or pos + 3.
    const bool extended = pos + 6 == s.size() && s[pos + 3] == ':';
    if (!extended && pos + 5 != s.size()) return std::nullopt;
    auto off_hour = digits(s, pos + 1, 2), off_minute = digits(s, pos + (extended ? 4 : 3), 2);
    if (!off_hour || !off_minute || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                   date::day{static_cast<unsigned>(*day)}};
    // Rejects dates the calendar does not have, such as 2023-02-30, before they enter the
    // arithmetic.
    if (!ymd.ok()) return std::nullopt;
    const std::chrono::seconds offset = std::chrono::hours(*off_hour) + std::chrono::minutes(*off_minute);
    auto t = date::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
             std::chrono::seconds(*second);
    // A positive offset means local time is ahead of UTC, so it is subtracted:
    // 2024-03-01T00:30:00+02:00 becomes 2024-02-29T22:30:00Z, crossing both a day and a month.
    t = s[pos] == '+' ? t - offset : t + offset;

    // Floor, not truncation toward zero, keeps the time of day from being negative for moments
    // before 1970.
    const auto day_point = date::floor<date::days>(t);
    const date::year_month_day utc{day_point};
    const date::hh_mm_ss<std::chrono::seconds> tod{t - day_point};
    const int utc_year = static_cast<int>(utc.year());
    // The shift can leave the four-digit years: 9999-12-31T23:30:00-01:00 falls in year 10000 and
    // is refused.
    if (utc_year < 0 || utc_year > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc_year, static_cast<unsigned>(utc.month()),
                       static_cast<unsigned>(utc.day()), tod.hours().count(), tod.minutes().count(),
                       tod.seconds().count());
}

}  // namespace

std::string short_timestamp_text(std::string text) {
    // The length test also covers the read of text[19] further down. A "-" for a missing member is
    // too short and is returned unchanged.
    if (text.size() < 20 || text[10] != 'T') return text;
    // Has to come before the cut, which would drop the offset and label local time as UTC.
    if (auto utc = utc_from_offset_time(text)) return std::move(*utc);
    // A cut inside a multi-byte character would leave invalid UTF-8: such a text is no timestamp.
    if ((static_cast<unsigned char>(text[19]) & 0xC0) == 0x80) return text;
    // Drops a fraction and whatever follows it: 2024-05-01T10:20:30.123Z becomes
    // 2024-05-01T10:20:30Z, and a text already in that short form comes out the same.
    text.resize(19);
    text.push_back('Z');
    return text;
}

std::string short_timestamp(const json& item, std::string_view key) {
    return short_timestamp_text(json_field_text(item, key));
}

std::string short_timestamp(const Record& item, std::string_view key) {
    return short_timestamp_text(json_field_text(item, key));
}

}  // namespace cv::commands
