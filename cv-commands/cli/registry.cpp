// The command registry: effect classes of the runnable commands and the catalog printed by
// `commands`.
#include "cv-commands/cli/registry.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "cv-commands/base/version.hpp"
#include "cv-commands/cli/command_table.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

namespace {

constexpr std::string_view kListingHeaders[] = {"COMMAND", "EFFECT", "PURPOSE"};

// Whether a command is listed: every command, or with `assistant_only` those the assistant's shell
// offers (no remote write, none of `login`, `commands`, `context use` and `context list`).
constexpr bool offered(std::string_view top, std::string_view below, Effect effect, bool assistant_only) {
    if (!assistant_only) return true;
    if (effect == Effect::remote_write) return false;
    if (top == "login" || top == "commands") return !below.empty();
    return !(top == "context" && (below == "use" || below == "list"));
}

// Calls fn(path, effect, about) for every runnable command, in grammar order, from the table of
// top-level commands and their groups' rows; `path` holds the whole path only during the call.
template <typename Fn>
void each_runnable(Fn&& fn) {
    std::string path;
    for (const TopCommand& top : top_level_commands()) {
        path.assign(top.name);
        if (top.effect) fn(std::string_view(path), *top.effect, top.about);
        for (const CommandRow& row : top.commands) {
            path.assign(top.name).append(" ").append(row.path);
            fn(std::string_view(path), row.effect, row.about);
        }
    }
}

}  // namespace

std::vector<EffectRow> effects() {
    std::vector<EffectRow> out;
    each_runnable([&](std::string_view path, Effect effect, std::string_view) {
        out.push_back({std::string(path), effect});
    });
    return out;
}

std::optional<Effect> find_effect(std::string_view path) noexcept {
    const auto blank = path.find(' ');
    const std::string_view name = path.substr(0, blank);
    const std::string_view below =
        blank == std::string_view::npos ? std::string_view() : path.substr(blank + 1);
    for (const TopCommand& top : top_level_commands()) {
        if (top.name != name) continue;
        if (below.empty()) return top.effect;
        for (const CommandRow& row : top.commands) {
            if (row.path == below) return row.effect;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool offered_to_assistant(std::string_view path, Effect effect) noexcept {
    const auto blank = path.find(' ');
    return offered(path.substr(0, blank),
                   blank == std::string_view::npos ? std::string_view() : path.substr(blank + 1), effect,
                   true);
}
std::optional<ArgEntry> catalog_arg_entry(const ArgSpec& arg) {
    if (arg.hidden) return std::nullopt;
    ArgEntry e;
    e.name = arg.id;
    if (!arg.long_name.empty()) e.long_name = arg.long_name;
    if (arg.short_name) e.short_name = arg.short_name;
    e.positional = arg.long_name.empty() && arg.short_name == 0;
    // An argument that another one can make unnecessary is not required; members of a group of which
    // exactly one is given are each marked required.
    e.required = arg.required && arg.required_unless.empty();
    e.takes_value = arg.action != ArgAction::set_true;
    e.multiple = arg.action == ArgAction::append || arg.multiple_values;
    if (e.takes_value) e.values = arg.values;
    if (arg.default_value) {
        e.default_value = *arg.default_value;
    } else if (arg.action == ArgAction::set_true) {
        e.default_value = "false";  // a flag not given is false
    }
    e.help = arg.help;
    return e;
}

namespace {

// The catalog entries of the arguments whose global flag equals `global`, in declaration order;
// hidden arguments are left out.
std::vector<ArgEntry> catalog_args(std::span<const ArgSpec> args, bool global) {
    std::vector<ArgEntry> out;
    for (const auto& arg : args) {
        if (arg.global != global) continue;
        if (auto entry = catalog_arg_entry(arg)) out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace

std::vector<ArgEntry> catalog_command_args(std::span<const ArgSpec> args) {
    return catalog_args(args, false);
}

std::vector<ArgEntry> catalog_global_args(std::span<const ArgSpec> args) {
    return catalog_args(args, true);
}

void collect_runnable_commands(std::string_view prefix, const CommandSpec& parent,
                               std::vector<RunnableCommand>& out) {
    for (const auto& sub : parent.subs) {
        if (sub.name == kHelpCommand) continue;
        std::string path = prefix.empty() ? sub.name : std::string(prefix) + " " + sub.name;
        bool real_subs = false;
        for (const auto& s : sub.subs) real_subs = real_subs || s.name != kHelpCommand;
        if (!real_subs || !sub.subcommand_required) out.push_back({path, &sub});
        collect_runnable_commands(path, sub, out);
    }
}

std::vector<CommandEntry> catalog_entries(const CommandSpec& root, bool assistant_only) {
    std::vector<RunnableCommand> runnable;
    collect_runnable_commands("", root, runnable);
    std::vector<CommandEntry> out;
    out.reserve(runnable.size());
    for (const auto& [path, cmd] : runnable) {
        const auto effect = find_effect(path);
        if (!effect) throw Error("command " + path + " has no effect in EFFECTS");
        const bool assistant = offered_to_assistant(path, *effect);
        if (assistant_only && !assistant) continue;
        CommandEntry e;
        e.name = path;
        e.effect = *effect;
        e.about = cmd->about;
        e.usage = usage_text(path, *cmd);
        e.args = catalog_command_args(cmd->args);
        e.assistant = assistant;
        out.push_back(std::move(e));
    }
    return out;
}

nlohmann::json arg_entry_json(const ArgEntry& entry) {
    nlohmann::json j = nlohmann::json::object();
    j["name"] = entry.name;
    if (entry.long_name) j["long"] = *entry.long_name;
    if (entry.short_name) j["short"] = std::string(1, *entry.short_name);
    j["positional"] = entry.positional;
    j["required"] = entry.required;
    j["takes_value"] = entry.takes_value;
    j["multiple"] = entry.multiple;
    if (!entry.values.empty()) j["values"] = entry.values;
    if (entry.default_value) j["default"] = *entry.default_value;
    j["help"] = entry.help;
    return j;
}

nlohmann::json command_entry_json(const CommandEntry& entry) {
    nlohmann::json args = nlohmann::json::array();
    for (const auto& a : entry.args) args.push_back(arg_entry_json(a));
    return {{"name", entry.name},      {"effect", effect_name(entry.effect)},
            {"about", entry.about},    {"usage", entry.usage},
            {"args", std::move(args)}, {"assistant", entry.assistant}};
}

nlohmann::json command_catalog(bool assistant_only) {
    const CommandSpec root = build_cli_command();
    nlohmann::json commands = nlohmann::json::array();
    for (const auto& e : catalog_entries(root, assistant_only)) commands.push_back(command_entry_json(e));
    nlohmann::json globals = nlohmann::json::array();
    for (const auto& entry : catalog_global_args(root.args)) globals.push_back(arg_entry_json(entry));
    nlohmann::json catalog = nlohmann::json::object();
    catalog["program"] = assistant_only ? "cv" : std::string(kProgramName);
    catalog["version"] = std::string(kVersion);
    catalog["global_args"] = std::move(globals);
    catalog["commands"] = std::move(commands);
    return catalog;
}

std::string render_command_listing(bool assistant_only, CellForm form) {
    // Every path is made in one buffer that never moves, so the cells can point into it.
    std::size_t path_bytes = 0;
    std::size_t rows = 0;
    each_runnable([&](std::string_view path, Effect, std::string_view) {
        path_bytes += path.size();
        ++rows;
    });
    std::string paths;
    paths.reserve(path_bytes);
    std::vector<std::string_view> cells;
    cells.reserve(3 * rows);
    each_runnable([&](std::string_view path, Effect effect, std::string_view about) {
        if (assistant_only && !offered_to_assistant(path, effect)) return;
        const std::size_t at = paths.size();
        paths.append(path);
        cells.push_back(std::string_view(paths).substr(at));
        cells.push_back(effect_name(effect));
        cells.push_back(about);
    });
    return render_table(kListingHeaders, cells, 3, form);
}

namespace {

// The listing as `render_command_listing` lays it out in bytes form (into a pipe or a file), made
// at compile time from the same tables, so that `commands` prints it without laying it out: each
// column as wide as its widest cell's characters plus two, the last one unpadded. Writes it to
// `put` (called with each piece) and returns its size.
template <typename Put>
constexpr std::size_t lay_out_listing(bool assistant_only, Put&& put) {
    const auto characters = [](std::string_view text) {
        std::size_t n = 0;
        for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        return n;
    };
    const auto each_listed = [&](auto&& fn) {
        for (const TopCommand& top : kTopCommands) {
            if (top.effect && offered(top.name, {}, *top.effect, assistant_only))
                fn(top.name, std::string_view(), *top.effect, top.about);
            for (const CommandRow& row : top.commands) {
                if (offered(top.name, row.path, row.effect, assistant_only))
                    fn(top.name, row.path, row.effect, row.about);
            }
        }
    };
    std::size_t path_width = characters(kListingHeaders[0]);
    std::size_t effect_width = characters(kListingHeaders[1]);
    each_listed([&](std::string_view top, std::string_view below, Effect effect, std::string_view about) {
        const std::size_t path = characters(top) + (below.empty() ? 0 : 1 + characters(below));
        path_width = std::max(path_width, path);
        effect_width = std::max(effect_width, characters(effect_name(effect)));
        // Lines are not trimmed here: a last cell may not end in white space.
        if (about.empty() || about.back() == ' ') throw "an about text ends in white space";
    });
    std::size_t size = 0;
    const auto piece = [&](std::string_view text) {
        put(text);
        size += text.size();
    };
    const auto blanks = [&](std::size_t n) {
        for (; n > 0; --n) piece(" ");
    };
    const auto line = [&](std::string_view top, std::string_view below, std::string_view effect,
                          std::string_view about) {
        piece(top);
        if (!below.empty()) {
            piece(" ");
            piece(below);
        }
        blanks(path_width + 2 - characters(top) - (below.empty() ? 0 : 1 + characters(below)));
        piece(effect);
        blanks(effect_width + 2 - characters(effect));
        piece(about);
        piece("\n");
    };
    line(kListingHeaders[0], {}, kListingHeaders[1], kListingHeaders[2]);
    each_listed([&](std::string_view top, std::string_view below, Effect effect, std::string_view about) {
        line(top, below, effect_name(effect), about);
    });
    return size;
}

template <bool AssistantOnly>
constexpr auto kListing = [] {
    std::array<char, lay_out_listing(AssistantOnly, [](std::string_view) {})> text{};
    std::size_t at = 0;
    lay_out_listing(AssistantOnly, [&](std::string_view piece) {
        for (const char c : piece) text[at++] = c;
    });
    return text;
}();

}  // namespace

std::string_view command_listing(bool assistant_only) noexcept {
    if (assistant_only) return std::string_view(kListing<true>.data(), kListing<true>.size());
    return std::string_view(kListing<false>.data(), kListing<false>.size());
}

int run_commands(CommandContext& ctx, const Matches& matches) {
    const CommandsArgs args = commands_args_from_matches(matches);
    if (args.json) {
        print_json_response(ctx, command_catalog(args.assistant));
        return 0;
    }
    const CellForm form = cell_form(ctx);
    if (form == CellForm::bytes) {
        write_output(ctx, command_listing(args.assistant));
    } else {
        // A terminal may show a character in more columns, or escaped.
        write_output(ctx, render_command_listing(args.assistant, form));
    }
    return 0;
}

}  // namespace cv::commands
