// The help text of a command, made from the grammar model, and the names by which help texts and
// usage errors show an argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

inline constexpr std::string_view kHelpFlagText = "Print help";
inline constexpr std::string_view kVersionFlagText = "Print version";
inline constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// The id in upper case ("sync_reason" gives "SYNC_REASON").
std::string upper_id(std::string_view id);
// The name an argument's value is shown by: its value name, or else its id in upper case.
std::string value_name_of(const ArgSpec& arg);
// Positionals are shown by their value name; the id stands in when an earlier one has that name.
std::string positional_name(const std::vector<ArgSpec>& args, std::size_t index);
// The short name of an argument: "--long", "-s", or a positional's value name.
std::string display_name(const ArgSpec& arg);
// The name of an argument in a usage error: "--kind <KIND>", "--no-wait", "<RO>", "<PATHS>...".
// `index` is the argument's place in `args` (a positional's shown name depends on the others).
std::string usage_name(const std::vector<ArgSpec>& args, std::size_t index);

// The ids of the arguments that exclude `arg`: its own conflicts, those that name it among theirs,
// and its mates in groups that allow one member.
std::vector<std::string> excluding(const CommandSpec& command, const ArgSpec& arg);
// Whether the parser enforces the argument's requirement on its own: required, with no argument
// that can stand in for it.
bool plainly_required(const CommandSpec& command, const ArgSpec& arg);
// "[possible values: a, b, c]": the accepted values as help texts and usage errors list them.
std::string possible_values(const std::vector<std::string>& values);
// The help text of an argument: its own, then its possible values.
std::string help_with_values(const ArgSpec& arg);

// The help text of the last command of `chain` (the root first), shown as "corvalctl {path}":
// about text, usage, then its positionals, its own options, the global options of every command
// of the chain in a section of their own, and its subcommands. No line ends in a blank. With a
// `width`, descriptions are wrapped at blanks to end within that many columns where their words allow,
// each further line starting under the description column; 0 keeps every description on its lines.
std::string command_help(const std::vector<const CommandSpec*>& chain, std::string_view path,
                         std::size_t width = 0);

}  // namespace cv::commands
