// `monitor`: list, show and run monitors. Its grammar, the command record and the handler.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

namespace monitor_cmd {
struct List {
    std::optional<std::string> status;
    std::optional<std::string> test;
};
struct Show {
    std::string name;
};
struct Run {
    std::string name;
    std::optional<std::string> runner;
};
}  // namespace monitor_cmd

using MonitorCommand = std::variant<monitor_cmd::List, monitor_cmd::Show, monitor_cmd::Run>;

// The commands of `monitor`.
inline constexpr CommandRow kMonitorCommands[] = {
    {"list", Effect::remote_read, "Monitors with runners and latest results"},
    {"show", Effect::remote_read, "A monitor with its latest result per runner"},
    {"run", Effect::remote_run, "Run a monitor now on its runners, or one"},
};

void monitor_command_augment(CommandSpec& cmd);
MonitorCommand monitor_command_from_matches(const Matches& matches);

// 0, or 3 for a `monitor run` whose reply does not show every runner passed.
int run_monitor(CommandContext& ctx, MonitorCommand command);
int run_monitor(CommandContext& ctx, const Matches& matches);

// 3 unless `items` is an array whose every `result` is exactly "passed" (an empty array gives 0).
int monitor_run_exit_code(const Record& reply);

}  // namespace cv::commands
