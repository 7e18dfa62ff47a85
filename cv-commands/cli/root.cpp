// The root command grammar and the grammars of `login`, `context`, `commands` and `tenant`.
#include "cv-commands/cli/root.hpp"

#include <array>
#include <utility>

#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/changeset/commands.hpp"
#include "cv-commands/cmds/connection/commands.hpp"
#include "cv-commands/cmds/connection/connector.hpp"
#include "cv-commands/cmds/connection/targets.hpp"
#include "cv-commands/cmds/delivery/rollout.hpp"
#include "cv-commands/cmds/delivery/secret.hpp"
#include "cv-commands/cmds/fleet/commands.hpp"
#include "cv-commands/cmds/fleet/usage.hpp"
#include "cv-commands/cmds/spec/preview.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/cmds/suite/commands.hpp"
#include "cv-commands/cmds/suite/environment.hpp"
#include "cv-commands/cmds/suite/monitor.hpp"
#include "cv-commands/cmds/suite/runner.hpp"
#include "cv-commands/cmds/test/commands.hpp"
#include "cv-commands/cmds/tools/commands.hpp"

namespace cv::commands {

namespace {

using Paths = std::span<const std::string_view>;

constexpr TopCommand kTopCommands[] = {
    {"login", "Store a context (server and API token) and make it current", false, login_args_augment, {}},
    {"context", "List or switch contexts", true, context_command_augment, {}},
    {"commands", "Print the command registry (names, arguments, effects)", false, commands_args_augment, {}},
    {"spec", "Spec trees", true, spec_command_augment, {}},
    {"status", "Changed files against the base; the change set and its state", false, nullptr, {}},
    {"diff", "Diff of the overlay", false, diff_args_augment, {}},
    {"log", "Revisions that changed a file, or the whole spec", false, log_args_augment, {}},
    {"restore",
     "Write the files' content at revision N into the working copy",
     false,
     restore_args_augment,
     {}},
    {"rebase",
     "Move the working copy to the latest revision, merging the overlay three-way",
     false,
     nullptr,
     {}},
    {"validate", "L0\u2013L2 diagnostics of the base plus the overlay", false, validate_args_augment, {}},
    {"render", "Render the config of a host's agent", false, render_args_augment, {}},
    {"explain", "Provenance of an instance or option", false, explain_args_augment, {}},
    {"impact",
     "The impact set and the approval requirements that would apply",
     false,
     impact_args_augment,
     {}},
    {"changeset", "Change sets", true, changeset_command_augment, {}},
    {"hosts", "Hosts with their labels; also the way to test a selector", false, hosts_args_augment, {}},
    {"host", "One host", true, host_command_augment, {}},
    {"agents", "Agent instances", false, agents_args_augment, {}},
    {"agent", "One agent instance", true, agent_command_augment, {}},
    {"placements", "Placements with their picks and shortfall", false, nullptr, {}},
    {"inventory", "Inventory records pushed to an inventory connection", true, inventory_command_augment, {}},
    {"targets", "Target sets: their targets, versions and pushes", true, targets_command_augment, {}},
    {"releases", "The release pointer per agent kind", false, nullptr, {}},
    {"rollout", "Rollouts", true, rollout_command_augment, {}},
    {"pin", "Pins", true, pin_command_augment, {}},
    {"secret", "Secret values", true, secret_command_augment, {}},
    {"test",
     "Tests: their runs, trial runs, exploration and the Chrome Recorder import",
     true,
     test_command_augment,
     {}},
    {"suite",
     "Suites and suite runs: a set of tests run once, now, a case per test",
     true,
     suite_command_augment,
     {}},
    {"monitor", "Monitors: the tests runners run on an interval", true, monitor_command_augment, {}},
    {"environment",
     "Environments: the values and runners of the places tests run",
     true,
     environment_command_augment,
     {}},
    {"runner",
     "Test runners: their engines, load, desktop, trust and drain",
     true,
     runner_command_augment,
     {}},
    {"usage", "Software usage observation", true, usage_command_augment, {}},
    {"telegraf-parse",
     "Run a Telegraf parser on samples in local wasm",
     false,
     telegraf_parse_args_augment,
     {}},
    {"vector-vrl",
     "Run a VRL program (a remap source) on events in local wasm",
     false,
     vector_vrl_args_augment,
     {}},
    {"mib",
     "Numeric OIDs of SNMP MIB files; inputs.snmp options for chosen objects",
     false,
     mib_args_augment,
     {}},
    {"import", "Import existing agent configs into the working copy", true, import_command_augment, {}},
    {"catalog", "Plugins and options of the catalog", true, catalog_command_augment, {}},
    {"user", "Tenant members", true, user_command_augment, {}},
    {"team", "Teams", true, team_command_augment, {}},
    {"role-binding", "Role bindings", true, role_binding_command_augment, {}},
    {"connection", "Connections to outside systems that write labels", true, connection_command_augment, {}},
    {"connector", "Kubernetes connectors and the Workloads they run", true, connector_command_augment, {}},
    {"service-account", "Service accounts", true, service_account_command_augment, {}},
    {"token", "API tokens", true, token_command_augment, {}},
    {"mcp-grant", "MCP clients connected as a user (docs/mcp.md)", true, mcp_grant_command_augment, {}},
    {"enrollment-token", "Enrollment tokens", true, enrollment_token_command_augment, {}},
    {"trust-anchor", "Trust anchors", true, trust_anchor_command_augment, {}},
    {"zone", "Network zones", true, zone_command_augment, {}},
    {"audit", "Audit chain and export", true, audit_command_augment, {}},
    {"assistant", "Assistant settings", true, assistant_command_augment, {}},
    {"tenant", "The tenant", true, tenant_command_augment, {}},
    {"platform", "Platform administration (platform admins)", true, platform_command_augment, {}},
};
static_assert(std::size(kTopCommands) == 51);

CommandSpec& child_named(CommandSpec& parent, std::string_view name) {
    for (auto& sub : parent.subs) {
        if (sub.name == name) return sub;
    }
    CommandSpec& sub = parent.subs.emplace_back();
    sub.name = std::string(name);
    return sub;
}

// Adds the subcommands named by `paths` ("list", "member add"); a command reached only on the way
// to others requires a subcommand.
void add_interim_paths(CommandSpec& cmd, Paths paths) {
    for (std::string_view path : paths) {
        CommandSpec* at = &cmd;
        for (;;) {
            const auto blank = path.find(' ');
            at = &child_named(*at, path.substr(0, blank));
            if (blank == std::string_view::npos) break;
            at->subcommand_required = true;
            path.remove_prefix(blank + 1);
        }
    }
}

}  // namespace

std::span<const TopCommand> top_level_commands() noexcept {
    return kTopCommands;
}

void login_args_augment(CommandSpec& cmd) {
    ArgSpec server = make_option("server", "server", "SERVER",
                                 "Tenant (or platform) URL, e.g. https://acme.corvalith.example");
    server.required = true;
    cmd.args.push_back(std::move(server));
    cmd.args.push_back(make_option("name", "name", "NAME", "Context name (default: the server's host name)"));
    cmd.args.push_back(
        make_option("ca_cert", "ca-cert", "FILE",
                    "CA certificates (PEM) to trust for the server, kept with the context (a private CA)"));
}

void context_command_augment(CommandSpec& cmd) {
    CommandSpec list;
    list.name = "list";
    list.about = "List contexts";
    cmd.subs.push_back(std::move(list));
    CommandSpec use;
    use.name = "use";
    use.about = "Make a context current";
    use.args.push_back(make_positional("name", "NAME", "", true));
    cmd.subs.push_back(std::move(use));
}

void commands_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(make_flag("json", "json", "Print the registry as JSON (for the browser assistant)"));
    cmd.args.push_back(make_flag("assistant", "assistant", "Only the commands the assistant's shell offers"));
}

void tenant_command_augment(CommandSpec& cmd) {
    CommandSpec show;
    show.name = "show";
    show.about = "Limits and usage";
    cmd.subs.push_back(std::move(show));
}

LoginArgs login_args_from_matches(const Matches& matches) {
    return {matches.get("server").value_or(std::string()), matches.get("name"), matches.get("ca_cert")};
}

CommandsArgs commands_args_from_matches(const Matches& matches) {
    return {matches.flag("json"), matches.flag("assistant")};
}

namespace {

template <typename Whole>
CommandSpec root_command(Whole whole) {
    CommandSpec root;
    root.name = std::string("corvalctl");
    root.about = std::string(kRootAbout);
    root.subcommand_required = true;
    root.args = global_options();
    root.subs.reserve(std::size(kTopCommands));
    for (const TopCommand& top : kTopCommands) {
        CommandSpec& cmd = root.subs.emplace_back();
        cmd.name = std::string(top.name);
        cmd.subcommand_required = top.subcommand_required;
        if (whole(top)) {
            if (top.augment) top.augment(cmd);
            add_interim_paths(cmd, top.interim_paths);
        }
        cmd.about = std::string(top.about);
    }
    return root;
}

}  // namespace

CommandSpec build_cli_command(bool with_groups) {
    return root_command([with_groups](const TopCommand&) { return with_groups; });
}

CommandSpec build_cli_command_for(std::string_view group) {
    return root_command([group](const TopCommand& top) { return top.name == group; });
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::string& version_text,
                                HelpWidth width) {
    static constexpr GrammarBuilders kBuilders{
        [] { return build_cli_command(/*with_groups=*/false); },
        build_cli_command_for,
        [] { return build_cli_command(); },
    };
    return parse_lazily(kBuilders, args, version_text, width);
}

}  // namespace cv::commands
