// Views of the monitor replies.
#pragma once

#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

ListingTable monitor_list_table();

// One row per entry of the reply's items.
void print_monitor_runs(const CommandContext& ctx, const Record& reply);

// The monitor's fields, any unplaced reason, then its runner states.
void print_monitor_detail(const CommandContext& ctx, const Record& reply);

}  // namespace cv::commands
