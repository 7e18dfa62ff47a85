// The root command grammar: the global options and the 51 top-level commands in their fixed
// order, each with its about text and its own arguments or subcommands. Each command group adds
// its grammar through an augment function of its own (in cmds/<group>/), named in the row of the
// table in root.cpp.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

// Adds a command's own arguments or subcommands to the command under construction.
using Augment = void (*)(CommandSpec&);

// A command group's handler: reads its own arguments from the matches, returns the exit status
// (0-255) or throws its failure.
using Handler = int (*)(CommandContext& ctx, const Matches& matches);

// One row of the table of top-level commands.
struct TopCommand {
    std::string_view name;
    std::string_view about;
    bool subcommand_required;              // a subcommand is required; the bare command answers with its help
    Augment augment;                       // adds the command's arguments and subcommands; null: none
    Handler handler;                       // runs the command and its subcommands
    std::optional<Effect> effect;          // the bare command's, when it runs by itself
    std::span<const CommandRow> commands;  // its runnable subcommands, in grammar order
    bool before_context = false;           // runs before any context is chosen: no transport is made for it
};

// The 51 top-level commands in registration order.
std::span<const TopCommand> top_level_commands() noexcept;

// The whole root grammar: program "corvalctl", its about text, the global options, then the 51
// top-level commands with their arguments and subcommands. Cheap to call; nothing is cached.
// Without `with_groups`, the top-level commands carry only their names and about texts.
CommandSpec build_cli_command(bool with_groups = true);
// The root grammar with only the top-level command `group` built whole; the other top-level
// commands carry only their names and about texts (all of them when `group` names none).
CommandSpec build_cli_command_for(std::string_view group);
// The top-level command `name` built whole, on its own; nothing when no top-level command has that
// name.
std::optional<CommandSpec> build_top_command(std::string_view name);

// The about text of the root.
inline constexpr std::string_view kRootAbout = "Command-line client of the Corvalith management API";

// Parses `args` (the process arguments without the program's own path) against the root grammar
// above. The program is always called "corvalctl" in usage and help texts; `version_text` is what
// `--version` shows after the name, e.g. "1.0.0-rc.11 (0123456789ab)". Arguments that are not valid
// UTF-8 are a usage error. A help text is wrapped to `width`. Never throws for any input.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::string& version_text,
                                HelpWidth width = {});

// `login`: the values of its options.
struct LoginArgs {
    std::string server;
    std::optional<std::string> name;
    std::optional<std::string> ca_cert;
};
LoginArgs login_args_from_matches(const Matches& matches);

// What the program's shell does itself, as it alone keeps the configuration of contexts: `login`
// and `context`, run through the same dispatch as every other command. Each throws its failure.
class ShellCommands {
  public:
    virtual ~ShellCommands() = default;
    virtual void login(CommandContext& ctx, const LoginArgs& args) = 0;
    virtual void context(CommandContext& ctx, const Matches& matches) = 0;
};

// The handlers of `login` and `context`: the shell's (`ctx.shell`); without a shell, a UsageError.
int run_login_command(CommandContext& ctx, const Matches& matches);
int run_context_command(CommandContext& ctx, const Matches& matches);

// The row of the top-level command `name`; null when there is none.
const TopCommand* find_top_command(std::string_view name) noexcept;

// `commands`: its two flags.
struct CommandsArgs {
    bool json = false;
    bool assistant = false;
};
CommandsArgs commands_args_from_matches(const Matches& matches);

// The grammars this file defines itself.
void login_args_augment(CommandSpec& cmd);
void context_command_augment(CommandSpec& cmd);
void commands_args_augment(CommandSpec& cmd);
void tenant_command_augment(CommandSpec& cmd);

}  // namespace cv::commands
