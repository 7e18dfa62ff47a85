// The declarative model of the command-line grammar. It is the single source from which both the
// CLI11 parser and the machine-readable catalog are generated.
//
// A command group describes its commands as `CommandSpec` values (usually in its own
// cmds/<group>/, hooked into the root table of cli/root.cpp); `parse_lazily` turns the
// model into a parser, parses one command line and maps every outcome onto the program's rules:
// help and version on standard output with status 0, every other outcome on standard error with
// status 2. Handlers read their values back from `Matches` by argument id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/base/enums.hpp"

namespace cv::commands {

// What an argument does with what it is given: store one value, set a flag, or collect values.
enum class ArgAction { set, set_true, append };

// How the values of an argument are checked at parse time. Integers are read by our own strict
// decimal reader (digits only, a "-" for the signed kinds, no base prefixes, no blanks) and must lie
// in the kind's range and the argument's own `range`; a path refuses the empty text; the text of any
// other kind is kept as typed.
enum class ValueKind { text, path, u8, u16, u32, u64, i32, i64 };

// An inclusive range of an integer argument, e.g. 1..=100.
struct IntRange {
    std::int64_t min = 0;
    std::int64_t max = 0;
};

// A set of arguments of one command that constrains how many of them are given. A group that
// allows several members and is not required constrains nothing and is not declared.
struct ArgGroup {
    std::string id;
    std::vector<std::string> members;  // argument ids of the same command
    bool multiple = false;             // several members may be given together
    bool required = false;             // at least one member must be given
};

struct ArgSpec {
    std::string id;          // identifier, e.g. "no_wait"; positional arguments are named by it
    std::string long_name;   // without "--"; empty for a positional argument
    char short_name = 0;     // 0 when none
    std::string value_name;  // e.g. "FILE"; empty: the id in upper case
    ArgAction action = ArgAction::set;
    bool positional = false;
    std::vector<std::string> values;  // accepted values, in order; empty = any
    std::optional<std::string> default_value;
    std::string help;
    // Required: must be given, unless an argument it conflicts with (directly or through a group that
    // allows one member) is given instead.
    bool required = false;
    bool global = false;
    bool hidden = false;
    std::string env;  // environment variable read when the option is absent (an empty one counts as unset)
    ValueKind kind = ValueKind::text;
    std::optional<IntRange> range;  // integer kinds: the accepted values, within the kind's own range
    // With `range`: every refusal of the value reads "invalid value '{}': expected a whole number from
    // {min} to {max}" (otherwise an out-of-range number names the range as "{v} is not in {min}..={max}").
    bool whole_number_range = false;
    char delimiter = 0;  // for `append`: one occurrence may hold several values split at this character
    bool multiple_values = false;      // one occurrence takes one or more values, up to the next option
    bool allow_hyphen_values = false;  // a value may begin with "-" ("--sort -created")
    // A value beginning with "-" (a negative number) is taken only after "--" or joined to its option
    // ("--to=-3"); elsewhere it is refused as an unexpected argument.
    bool hyphen_value_needs_separator = false;
    std::vector<std::string> conflicts;  // ids of arguments of the same command that may not be given with it
    std::vector<std::string> needs;      // ids of arguments of the same command that must be given with it
    // Required unless one of these arguments of the same command is given (not required in the catalog).
    std::vector<std::string> required_unless;
};

// A command. A command with subcommands requires one when `subcommand_required` is set; given
// alone it is answered with its help on standard error (status 2).
struct CommandSpec {
    std::string name;
    std::string about;
    bool subcommand_required = false;
    // Once an option (a global one included) is given after this command's name, a following word
    // is no longer taken as one of its subcommands: the command line is refused.
    bool args_conflict_with_subcommands = false;
    std::vector<ArgSpec> args;
    std::vector<ArgGroup> groups;
    std::vector<CommandSpec> subs;
};

// Builders for the common shapes of arguments (fields not named keep their defaults).
ArgSpec make_option(std::string id, std::string long_name, std::string value_name, std::string help = {});
ArgSpec make_flag(std::string id, std::string long_name, std::string help);
ArgSpec make_positional(std::string id, std::string value_name, std::string help, bool required);
// A required positional.
ArgSpec required_positional(std::string id, std::string value_name, std::string help = {});
// A command with its name, about text and arguments, no subcommand yet.
CommandSpec make_command(std::string name, std::string about, std::vector<ArgSpec> args = {});
// A command that requires one of its subcommands.
CommandSpec make_group(std::string name, std::string about, std::vector<CommandSpec> subs);
// `arg` taking a file system path.
ArgSpec path_arg(ArgSpec arg);
// An option taking a file system path.
ArgSpec path_option(std::string id, std::string long_name, std::string value_name, std::string help);
// `arg` taking a whole number of `kind`, within `range` when one is given.
ArgSpec integer_arg(ArgSpec arg, ValueKind kind, std::optional<IntRange> range = std::nullopt);
// An option taking a whole number of `kind`, within `range` when one is given.
ArgSpec int_option(std::string id, std::string long_name, std::string value_name, std::string help,
                   ValueKind kind, std::optional<IntRange> range = std::nullopt);
// `arg` that may be given many times, its values collected in order.
ArgSpec repeated(ArgSpec arg);
// `arg` accepting only `values`, listed in this order.
ArgSpec with_values(ArgSpec arg, std::vector<std::string> values);
// `arg` taking `value` when it is not given.
ArgSpec with_default(ArgSpec arg, std::string value);
// A required positional taking a file system path.
ArgSpec path_positional(std::string id, std::string value_name, std::string help = {});

// The name of the subcommand the parser adds to every command that has subcommands.
inline constexpr std::string_view kHelpCommand = "help";

// The values parsed for one command line: the command path and every argument given (or
// defaulted, or taken from its environment variable), by id. A flag given holds {"true"}; an
// absent flag is not recorded.
struct Matches {
    std::vector<std::string> path;
    std::map<std::string, std::vector<std::string>, std::less<>> values;

    bool has(std::string_view id) const { return values.find(id) != values.end(); }
    bool flag(std::string_view id) const { return has(id); }
    std::optional<std::string> get(std::string_view id) const {
        auto it = values.find(id);
        if (it == values.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    }
    std::vector<std::string> get_all(std::string_view id) const {
        auto it = values.find(id);
        return it == values.end() ? std::vector<std::string>{} : it->second;
    }
    // The command path joined by single blanks, e.g. "agent diagnostics request".
    std::string path_text() const;
};

// The global options, wherever they stood on the line.
struct Global {
    OutputFormat output = OutputFormat::table;
    bool no_wait = false;
    std::optional<std::string> context;
};

// The global options in registration order: output (-o/--output), no_wait, context.
std::vector<ArgSpec> global_options();
// The typed global options of a parse.
Global global_from_matches(const Matches& matches);

// A parsed command line. `matches.path` names the command, e.g. {"rollout", "list"}; `matches`
// holds the global options too (ids "output", "no_wait", "context"), `global` has them typed.
struct Cli {
    Matches matches;
    Global global;
};

// The outcome of parsing: either a command line to run (`cli` set, status 0, no text), or a text
// to print and the status to end with: help and version go to standard output with status 0,
// every other outcome (usage errors, and the help shown for a missing command) to standard error
// with status 2.
struct ParseOutcome {
    std::optional<Cli> cli;
    int status = 0;
    std::string text;
    bool to_stdout = false;
};

// The columns a help text may fill where it is going (standard output for help asked for, standard
// error for the help a bare command answers with); 0 where that is no terminal: the lines are kept
// as they are.
struct HelpWidth {
    std::size_t out = 0;
    std::size_t err = 0;
};

// The three ways of building a root grammar that `parse_lazily` chooses from: the top-level commands
// with only their names and about texts, with the top-level command `group` built whole, and whole;
// and the parts of it a line of command names alone needs: the root's own arguments and one
// top-level command built whole (nothing when none has that name).
struct GrammarBuilders {
    CommandSpec (*names_only)();
    CommandSpec (*with_group)(std::string_view group);
    CommandSpec (*whole)();
    std::vector<ArgSpec> (*root_args)();
    std::optional<CommandSpec> (*top_level)(std::string_view name);
};

// Parses `args` (the process arguments without the program's own path) against the root grammar
// that `builders` make, building no more of it than the line needs. The program is always called
// "corvalctl" in usage and help texts; `version_text` is what `--version` shows after the name, e.g.
// "1.0.0-rc.11 (0123456789ab)". Arguments that are not valid UTF-8 are a usage error. A help text is
// wrapped to `width`. Never throws for any input.
//
// "--" ends the options: every word after it is a value for the positional arguments of the command
// reached before it, never an option, a subcommand or a help request; a command that takes no more
// values refuses it as an unexpected argument.
ParseOutcome parse_lazily(const GrammarBuilders& builders, const std::vector<std::string>& args,
                          const std::string& version_text, HelpWidth width = {});

// Same, against a given grammar (tests, and the catalog's usage texts).
ParseOutcome parse_with_grammar(const CommandSpec& root, const std::vector<std::string>& args,
                                const std::string& version_text, HelpWidth width = {});

// The usage synopsis of a command as the parser renders it, without its "Usage: " heading, e.g.
// "corvalctl context use [OPTIONS] NAME" for the path "context use". Made from the model alone
// (the catalog needs it for every command, and building the whole parser costs more).
std::string usage_text(std::string_view path, const CommandSpec& command);

// The same synopses as the built parser renders them, keyed by command path (the reference the
// model's rendering is tested against).
std::map<std::string, std::string, std::less<>> usage_texts(const CommandSpec& root);

}  // namespace cv::commands
