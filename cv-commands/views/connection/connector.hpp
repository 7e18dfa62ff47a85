// Views of the connector replies.
#pragma once

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"

namespace cv::commands {

void print_connector_list(const CommandContext& ctx, const Record& reply);
// Workloads with READY "{ready}/{replicas}", VERSION from desired.spec.version and "-" for an empty
// REASON.
void print_workload_list(const CommandContext& ctx, const Record& reply);
// The connector block, its workloads, its conditions (when any) and its agent instances.
void print_connector_detail(const CommandContext& ctx, const Record& reply);

}  // namespace cv::commands
