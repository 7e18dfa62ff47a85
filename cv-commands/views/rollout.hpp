// Views of the rollout, pin and release replies.
#pragma once

#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/views/view.hpp"

namespace cv::commands {

// The detail text of one rollout: six label lines ("rollout", "state", "revisions", "change sets",
// "policy", "created"), then, when it has stages, an empty line and the stage table.
std::string render_rollout(const Record& rollout, CellForm form);

ListingTable rollout_list_table();
void print_rollout_list(const CommandContext& ctx, const Record& reply);
// "started RO-{} ({}) r{} → r{}".
void print_rollout_started(const CommandContext& ctx, const Record& reply);
// "RO-{}: {}".
void print_rollout_state(const CommandContext& ctx, const Record& reply);
void print_rollout_detail(const CommandContext& ctx, const Record& reply);
void print_pin_list(const CommandContext& ctx, const Record& reply);
// "pin {} to r{}: {} agent(s)".
void print_pin_created(const CommandContext& ctx, const Record& reply);
void print_release_list(const CommandContext& ctx, const Record& reply);

}  // namespace cv::commands
