// The command registry: effect classes of the runnable commands and the catalog printed by
// `commands`.
#include "cv-commands/cli/registry.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "cv-commands/base/version.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

namespace {

constexpr EffectRow kEffects[] = {
    // local-read (7)
    {"context list", Effect::local_read},
    {"commands", Effect::local_read},
    {"status", Effect::local_read},
    {"diff", Effect::local_read},
    {"telegraf-parse", Effect::local_read},
    {"vector-vrl", Effect::local_read},
    {"mib", Effect::local_read},
    // local-stage (11)
    {"context use", Effect::local_stage},
    {"restore", Effect::local_stage},
    {"rebase", Effect::local_stage},
    {"test import-chrome", Effect::local_stage},
    {"import telegraf", Effect::local_stage},
    {"import vector", Effect::local_stage},
    {"import logstash", Effect::local_stage},
    {"import alloy", Effect::local_stage},
    {"import hiera", Effect::local_stage},
    {"import filebeat", Effect::local_stage},
    {"import winlogbeat", Effect::local_stage},
    // remote-read (81)
    {"login", Effect::remote_read},
    {"spec pull", Effect::remote_read},
    {"log", Effect::remote_read},
    {"validate", Effect::remote_read},
    {"render", Effect::remote_read},
    {"explain", Effect::remote_read},
    {"impact", Effect::remote_read},
    {"changeset list", Effect::remote_read},
    {"changeset show", Effect::remote_read},
    {"hosts", Effect::remote_read},
    {"host show", Effect::remote_read},
    {"agents", Effect::remote_read},
    {"agents summary", Effect::remote_read},
    {"agents pipelines", Effect::remote_read},
    {"agent show", Effect::remote_read},
    {"agent config", Effect::remote_read},
    {"agent pipeline", Effect::remote_read},
    {"agent live", Effect::remote_read},
    {"agent logs", Effect::remote_read},
    {"agent events", Effect::remote_read},
    {"agent diagnostics list", Effect::remote_read},
    {"connector list", Effect::remote_read},
    {"connector show", Effect::remote_read},
    {"connector workloads", Effect::remote_read},
    {"placements", Effect::remote_read},
    {"releases", Effect::remote_read},
    {"rollout list", Effect::remote_read},
    {"rollout show", Effect::remote_read},
    {"rollout wait", Effect::remote_read},
    {"pin list", Effect::remote_read},
    {"secret list", Effect::remote_read},
    {"secret show", Effect::remote_read},
    {"secret deliveries", Effect::remote_read},
    {"test list", Effect::remote_read},
    {"test show", Effect::remote_read},
    {"test runs", Effect::remote_read},
    {"test run-show", Effect::remote_read},
    {"test history", Effect::remote_read},
    {"test explore list", Effect::remote_read},
    {"test explore runners", Effect::remote_read},
    {"suite list", Effect::remote_read},
    {"suite show", Effect::remote_read},
    {"suite runs", Effect::remote_read},
    {"suite run-show", Effect::remote_read},
    {"monitor list", Effect::remote_read},
    {"monitor show", Effect::remote_read},
    {"environment list", Effect::remote_read},
    {"environment show", Effect::remote_read},
    {"runner list", Effect::remote_read},
    {"runner show", Effect::remote_read},
    {"usage list", Effect::remote_read},
    {"usage show", Effect::remote_read},
    {"catalog search", Effect::remote_read},
    {"catalog show", Effect::remote_read},
    {"user list", Effect::remote_read},
    {"team list", Effect::remote_read},
    {"team show", Effect::remote_read},
    {"connection list", Effect::remote_read},
    {"connection show", Effect::remote_read},
    {"connection runs", Effect::remote_read},
    {"connection cloud-setup", Effect::remote_read},
    {"inventory records", Effect::remote_read},
    {"targets list", Effect::remote_read},
    {"targets show", Effect::remote_read},
    {"targets versions", Effect::remote_read},
    {"targets diff", Effect::remote_read},
    {"targets runs", Effect::remote_read},
    {"role-binding list", Effect::remote_read},
    {"service-account list", Effect::remote_read},
    {"token list", Effect::remote_read},
    {"mcp-grant list", Effect::remote_read},
    {"enrollment-token list", Effect::remote_read},
    {"trust-anchor list", Effect::remote_read},
    {"zone list", Effect::remote_read},
    {"audit events", Effect::remote_read},
    {"audit sink list", Effect::remote_read},
    {"assistant providers get", Effect::remote_read},
    {"tenant show", Effect::remote_read},
    {"platform tenant list", Effect::remote_read},
    {"platform tenant show", Effect::remote_read},
    {"platform audit", Effect::remote_read},
    // remote-stage (3)
    {"changeset submit", Effect::remote_stage},
    {"changeset validate", Effect::remote_stage},
    {"changeset revert", Effect::remote_stage},
    // remote-run (9)
    {"agent tap", Effect::remote_run},
    {"test try", Effect::remote_run},
    {"test explore start", Effect::remote_run},
    {"test explore do", Effect::remote_run},
    {"test explore snapshot", Effect::remote_run},
    {"test explore stop", Effect::remote_run},
    {"suite run", Effect::remote_run},
    {"suite cancel", Effect::remote_run},
    {"monitor run", Effect::remote_run},
    // remote-write (72)
    {"changeset review", Effect::remote_write},
    {"changeset merge", Effect::remote_write},
    {"changeset close", Effect::remote_write},
    {"host label", Effect::remote_write},
    {"host owner", Effect::remote_write},
    {"host set-availability", Effect::remote_write},
    {"host forget", Effect::remote_write},
    {"agent restart", Effect::remote_write},
    {"agent approve", Effect::remote_write},
    {"agent quarantine", Effect::remote_write},
    {"agent release", Effect::remote_write},
    {"agent action", Effect::remote_write},
    {"agent diagnostics request", Effect::remote_write},
    {"agent diagnostics download", Effect::remote_write},
    {"agent revoke-credential", Effect::remote_write},
    {"agent forget", Effect::remote_write},
    {"connector forget", Effect::remote_write},
    {"agent enroll", Effect::remote_write},
    {"rollout start", Effect::remote_write},
    {"rollout pause", Effect::remote_write},
    {"rollout resume", Effect::remote_write},
    {"rollout advance", Effect::remote_write},
    {"rollout abort", Effect::remote_write},
    {"rollout approve", Effect::remote_write},
    {"rollout start-stage", Effect::remote_write},
    {"pin create", Effect::remote_write},
    {"pin delete", Effect::remote_write},
    {"secret set", Effect::remote_write},
    {"secret disable", Effect::remote_write},
    {"test explore pair", Effect::remote_write},
    {"runner drain", Effect::remote_write},
    {"runner resume", Effect::remote_write},
    {"user add", Effect::remote_write},
    {"user disable", Effect::remote_write},
    {"user enable", Effect::remote_write},
    {"team create", Effect::remote_write},
    {"team update", Effect::remote_write},
    {"team delete", Effect::remote_write},
    {"team member add", Effect::remote_write},
    {"team member remove", Effect::remote_write},
    {"connection create", Effect::remote_write},
    {"connection update", Effect::remote_write},
    {"connection delete", Effect::remote_write},
    {"connection run", Effect::remote_write},
    {"connection apply", Effect::remote_write},
    {"connection discard", Effect::remote_write},
    {"connection cloud-discover", Effect::remote_write},
    {"connection cloud-manage", Effect::remote_write},
    {"connection cloud-export", Effect::remote_write},
    {"inventory push", Effect::remote_write},
    {"targets push", Effect::remote_write},
    {"role-binding create", Effect::remote_write},
    {"role-binding review", Effect::remote_write},
    {"role-binding delete", Effect::remote_write},
    {"service-account create", Effect::remote_write},
    {"service-account delete", Effect::remote_write},
    {"token create", Effect::remote_write},
    {"token revoke", Effect::remote_write},
    {"mcp-grant revoke", Effect::remote_write},
    {"enrollment-token create", Effect::remote_write},
    {"enrollment-token revoke", Effect::remote_write},
    {"trust-anchor create", Effect::remote_write},
    {"trust-anchor delete", Effect::remote_write},
    {"zone create", Effect::remote_write},
    {"zone delete", Effect::remote_write},
    {"audit sink create", Effect::remote_write},
    {"audit sink update", Effect::remote_write},
    {"audit sink delete", Effect::remote_write},
    {"assistant providers set", Effect::remote_write},
    {"platform tenant update", Effect::remote_write},
    {"platform tenant delete", Effect::remote_write},
    {"platform catalog import", Effect::remote_write},
};
static_assert(std::size(kEffects) == 183);

constexpr std::string_view kEffectNames[] = {"local-read",   "local-stage", "remote-read",
                                             "remote-stage", "remote-run",  "remote-write"};

}  // namespace

std::string_view effect_name(Effect effect) noexcept {
    return kEffectNames[static_cast<std::size_t>(effect)];
}

std::span<const EffectRow> effects() noexcept {
    return kEffects;
}

std::optional<Effect> find_effect(std::string_view path) noexcept {
    for (const auto& row : kEffects) {
        if (row.path == path) return row.effect;
    }
    return std::nullopt;
}

bool offered_to_assistant(std::string_view path, Effect effect) noexcept {
    if (effect == Effect::remote_write) return false;
    return path != "login" && path != "commands" && path != "context use" && path != "context list";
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

namespace {

std::vector<CommandEntry> entries_of(const CommandSpec& root, bool assistant_only) {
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

}  // namespace

std::vector<CommandEntry> catalog_entries(bool assistant_only) {
    return entries_of(build_cli_command(), assistant_only);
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
    for (const auto& e : entries_of(root, assistant_only)) commands.push_back(command_entry_json(e));
    nlohmann::json globals = nlohmann::json::array();
    for (const auto& entry : catalog_global_args(root.args)) globals.push_back(arg_entry_json(entry));
    nlohmann::json catalog = nlohmann::json::object();
    catalog["program"] = assistant_only ? "cv" : std::string(kProgramName);
    catalog["version"] = std::string(kVersion);
    catalog["global_args"] = std::move(globals);
    catalog["commands"] = std::move(commands);
    return catalog;
}

std::vector<std::vector<std::string>> command_catalog_rows(std::span<const CommandEntry> entries) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) rows.push_back({e.name, std::string(effect_name(e.effect)), e.about});
    return rows;
}

int run_commands(CommandContext& ctx, const Matches& matches) {
    const CommandsArgs args = commands_args_from_matches(matches);
    if (args.json) {
        print_json_response(ctx, command_catalog(args.assistant));
        return 0;
    }
    const auto rows = command_catalog_rows(catalog_entries(args.assistant));
    write_output(ctx, render_table({"COMMAND", "EFFECT", "PURPOSE"}, rows, cell_form(ctx)));
    return 0;
}

}  // namespace cv::commands
