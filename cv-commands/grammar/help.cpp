// Help texts from the grammar model. The layout: the about text, the usage line, then sections of
// entries whose descriptions start in one column ("Positionals:", "Options:", "Global options:",
// "Subcommands:").
#include "cv-commands/grammar/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace cv::commands {

std::string upper_id(std::string_view id) {
    std::string out(id);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string value_name_of(const ArgSpec& arg) {
    return arg.value_name.empty() ? upper_id(arg.id) : arg.value_name;
}

std::string positional_name(const std::vector<ArgSpec>& args, std::size_t index) {
    std::string name = value_name_of(args[index]);
    for (std::size_t i = 0; i < index; ++i) {
        if (args[i].positional && value_name_of(args[i]) == name) return upper_id(args[index].id);
    }
    return name;
}

std::string display_name(const ArgSpec& arg) {
    if (!arg.long_name.empty()) return "--" + arg.long_name;
    if (arg.short_name) return std::string("-") + arg.short_name;
    return value_name_of(arg);
}

std::string usage_name(const std::vector<ArgSpec>& args, std::size_t index) {
    const ArgSpec& arg = args[index];
    if (arg.positional) {
        return "<" + positional_name(args, index) + ">" + (arg.action == ArgAction::append ? "..." : "");
    }
    if (arg.action == ArgAction::set_true) return display_name(arg);
    return display_name(arg) + " <" + value_name_of(arg) + ">";
}

std::vector<std::string> excluding(const CommandSpec& command, const ArgSpec& arg) {
    std::vector<std::string> out;
    auto add = [&](const std::string& id) {
        if (id != arg.id && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    for (const auto& id : arg.conflicts) add(id);
    for (const auto& other : command.args) {
        if (std::find(other.conflicts.begin(), other.conflicts.end(), arg.id) != other.conflicts.end()) {
            add(other.id);
        }
    }
    for (const auto& group : command.groups) {
        if (group.multiple) continue;
        if (std::find(group.members.begin(), group.members.end(), arg.id) == group.members.end()) continue;
        for (const auto& id : group.members) add(id);
    }
    return out;
}

bool plainly_required(const CommandSpec& command, const ArgSpec& arg) {
    return arg.required && arg.required_unless.empty() && excluding(command, arg).empty();
}

std::string possible_values(const std::vector<std::string>& values) {
    return fmt::format("[possible values: {}]", fmt::join(values, ", "));
}

std::string help_with_values(const ArgSpec& arg) {
    if (arg.values.empty()) return arg.help;
    std::string out = arg.help;
    if (!out.empty()) out += ' ';
    return out + possible_values(arg.values);
}

namespace {

// Where descriptions start; a longer name puts its description on the next line.
constexpr std::size_t kDescriptionColumn = 30;
// The narrowest a wrapped description gets: on a terminal narrower than that its lines run past the
// edge rather than hold a word or two each.
constexpr std::size_t kNarrowestDescription = 20;

// `line` cut at blanks into pieces of at most `fit` characters (help texts are ASCII); a word longer
// than that is a piece of its own. Blanks at a cut are dropped; those that indent the line are kept.
std::vector<std::string_view> wrapped(std::string_view line, std::size_t fit) {
    std::vector<std::string_view> pieces;
    std::size_t lead = line.find_first_not_of(' ');
    if (lead == std::string_view::npos) lead = line.size();
    while (line.size() > fit) {
        std::size_t cut = line.rfind(' ', fit);
        if (cut == std::string_view::npos || cut < lead) cut = line.find(' ', lead);
        if (cut == std::string_view::npos) break;
        const std::size_t end = line.find_last_not_of(' ', cut);
        const std::size_t next = line.find_first_not_of(' ', cut);
        pieces.push_back(line.substr(0, end == std::string_view::npos || end < lead ? lead : end + 1));
        if (next == std::string_view::npos) return pieces;
        line.remove_prefix(next);
        lead = 0;
    }
    pieces.push_back(line);
    return pieces;
}

// `text` on lines of its own, wrapped to `width` (0: not wrapped), further lines indented by `indent`.
void add_wrapped(std::string& out, std::string_view text, std::size_t indent, std::size_t width) {
    const std::size_t fit =
        width == 0 ? std::string_view::npos : std::max(width, indent + kNarrowestDescription) - indent;
    bool first = true;
    for (const std::string_view piece : wrapped(text, fit)) {
        if (!first) out.append(indent, ' ');
        out += piece;
        out += '\n';
        first = false;
    }
}

// One entry: the name, then the description from the description column, each of its lines wrapped
// to `width` (0: not wrapped).
void add_entry(std::string& out, std::string_view name, std::string_view description, std::size_t width) {
    std::string line = "  ";
    line += name;
    if (description.empty()) {
        out += line;
        out += '\n';
        return;
    }
    if (line.size() >= kDescriptionColumn) {
        out += line;
        out += '\n';
        line.clear();
    }
    line.resize(kDescriptionColumn, ' ');
    out += line;
    const std::size_t fit =
        width == 0 ? std::string_view::npos
                   : std::max(width, kDescriptionColumn + kNarrowestDescription) - kDescriptionColumn;
    // Further lines of a description start in the same column.
    bool first = true;
    for (std::size_t at = 0;;) {
        const std::size_t end = description.find('\n', at);
        const std::string_view text = description.substr(at, end - at);
        for (const std::string_view piece :
             text.empty() ? std::vector<std::string_view>{} : wrapped(text, fit)) {
            if (!first) out.append(kDescriptionColumn, ' ');
            out += piece;
            out += '\n';
            first = false;
        }
        if (text.empty()) {
            out += '\n';
            first = false;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
}

// The names of the arguments of `command` among `ids`, in grammar order: " --a --b".
std::string names_among(const CommandSpec& command, const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& other : command.args) {
        if (std::find(ids.begin(), ids.end(), other.id) != ids.end()) out += " " + display_name(other);
    }
    return out;
}

// The entry name of an argument: its names, what it takes, and how it relates to the others.
std::string entry_name(const CommandSpec& command, std::size_t index) {
    const ArgSpec& arg = command.args[index];
    std::string out;
    if (arg.positional) {
        out = positional_name(command.args, index);
        if (arg.action == ArgAction::append) out += "...";
    } else {
        if (arg.short_name) out = std::string("-") + arg.short_name;
        if (!arg.long_name.empty()) out += (out.empty() ? "--" : ",--") + arg.long_name;
        if (arg.action != ArgAction::set_true) {
            out += " " + value_name_of(arg);
            if (arg.default_value && !arg.default_value->empty()) out += "=" + *arg.default_value;
        }
    }
    if (plainly_required(command, arg)) out += " REQUIRED";
    if (!arg.env.empty()) out += " (Env:" + arg.env + ")";
    std::vector<std::string> excluded;
    for (const auto& other : command.args) {
        const bool named =
            std::find(arg.conflicts.begin(), arg.conflicts.end(), other.id) != arg.conflicts.end();
        const bool names =
            std::find(other.conflicts.begin(), other.conflicts.end(), arg.id) != other.conflicts.end();
        if (&other != &arg && (named || names)) excluded.push_back(other.id);
    }
    if (!arg.needs.empty()) out += " Needs:" + names_among(command, arg.needs);
    if (!excluded.empty()) out += " Excludes:" + names_among(command, excluded);
    return out;
}

}  // namespace

std::string command_help(const std::vector<const CommandSpec*>& chain, std::string_view path,
                         std::size_t width) {
    const CommandSpec& command = *chain.back();
    std::string out;
    if (!command.about.empty()) add_wrapped(out, command.about, 0, width);
    add_wrapped(out, "Usage: " + usage_text(path, command), std::string_view("Usage: ").size(), width);

    std::string positionals;
    std::string options;
    add_entry(options, "-h,--help", kHelpFlagText, width);
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const ArgSpec& arg = command.args[i];
        if (arg.hidden || arg.global) continue;
        add_entry(arg.positional ? positionals : options, entry_name(command, i), help_with_values(arg),
                  width);
    }
    if (chain.size() == 1) add_entry(options, "--version", kVersionFlagText, width);
    std::string globals;
    for (const CommandSpec* at : chain) {
        for (std::size_t i = 0; i < at->args.size(); ++i) {
            const ArgSpec& arg = at->args[i];
            if (arg.global && !arg.hidden)
                add_entry(globals, entry_name(*at, i), help_with_values(arg), width);
        }
    }
    if (!positionals.empty()) out += "\nPositionals:\n" + positionals;
    out += "\nOptions:\n" + options;
    if (!globals.empty()) out += "\nGlobal options:\n" + globals;
    if (!command.subs.empty()) {
        out += "\nSubcommands:\n";
        for (const auto& sub : command.subs) add_entry(out, sub.name, sub.about, width);
        add_entry(out, kHelpCommand, kHelpCommandAbout, width);
    }
    return out + "\n";
}

}  // namespace cv::commands
