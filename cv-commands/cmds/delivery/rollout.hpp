// The `rollout`, `releases` and `pin` commands: their grammars, the records their matches are read
// into, and their handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

// ---- rollout ----

// The arguments of the six steering subcommands.
struct RolloutAct {
    std::string ro;
    std::optional<std::string> reason;
};

namespace rollout_cmd {
struct List {
    std::optional<std::string> state;
};
struct Show {
    std::string ro;
};
struct Start {
    AgentKind kind = AgentKind::Telegraf;
    std::optional<std::int64_t> to;
    std::optional<std::string> policy;
};
// A steering action: the action word of its request path ("pause", ..., "start-stage").
struct Steer {
    std::string action;
    RolloutAct act;
};
struct Wait {
    std::string ro;
};
}  // namespace rollout_cmd

using RolloutCommand = std::variant<rollout_cmd::List, rollout_cmd::Show, rollout_cmd::Start,
                                    rollout_cmd::Steer, rollout_cmd::Wait>;

// The commands of `rollout`.
inline constexpr CommandRow kRolloutCommands[] = {
    {"list", Effect::remote_read, "Rollouts"},
    {"show", Effect::remote_read, "Stages with agents and guardrail values"},
    {"start", Effect::remote_write, "Start a rollout (default: to the latest revision)"},
    {"pause", Effect::remote_write, "Pause a rollout"},
    {"resume", Effect::remote_write, "Resume a paused or halted rollout"},
    {"advance", Effect::remote_write, "Advance to the next stage"},
    {"abort", Effect::remote_write, "Abort a rollout"},
    {"approve", Effect::remote_write,
     "Approve the next stage of a rollout whose policy asks for an approval"},
    {"start-stage", Effect::remote_write,
     "Start the next stage now, outside its windows (--reason required)"},
    {"wait", Effect::remote_read, "Wait until the rollout completes (exit 0), halts or is aborted (exit 3)"},
};

void rollout_command_augment(CommandSpec& cmd);
RolloutCommand rollout_command_from_matches(const Matches& matches);

// "/api/v1/rollouts/{ro}" with the argument as one path segment.
std::string rollout_api_path(std::string_view ro);

int run_rollout(CommandContext& ctx, const Matches& matches);
int run_rollout(CommandContext& ctx, const RolloutCommand& command);
int run_releases(CommandContext& ctx, const Matches& matches);

// The progress line of `rollout wait` for one reply: "RO-{} {}: stage {} {} {}/{}" with a current
// stage, else "RO-{} {}".
std::string rollout_progress_line(const Record& rollout);

// ---- pin ----

namespace pin_cmd {
struct List {};
struct Create {
    std::int64_t revision = 0;
    std::optional<std::string> selector;
    std::vector<AgentKind> kind;  // command-line order, duplicates kept
    std::optional<std::string> agent;
    std::string reason;
    std::optional<std::string> from;
    std::optional<std::string> until;
};
struct Delete {
    std::string id;
};
}  // namespace pin_cmd

using PinCommand = std::variant<pin_cmd::List, pin_cmd::Create, pin_cmd::Delete>;

// The commands of `pin`.
inline constexpr CommandRow kPinCommands[] = {
    {"list", Effect::remote_read, "Pins, including scheduled ones"},
    {"create", Effect::remote_write, "Pin agents to a revision"},
    {"delete", Effect::remote_write, "Remove a pin; its agents follow the release again"},
};

void pin_command_augment(CommandSpec& cmd);
PinCommand pin_command_from_matches(const Matches& matches);

int run_pin(CommandContext& ctx, const Matches& matches);
int run_pin(CommandContext& ctx, const PinCommand& command);

// The names of the kinds, in order (repeats kept).
std::vector<std::string> agent_kind_names(std::span<const core::AgentKind> kinds);

}  // namespace cv::commands
