// `usage`: the software-usage collection of the product's own agents.
#pragma once

#include <string>
#include <variant>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

namespace usage_cmd {
struct List {};
struct Show {
    std::string host;  // a host name or an agent id, as typed
};
}  // namespace usage_cmd

using UsageCommand = std::variant<usage_cmd::List, usage_cmd::Show>;

// The commands of `usage`.
inline constexpr CommandRow kUsageCommands[] = {
    {"list", Effect::remote_read, "Hosts that collect software usage, with their last collection"},
    {"show", Effect::remote_read, "What a host is configured to collect, and how collection is going"},
};

void usage_command_augment(CommandSpec& cmd);
UsageCommand usage_command_from_matches(const Matches& matches);

// Returns 0, or 3 for `usage list` when a listed host reports a collection error.
int run_usage(CommandContext& ctx, const Matches& matches);
int run_usage(CommandContext& ctx, UsageCommand command);

}  // namespace cv::commands
