// `runner`: list, show, drain and resume the corvalith-agent instances that run tests. Its grammar,
// the command record, the handler and the lookup of a host's runner.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

namespace runner_cmd {
struct List {
    std::optional<std::string> selector;
    std::optional<std::string> group;
};
struct Show {
    std::string host;
};
struct Drain {
    std::string host;
    std::optional<std::string> reason;
};
struct Resume {
    std::string host;
};
}  // namespace runner_cmd

using RunnerCommand = std::variant<runner_cmd::List, runner_cmd::Show, runner_cmd::Drain, runner_cmd::Resume>;

// The commands of `runner`.
inline constexpr CommandRow kRunnerCommands[] = {
    {"list", Effect::remote_read,
     "Corvalith Agent instances with their engines, load, desktop, trust and drain"},
    {"show", Effect::remote_read, "One runner: its engines, slots, desktop, trust and drain"},
    {"drain", Effect::remote_write,
     "Take no new suite cases, exploration sessions or trial runs; what it holds finishes, monitors go on"},
    {"resume", Effect::remote_write, "Take suite cases, sessions and trial runs again"},
};

void runner_command_augment(CommandSpec& cmd);
RunnerCommand runner_command_from_matches(const Matches& matches);

int run_runner(CommandContext& ctx, RunnerCommand command);
int run_runner(CommandContext& ctx, const Matches& matches);

// The agent record of the host's one corvalith-agent agent ("/api/v1/agents/{id}", the id as one
// path segment). An agent without a non-empty string id fails before any request about it.
RecordDoc find_runner(const CommandContext& ctx, std::string_view host);

// "/api/v1/agents/{id}" of an agent record, checked the same way.
std::string runner_agent_path(const Record& agent, std::string_view host);

}  // namespace cv::commands
