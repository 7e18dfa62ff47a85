// Views of the replies about one agent instance, with the output counters of its components.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/terminal.hpp"

namespace cv::commands {

// "r{revision} {first 12 characters of hash}", the hash part alone without an integer revision;
// the hash part is "-" when "hash" is not a string.
std::string artifact_ref_text(const Record& ref);
// The detail text of `agent show`.
std::string render_agent_detail(const Record& agent, CellForm form);

void print_agent_detail(const CommandContext& ctx, const Record& reply);
// The configuration text as it is, without a line feed added; nothing when it is not a string.
void print_agent_config(const CommandContext& ctx, const Record& reply);
void print_agent_live(const CommandContext& ctx, const Record& reply);
void print_agent_pipeline(const CommandContext& ctx, const Record& reply);
void print_agent_logs(const CommandContext& ctx, const Record& reply);
void print_agent_units(const CommandContext& ctx, const Record& reply);
void print_agent_events(const CommandContext& ctx, const Record& reply);
void print_restart_requested(const CommandContext& ctx, const Record& reply);
void print_action_queued(const CommandContext& ctx, const Record& reply);
void print_diagnostics_requested(const CommandContext& ctx, const Record& reply, std::string_view host);
void print_diagnostics_list(const CommandContext& ctx, const Record& reply);
// "wrote {file} ({size} bytes)" of the object {file, size} the download made.
void print_diagnostics_saved(const CommandContext& ctx, const nlohmann::json& reply);

// "{output_id}={sent_events_total}" of one output of an agent component.
std::string output_counter_text(const Record& output);

std::vector<std::string> collect_output_counters(const Record& outputs);

}  // namespace cv::commands
