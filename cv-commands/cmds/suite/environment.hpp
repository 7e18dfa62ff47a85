// `environment`: list and show environments. Its grammar, the command record and the handler.
#pragma once

#include <string>
#include <variant>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

namespace environment_cmd {
struct List {};
struct Show {
    std::string name;
};
}  // namespace environment_cmd

using EnvironmentCommand = std::variant<environment_cmd::List, environment_cmd::Show>;

// The commands of `environment`.
inline constexpr CommandRow kEnvironmentCommands[] = {
    {"list", Effect::remote_read,
     "Environments of the head revision with the Suites and Monitors that name them"},
    {"show", Effect::remote_read,
     "An environment with its values (secrets as the Secrets they name), matching runners and the tests that "
     "use it"},
};

void environment_command_augment(CommandSpec& cmd);
EnvironmentCommand environment_command_from_matches(const Matches& matches);

int run_environment(CommandContext& ctx, EnvironmentCommand command);
int run_environment(CommandContext& ctx, const Matches& matches);

}  // namespace cv::commands
