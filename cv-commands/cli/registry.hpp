// The command registry: the effect class of every runnable command, and the catalog of the
// commands with their arguments that the `commands` command prints (a table for people, JSON for
// the browser assistant). The catalog is generated from the same grammar model the parser is
// built from, so it cannot drift from what the parser accepts.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/base/terminal.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

struct EffectRow {
    std::string path;  // the command's names from the top level down, joined by one blank
    Effect effect;
};

// One row per runnable command of the grammar (183), in grammar order.
std::vector<EffectRow> effects();

// The class of a runnable path; nullopt when the table has no such path.
std::optional<Effect> find_effect(std::string_view path) noexcept;
// Whether the assistant's shell offers the command: not remote-write, and none of `login`,
// `commands`, `context use`, `context list`.
bool offered_to_assistant(std::string_view path, Effect effect) noexcept;

// One argument of a command in the catalog.
struct ArgEntry {
    std::string name;
    std::optional<std::string> long_name;
    std::optional<char> short_name;
    bool positional = false;
    bool required = false;
    bool takes_value = false;
    bool multiple = false;
    std::vector<std::string> values;
    std::optional<std::string> default_value;
    std::string help;
};

// The catalog entry of one argument definition; nothing for a hidden argument.
std::optional<ArgEntry> catalog_arg_entry(const ArgSpec& arg);

// The "args" of a command's catalog entry: its arguments that are not global (the global options
// are copied into every command, but listed once, in "global_args"), in declaration order.
std::vector<ArgEntry> catalog_command_args(std::span<const ArgSpec> args);
// The catalog's "global_args": the root's global arguments, in declaration order.
std::vector<ArgEntry> catalog_global_args(std::span<const ArgSpec> args);

// One runnable command of the catalog.
struct CommandEntry {
    std::string name;  // the path, as in the effect table
    Effect effect = Effect::local_read;
    std::string about;
    std::string usage;           // e.g. "corvalctl rollout list [OPTIONS]"
    std::vector<ArgEntry> args;  // own arguments in grammar order; no global options
    bool assistant = false;
};

// A runnable command of a grammar: its path and its definition.
struct RunnableCommand {
    std::string path;
    const CommandSpec* command;
};

// The runnable commands below `parent` in grammar order, a command before its subcommands: those
// without subcommands, and those whose subcommands are optional. Generated `help` commands are
// skipped.
void collect_runnable_commands(std::string_view prefix, const CommandSpec& parent,
                               std::vector<RunnableCommand>& out);

// Every runnable command of `root` (the root grammar: 183) in walk order, or only those offered to
// the assistant (107). Throws cv::Error "command {} has no effect in EFFECTS" when the grammar has a
// runnable command the effect table lacks (a fault of the program, never of the input).
std::vector<CommandEntry> catalog_entries(const CommandSpec& root, bool assistant_only = false);

// The catalog as JSON: {"program", "version", "global_args", "commands"}; "program" is "cv" in
// the assistant's catalog.
nlohmann::json command_catalog(bool assistant_only);
nlohmann::json arg_entry_json(const ArgEntry& entry);
nlohmann::json command_entry_json(const CommandEntry& entry);

// The table `commands` prints (COMMAND, EFFECT, PURPOSE), or only the assistant's commands, laid out
// from the command tables alone (no grammar is built) in `form`.
std::string render_command_listing(bool assistant_only, CellForm form);
// The same in bytes form (into a pipe or a file), laid out at compile time.
std::string_view command_listing(bool assistant_only) noexcept;

// The `commands` command: the catalog as JSON with --json (whatever --output says), else the table
// with the headers COMMAND, EFFECT, PURPOSE; --assistant keeps the assistant's commands only.
// Returns 0; write failures are thrown.
int run_commands(CommandContext& ctx, const Matches& matches);

}  // namespace cv::commands
