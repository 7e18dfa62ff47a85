// The access administration commands, one file per command or small family, each holding the
// command's options, its reader of the matches, its grammar (the augment function the root table
// names) and its run: `user`, `team`, `role-binding` (user.cpp, team.cpp, role_binding.cpp);
// `service-account`, `token`, `mcp-grant` and `enrollment-token` (credentials.cpp); `trust-anchor`
// and `zone` (network.cpp); `audit`, `assistant` (audit.cpp, assistant.cpp); `tenant` and `platform`
// (platform.cpp). What they print is in views/admin/.
#pragma once

#include <string>
#include <string_view>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

// The commands of `user`.
inline constexpr CommandRow kUserCommands[] = {
    {"list", Effect::remote_read, "Tenant members"},
    {"add", Effect::remote_write, "Add a local user as a member"},
    {"disable", Effect::remote_write, "Disable a member"},
    {"enable", Effect::remote_write, "Enable a member"},
};

void user_command_augment(CommandSpec& cmd);
// The commands of `team`.
inline constexpr CommandRow kTeamCommands[] = {
    {"list", Effect::remote_read, "Teams"},
    {"show", Effect::remote_read, "A team with its members"},
    {"create", Effect::remote_write, "Create a team"},
    {"update", Effect::remote_write, "Update a team"},
    {"delete", Effect::remote_write, "Delete a team"},
    {"member add", Effect::remote_write, "Add a member"},
    {"member remove", Effect::remote_write, "Remove a member"},
};

void team_command_augment(CommandSpec& cmd);
// The commands of `role-binding`.
inline constexpr CommandRow kRoleBindingCommands[] = {
    {"list", Effect::remote_read, "Role bindings"},
    {"create", Effect::remote_write, "Bind a role"},
    {"review", Effect::remote_write, "Record a review of a role binding"},
    {"delete", Effect::remote_write, "Delete a role binding"},
};

void role_binding_command_augment(CommandSpec& cmd);
// The commands of `service-account`.
inline constexpr CommandRow kServiceAccountCommands[] = {
    {"list", Effect::remote_read, "Service accounts"},
    {"create", Effect::remote_write, "Create a service account"},
    {"delete", Effect::remote_write, "Delete a service account"},
};

void service_account_command_augment(CommandSpec& cmd);
// The commands of `token`.
inline constexpr CommandRow kTokenCommands[] = {
    {"list", Effect::remote_read, "API tokens"},
    {"create", Effect::remote_write, "Create a token; prints it once"},
    {"revoke", Effect::remote_write, "Revoke a token"},
};

void token_command_augment(CommandSpec& cmd);
// The commands of `mcp-grant`.
inline constexpr CommandRow kMcpGrantCommands[] = {
    {"list", Effect::remote_read, "MCP clients connected as a user: your own; an admin's: every user's"},
    {"revoke", Effect::remote_write, "Revoke an MCP client's grant: its tokens stop working"},
};

void mcp_grant_command_augment(CommandSpec& cmd);
// The commands of `enrollment-token`.
inline constexpr CommandRow kEnrollmentTokenCommands[] = {
    {"list", Effect::remote_read, "Enrollment tokens"},
    {"create", Effect::remote_write, "Create an enrollment token; prints it and install snippets once"},
    {"revoke", Effect::remote_write, "Revoke an enrollment token"},
};

void enrollment_token_command_augment(CommandSpec& cmd);
// The commands of `trust-anchor`.
inline constexpr CommandRow kTrustAnchorCommands[] = {
    {"list", Effect::remote_read, "Trust anchors"},
    {"create", Effect::remote_write, "Add a trust anchor"},
    {"delete", Effect::remote_write, "Delete a trust anchor"},
};

void trust_anchor_command_augment(CommandSpec& cmd);
// The commands of `zone`.
inline constexpr CommandRow kZoneCommands[] = {
    {"list", Effect::remote_read, "Network zones"},
    {"create", Effect::remote_write, "Create a zone: CIDR KEY=VALUE…"},
    {"delete", Effect::remote_write, "Delete a zone"},
};

void zone_command_augment(CommandSpec& cmd);
// The commands of `audit`.
inline constexpr CommandRow kAuditCommands[] = {
    {"events", Effect::remote_read, "Audit events"},
    {"sink list", Effect::remote_read, "Audit sinks"},
    {"sink create", Effect::remote_write,
     "Create a sink from a JSON file (kind, config, credential, start_after_seq)"},
    {"sink update", Effect::remote_write, "Update a sink from a JSON file"},
    {"sink delete", Effect::remote_write, "Delete a sink"},
};

void audit_command_augment(CommandSpec& cmd);
// The commands of `assistant`.
inline constexpr CommandRow kAssistantCommands[] = {
    {"providers get", Effect::remote_read, "The providers"},
    {"providers set", Effect::remote_write,
     "Replace the provider list from a JSON file ({\"items\": [...]})"},
};

void assistant_command_augment(CommandSpec& cmd);
// The commands of `platform`.
inline constexpr CommandRow kPlatformCommands[] = {
    {"tenant list", Effect::remote_read, "Tenants"},
    {"tenant show", Effect::remote_read, "A tenant"},
    {"tenant update", Effect::remote_write, "Update a tenant (JSON patch body from a file)"},
    {"tenant delete", Effect::remote_write, "Delete a tenant"},
    {"catalog import", Effect::remote_write, "Import a signed catalog bundle"},
    {"audit", Effect::remote_read, "Platform audit events"},
};

void platform_command_augment(CommandSpec& cmd);
// `tenant_command_augment` stays in root.cpp, where `tenant show` has always been declared.

int run_user(CommandContext& ctx, const Matches& matches);
int run_team(CommandContext& ctx, const Matches& matches);
int run_role_binding(CommandContext& ctx, const Matches& matches);
int run_service_account(CommandContext& ctx, const Matches& matches);
int run_token(CommandContext& ctx, const Matches& matches);
int run_mcp_grant(CommandContext& ctx, const Matches& matches);
int run_enrollment_token(CommandContext& ctx, const Matches& matches);
int run_trust_anchor(CommandContext& ctx, const Matches& matches);
int run_zone(CommandContext& ctx, const Matches& matches);
int run_audit(CommandContext& ctx, const Matches& matches);
int run_assistant(CommandContext& ctx, const Matches& matches);
int run_tenant(CommandContext& ctx, const Matches& matches);
int run_platform(CommandContext& ctx, const Matches& matches);

// The install text of an enrolment token for the agent kind's name and the agent URL: the prompt
// line that reads the token into CORVALITH_ENROLLMENT_TOKEN, then the kind's commands. A URL holding
// anything beyond ASCII letters, digits and "-._~:/%+@,=" is written in single quotes.
std::string enrollment_instructions(std::string_view kind, std::string_view agent_url);

}  // namespace cv::commands
