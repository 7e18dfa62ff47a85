// What every view shares: the reply as pretty JSON in json mode, else one text built in memory and
// written with one write; tables of a reply's `items`; tables indented inside a detail view.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "cv-commands/cli/context.hpp"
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

// The JSON table of the reply's `items` (the header line alone without an `items` array).
std::string items_table(const nlohmann::json& reply, std::span<const Column> columns);

// The view of a reply that is one JSON table of its `items`.
void print_items_table(const CommandContext& ctx, const nlohmann::json& reply,
                       std::span<const Column> columns);

// Appends each line of `text` as two blanks, the line and a line feed (a final line feed adds no
// line; a carriage return before a line feed is dropped).
void append_indented(std::string_view text, std::string& out);

}  // namespace cv::commands
