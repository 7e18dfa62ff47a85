// Views of the rollout, pin and release replies.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "cv-commands/cli/context.hpp"
#include "cv-commands/views/view.hpp"

namespace cv::commands {

// The detail text of one rollout: six label lines ("rollout", "state", "revisions", "change sets",
// "policy", "created"), then, when it has stages, an empty line and the stage table.
std::string render_rollout(const nlohmann::json& rollout);

ListingTable rollout_list_table();
void print_rollout_list(const CommandContext& ctx, const nlohmann::json& reply);
// "started RO-{} ({}) r{} → r{}".
void print_rollout_started(const CommandContext& ctx, const nlohmann::json& reply);
// "RO-{}: {}".
void print_rollout_state(const CommandContext& ctx, const nlohmann::json& reply);
void print_rollout_detail(const CommandContext& ctx, const nlohmann::json& reply);
void print_pin_list(const CommandContext& ctx, const nlohmann::json& reply);
// "pin {} to r{}: {} agent(s)".
void print_pin_created(const CommandContext& ctx, const nlohmann::json& reply);
void print_release_list(const CommandContext& ctx, const nlohmann::json& reply);

}  // namespace cv::commands
