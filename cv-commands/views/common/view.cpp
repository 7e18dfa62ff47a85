/*
 * Turns reply items into tables and prints them, or prints the reply itself in json mode. A
 * ListingTable carries its headers and an add_rows function that appends to a CellTable owned by
 * the caller, so print_listing can fill one table over many pages and listing_table_text can fill
 * one from a single reply with the same rows. Reply views build their table inside the lambda
 * given to print_view, so json mode does not build it.
 */
#include "cv-commands/views/common/view.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/pages.hpp"
#include "cv-commands/output/cells.hpp"

namespace cv::commands {

std::string items_table(const Record& reply, std::span<const Column> columns, CellForm form) {
    return render_json_table(reply["items"], columns, form);
}

void print_items_table(const CommandContext& ctx, const Record& reply, std::span<const Column> columns) {
    print_view(ctx, reply, [&] { return items_table(reply, columns, cell_form(ctx)); });
}

std::string computed_items_table(const Record& items, std::span<const Column> columns,
                                 std::span<const ComputedCell> computed,
                                 bool (*computed_for)(const Record& item), CellForm form) {
    std::vector<std::string_view> headers;
    headers.reserve(columns.size());
    for (const Column& c : columns) headers.push_back(c.header);
    CellTable rows;
    for (const Record item : items.elements()) {
        TableRow row = cells_from_item(columns, item);
        if (computed_for(item)) {
            // The row already holds one cell per column here, and a computed cell overwrites the
            // one at its place, so c.column must be an index into `columns`.
            for (const ComputedCell& c : computed) row[c.column] = c.text(item);
        }
        rows.add_row(row);
    }
    return render_table(headers, rows, form);
}

ListingTable json_columns_table(std::span<const Column> columns) {
    ListingTable table;
    for (const Column& c : columns) table.headers.push_back(c.header);
    // Only the span is captured, so the Column array behind it must outlive the returned table and
    // its copies.
    table.add_rows = [columns](const Record& items, CellTable& rows) {
        add_json_table_rows(items, columns, rows);
    };
    return table;
}

ListingTable json_columns_table(std::initializer_list<Column> columns) {
    // The columns outlive the table only when they are kept with it.
    auto kept = std::make_shared<std::vector<Column>>(columns);
    ListingTable table;
    for (const Column& c : *kept) table.headers.push_back(c.header);
    // Capturing the pointer by value lets every copy of the table share the one vector and keep it
    // alive.
    table.add_rows = [kept](const Record& items, CellTable& rows) {
        add_json_table_rows(items, *kept, rows);
    };
    return table;
}

ListingTable item_rows_table(std::initializer_list<std::string_view> headers,
                             std::function<TableRow(const Record& item)> row_of) {
    ListingTable table;
    // The headers are kept as views, so their text must outlive the table, as string literals do.
    table.headers.assign(headers.begin(), headers.end());
    table.add_rows = [row_of = std::move(row_of)](const Record& items, CellTable& rows) {
        for (const Record item : items.elements()) rows.add_row(row_of(item));
    };
    return table;
}

std::string listing_table_text(const ListingTable& table, const Record& items, CellForm form) {
    CellTable rows;
    table.add_rows(items, rows);
    return render_table(table.headers, rows, form);
}

void print_listing_reply(const CommandContext& ctx, const Record& reply, const ListingTable& table) {
    print_view(ctx, reply, [&] { return listing_table_text(table, reply["items"], cell_form(ctx)); });
}

void print_listing(const CommandContext& ctx, std::string_view path, const ListingTable& table) {
    if (ctx.output == OutputFormat::json) {
        read_listing_pages(*ctx.api, path).print_json(*ctx.out);
        return;
    }
    CellTable rows;
    for_each_page(*ctx.api, path, {}, [&](const Record& page) { table.add_rows(page["items"], rows); });
    // The write stays after the loop over the pages, so an error thrown by a later page leaves
    // before any output is made.
    write_table(*ctx.out, table.headers, rows, cell_form(ctx));
}

void append_indented(std::string_view text, std::string& out) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        // A carriage return goes only as part of a line ending; one at the end of a last line
        // without a line feed stays. "a\r\nb" becomes "  a\n  b\n", and an empty line inside the
        // text becomes two blanks.
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out += "  ";
        out += line;
        out += '\n';
    }
}

}  // namespace cv::commands
