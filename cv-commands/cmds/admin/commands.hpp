// The access administration groups: users, teams, role bindings (members.cpp); service
// accounts, API tokens, MCP grants and enrolment tokens (credentials.cpp); trust anchors,
// network zones, audit, assistant providers, the tenant and the platform (tenant.cpp). Each
// group has the augment function that adds its grammar to its top-level command, and its handler.
#pragma once

#include <string>
#include <string_view>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

void user_command_augment(CommandSpec& cmd);
void team_command_augment(CommandSpec& cmd);
void role_binding_command_augment(CommandSpec& cmd);
void service_account_command_augment(CommandSpec& cmd);
void token_command_augment(CommandSpec& cmd);
void mcp_grant_command_augment(CommandSpec& cmd);
void enrollment_token_command_augment(CommandSpec& cmd);
void trust_anchor_command_augment(CommandSpec& cmd);
void zone_command_augment(CommandSpec& cmd);
void audit_command_augment(CommandSpec& cmd);
void assistant_command_augment(CommandSpec& cmd);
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
