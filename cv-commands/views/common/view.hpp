// What every view shares: the reply as pretty JSON in json mode, else one text built in memory and
// written with one write; tables of a reply's `items`, some cells computed from the item; tables
// indented inside a detail view.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

// In json mode prints `reply` unchanged; otherwise writes the text `build()` returns. Write
// failures are thrown.
template <class Build>
void print_view(const CommandContext& ctx, const nlohmann::json& reply, Build&& build) {
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
        return;
    }
    write_output(ctx, build());
}

// The same for a reply record.
template <class Build>
void print_view(const CommandContext& ctx, const Record& reply, Build&& build) {
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
        return;
    }
    write_output(ctx, build());
}

// The view of a reply shown as the one line `build()` returns, which holds server text: in json mode
// the reply; otherwise the line printed as a cell is on standard output, then a line feed.
template <class Build>
void print_line_view(const CommandContext& ctx, const Record& reply, Build&& build) {
    print_view(ctx, reply, [&] { return cell_text(build(), cell_form(ctx)) + '\n'; });
}

// The JSON table of the reply's `items` (the header line alone without an `items` array), cells
// printed in `form`.
std::string items_table(const Record& reply, std::span<const Column> columns, CellForm form);

// The view of a reply that is one JSON table of its `items`.
void print_items_table(const CommandContext& ctx, const Record& reply, std::span<const Column> columns);

// A cell a view computes from an item instead of reading one of its fields: the cell of column
// `column` is `text(item)`.
struct ComputedCell {
    std::size_t column;
    std::string (*text)(const Record& item);
};

// The table of the items of `items` as `render_json_table` shows it under `columns`, except that
// the items `computed_for` accepts show the computed cells in place of their columns' fields. Cells
// are printed in `form`.
std::string computed_items_table(const Record& items, std::span<const Column> columns,
                                 std::span<const ComputedCell> computed,
                                 bool (*computed_for)(const Record& item), CellForm form);

// How a listing is shown as a table: its headers, and the rows made of the items of one page (an
// array; anything else adds no row). The same rows serve a listing read page by page and a reply
// that holds every item.
struct ListingTable {
    std::vector<std::string_view> headers;
    std::function<void(const Record& items, CellTable& rows)> add_rows;
};

// A listing table of JSON columns, shown as `render_json_table` shows them.
ListingTable json_columns_table(std::span<const Column> columns);
ListingTable json_columns_table(std::initializer_list<Column> columns);
// A listing table of one row per item.
ListingTable item_rows_table(std::initializer_list<std::string_view> headers,
                             std::function<TableRow(const Record& item)> row_of);

// The table of `items` (an array) as a listing table shows it, cells printed in `form`.
std::string listing_table_text(const ListingTable& table, const Record& items, CellForm form);

// A reply that holds a whole listing, shown as `print_listing` shows the listing.
void print_listing_reply(const CommandContext& ctx, const Record& reply, const ListingTable& table);

// The view of the listing at `path`: in json mode the listing printed as one reply (its pages kept
// as received); otherwise the table of every page's rows, each page's rows made as it arrives and the
// page dropped. A page that fails prints nothing.
void print_listing(const CommandContext& ctx, std::string_view path, const ListingTable& table);

// Appends each line of `text` as two blanks, the line and a line feed (a final line feed adds no
// line; a carriage return before a line feed is dropped).
void append_indented(std::string_view text, std::string& out);

}  // namespace cv::commands
