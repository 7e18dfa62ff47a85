// Views of the inventory replies, the id line of a started operation, and a usage error made of a
// handler's own message. The connection views are in connection.hpp.
#pragma once

#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

// The usage error (status 2) carrying `message`.
UsageError error_from_message(std::string_view message);

// The reply as pretty JSON, in both output formats.
void print_value_pretty(const CommandContext& ctx, const Record& reply);
// The reply's string `id` on one line; an empty line for any other id.
void print_id_line(const CommandContext& ctx, const Record& reply);
void print_inventory_records(const CommandContext& ctx, const Record& reply);

}  // namespace cv::commands
