// Views of the plug-in catalog and of the software-usage collection.
#pragma once

#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"

namespace cv::commands {

void print_catalog_list(const CommandContext& ctx, const Record& reply);
// The plug-in block, its options table (when the schema has properties) and its sample.
void print_catalog_plugin(const CommandContext& ctx, const Record& reply, AgentKind kind,
                          std::string_view version);
// The usage table of the listed agents and "hosts collecting: {}".
void print_usage_list(const CommandContext& ctx, const Record& agents);
// Whether any listed agent reports a usage-collection error (`usage list` then ends with status 3).
bool usage_list_has_error(const Record& agents);
// The detail of {host, health, collects}.
void print_usage_detail(const CommandContext& ctx, const Record& detail);

}  // namespace cv::commands
