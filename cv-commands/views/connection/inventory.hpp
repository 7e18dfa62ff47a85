// Views of the connection and inventory replies, the id line of a started operation, and a usage
// error made of a handler's own message.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

// The usage error (status 2) carrying `message`.
UsageError error_from_message(std::string_view message);

// The reply as pretty JSON, in both output formats.
void print_value_pretty(const CommandContext& ctx, const Record& reply);
void print_connection_list(const CommandContext& ctx, const Record& reply);
// The connection block (name, kind, config, credential, label keys, limits, enabled), then its held
// run and its last run (when that is another run), each as `render_connection_run`.
void print_connection_detail(const CommandContext& ctx, const Record& reply);
void print_connection_runs(const CommandContext& ctx, const Record& reply);
// The reply's string `id` on one line; an empty line for any other id.
void print_id_line(const CommandContext& ctx, const Record& reply);
void print_inventory_records(const CommandContext& ctx, const Record& reply);

// The text of one connection, inventory or target run: the aligned lines run, state, error,
// exceeded, approver and created (timestamps whole), then the change-impact text of its `effect`.
// Anything but an object shows "-" on every line.
std::string render_connection_run(const Record& run, CellForm form);
// The run in json mode, otherwise `render_connection_run` of it.
void print_connection_run(const CommandContext& ctx, const Record& run);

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

}  // namespace cv::commands
