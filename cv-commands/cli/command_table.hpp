// The table of top-level commands: for each, in the order the root grammar lists them, its name and
// about text, whether it needs a subcommand, the function that adds its grammar, its handler, the
// effect class of the bare command and the rows of its runnable subcommands (kept by its group beside
// its grammar). Everything else about the commands is derived from it: the root grammar, the
// dispatch, the effect of a command and the listing of `commands`.
#pragma once

#include <optional>

#include "cv-commands/cli/registry.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/changeset/commands.hpp"
#include "cv-commands/cmds/connection/commands.hpp"
#include "cv-commands/cmds/connection/connector.hpp"
#include "cv-commands/cmds/connection/targets.hpp"
#include "cv-commands/cmds/delivery/rollout.hpp"
#include "cv-commands/cmds/delivery/secret.hpp"
#include "cv-commands/cmds/fleet/agents.hpp"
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

// The commands of `context` and `tenant`.
inline constexpr CommandRow kContextCommands[] = {
    {"list", Effect::local_read, "List contexts"},
    {"use", Effect::local_stage, "Make a context current"},
};
// The subcommand rows that the `tenant` entry of the table below points to, so they must be
// declared before it. The bare `tenant` needs a subcommand and has no effect class of its own;
// `tenant show` takes its effect, remote_read, from this row. A new subcommand of `tenant` needs a
// row here as well as its grammar and its handling in `run_tenant`, since the table carries only
// what these rows say.
inline constexpr CommandRow kTenantCommands[] = {
    {"show", Effect::remote_read, "Limits and usage"},
};

// Fields are given by position, so a new one belongs at the end or in every row. An entry that
// needs a subcommand has `std::nullopt` as its effect and leaves the effects to its rows; an entry
// that runs bare names its effect. `agents` does both: it runs bare as remote_read and has rows
// too. A null grammar function marks a command that adds no grammar of its own, such as `status`.
// For `context use`, dispatch looks up "context", the first word of the path, and calls
// `run_context_command` with all the matches; the effect, local_stage, stands in the "use" row.
inline constexpr TopCommand kTopCommands[] = {
    {"login",
     "Store a context (server and API token) and make it current",
     false,
     login_args_augment,
     run_login_command,
     Effect::remote_read,
     {},
     true},
    {"context", "List or switch contexts", true, context_command_augment, run_context_command, std::nullopt,
     kContextCommands, true},
    {"commands",
     "Print the command registry (names, arguments, effects)",
     false,
     commands_args_augment,
     run_commands,
     Effect::local_read,
     {}},
    {"spec", "Spec trees", true, spec_command_augment, run_spec_command, std::nullopt, kSpecCommands},
    {"status",
     "Changed files against the base; the change set and its state",
     false,
     nullptr,
     run_status_command,
     Effect::local_read,
     {}},
    {"diff", "Diff of the overlay", false, diff_args_augment, run_diff_command, Effect::local_read, {}},
    {"log",
     "Revisions that changed a file, or the whole spec",
     false,
     log_args_augment,
     run_log_command,
     Effect::remote_read,
     {}},
    {"restore",
     "Write the files' content at revision N into the working copy",
     false,
     restore_args_augment,
     run_restore_command,
     Effect::local_stage,
     {}},
    {"rebase",
     "Move the working copy to the latest revision, merging the overlay three-way",
     false,
     nullptr,
     run_rebase_command,
     Effect::local_stage,
     {}},
    {"validate",
     "L0\u2013L2 diagnostics of the base plus the overlay",
     false,
     validate_args_augment,
     run_validate_command,
     Effect::remote_read,
     {}},
    {"render",
     "Render the config of a host's agent",
     false,
     render_args_augment,
     run_render_command,
     Effect::remote_read,
     {}},
    {"explain",
     "Provenance of an instance or option",
     false,
     explain_args_augment,
     run_explain_command,
     Effect::remote_read,
     {}},
    {"impact",
     "The impact set and the approval requirements that would apply",
     false,
     impact_args_augment,
     run_impact_command,
     Effect::remote_read,
     {}},
    {"changeset", "Change sets", true, changeset_command_augment, run_changeset, std::nullopt,
     kChangesetCommands},
    {"hosts",
     "Hosts with their labels; also the way to test a selector",
     false,
     hosts_args_augment,
     run_hosts,
     Effect::remote_read,
     {}},
    {"host", "One host", true, host_command_augment, run_host, std::nullopt, kHostCommands},
    {"agents", "Agent instances", false, agents_args_augment, run_agents, Effect::remote_read,
     kAgentsCommands},
    {"agent", "One agent instance", true, agent_command_augment, run_agent, std::nullopt, kAgentCommands},
    {"placements",
     "Placements with their picks and shortfall",
     false,
     nullptr,
     run_placements,
     Effect::remote_read,
     {}},
    {"inventory", "Inventory records pushed to an inventory connection", true, inventory_command_augment,
     run_inventory, std::nullopt, kInventoryCommands},
    {"targets", "Target sets: their targets, versions and pushes", true, targets_command_augment, run_targets,
     std::nullopt, kTargetsCommands},
    {"releases", "The release pointer per agent kind", false, nullptr, run_releases, Effect::remote_read, {}},
    {"rollout", "Rollouts", true, rollout_command_augment, run_rollout, std::nullopt, kRolloutCommands},
    {"pin", "Pins", true, pin_command_augment, run_pin, std::nullopt, kPinCommands},
    {"secret", "Secret values", true, secret_command_augment, run_secret, std::nullopt, kSecretCommands},
    {"test", "Tests: their runs, trial runs, exploration and the Chrome Recorder import", true,
     test_command_augment, run_test, std::nullopt, kTestCommands},
    {"suite", "Suites and suite runs: a set of tests run once, now, a case per test", true,
     suite_command_augment, run_suite, std::nullopt, kSuiteCommands},
    {"monitor", "Monitors: the tests runners run on an interval", true, monitor_command_augment, run_monitor,
     std::nullopt, kMonitorCommands},
    {"environment", "Environments: the values and runners of the places tests run", true,
     environment_command_augment, run_environment, std::nullopt, kEnvironmentCommands},
    {"runner", "Test runners: their engines, load, desktop, trust and drain", true, runner_command_augment,
     run_runner, std::nullopt, kRunnerCommands},
    {"usage", "Software usage observation", true, usage_command_augment, run_usage, std::nullopt,
     kUsageCommands},
    {"telegraf-parse",
     "Run a Telegraf parser on samples in local wasm",
     false,
     telegraf_parse_args_augment,
     run_telegraf_parse_command,
     Effect::local_read,
     {}},
    {"vector-vrl",
     "Run a VRL program (a remap source) on events in local wasm",
     false,
     vector_vrl_args_augment,
     run_vector_vrl_command,
     Effect::local_read,
     {}},
    {"mib",
     "Numeric OIDs of SNMP MIB files; inputs.snmp options for chosen objects",
     false,
     mib_args_augment,
     run_mib_command,
     Effect::local_read,
     {}},
    {"import", "Import existing agent configs into the working copy", true, import_command_augment,
     run_import_command, std::nullopt, kImportCommands},
    {"catalog", "Plugins and options of the catalog", true, catalog_command_augment, run_catalog_command,
     std::nullopt, kCatalogCommands},
    {"user", "Tenant members", true, user_command_augment, run_user, std::nullopt, kUserCommands},
    {"team", "Teams", true, team_command_augment, run_team, std::nullopt, kTeamCommands},
    {"role-binding", "Role bindings", true, role_binding_command_augment, run_role_binding, std::nullopt,
     kRoleBindingCommands},
    {"connection", "Connections to outside systems that write labels", true, connection_command_augment,
     run_connection, std::nullopt, kConnectionCommands},
    {"connector", "Kubernetes connectors and the Workloads they run", true, connector_command_augment,
     run_connector, std::nullopt, kConnectorCommands},
    {"service-account", "Service accounts", true, service_account_command_augment, run_service_account,
     std::nullopt, kServiceAccountCommands},
    {"token", "API tokens", true, token_command_augment, run_token, std::nullopt, kTokenCommands},
    {"mcp-grant", "MCP clients connected as a user (docs/mcp.md)", true, mcp_grant_command_augment,
     run_mcp_grant, std::nullopt, kMcpGrantCommands},
    {"enrollment-token", "Enrollment tokens", true, enrollment_token_command_augment, run_enrollment_token,
     std::nullopt, kEnrollmentTokenCommands},
    {"trust-anchor", "Trust anchors", true, trust_anchor_command_augment, run_trust_anchor, std::nullopt,
     kTrustAnchorCommands},
    {"zone", "Network zones", true, zone_command_augment, run_zone, std::nullopt, kZoneCommands},
    {"audit", "Audit chain and export", true, audit_command_augment, run_audit, std::nullopt, kAuditCommands},
    {"assistant", "Assistant settings", true, assistant_command_augment, run_assistant, std::nullopt,
     kAssistantCommands},
    {"tenant", "The tenant", true, tenant_command_augment, run_tenant, std::nullopt, kTenantCommands},
    {"platform", "Platform administration (platform admins)", true, platform_command_augment, run_platform,
     std::nullopt, kPlatformCommands},
};
// Counts top-level entries only, not the rows of their subcommands. Adding or dropping an entry
// stops the build until the number is changed with it, so an entry lost in an edit or a merge does
// not go unnoticed. It does not see a name given twice, a changed order or a handler paired with
// the wrong name: those keep the count at 51.
static_assert(std::size(kTopCommands) == 51);

}  // namespace cv::commands
