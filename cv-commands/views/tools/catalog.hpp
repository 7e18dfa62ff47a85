// Views of the plug-in catalog, with the options table of a plug-in.
#pragma once

#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

void print_catalog_list(const CommandContext& ctx, const Record& reply);
// The plug-in block, its options table (when the schema has properties) and its sample.
void print_catalog_plugin(const CommandContext& ctx, const Record& reply, AgentKind kind,
                          std::string_view version);

// OPTION, TYPE, REQUIRED, DEFAULT, DESCRIPTION of one member of a plug-in's `properties`.
TableRow option_row(std::string_view name, const Record& option, std::span<const std::string> required);

// One row per member of `properties`, in name order.
std::vector<TableRow> collect_option_rows(const Record& properties, std::span<const std::string> required);

}  // namespace cv::commands
