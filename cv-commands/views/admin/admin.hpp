// Views of the access administration replies. No view prints a key, token or secret value.
#pragma once

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

void print_role_bindings(const CommandContext& ctx, const Record& reply);
void print_trust_anchors(const CommandContext& ctx, const Record& reply);
void print_service_accounts(const CommandContext& ctx, const Record& reply);
void print_enrollment_tokens(const CommandContext& ctx, const Record& reply);
// The tables of the listings of teams, users, tenants and audit events.
ListingTable team_list_table();
ListingTable user_list_table();
ListingTable tenant_list_table();
ListingTable audit_events_table();
void print_team_detail(const CommandContext& ctx, const Record& reply);
void print_zone_list(const CommandContext& ctx, const Record& reply);
void print_audit_sinks(const CommandContext& ctx, const Record& reply);
void print_token_list(const CommandContext& ctx, const Record& reply);
// "tenant", "state", then one "{usage} / {limit}" line per key of usage and limits.
void print_tenant_detail(const CommandContext& ctx, const Record& reply);
// One label line per member of an object reply; nothing for any other reply.
void print_object_fields(const CommandContext& ctx, const Record& reply);
void print_assistant_providers(const CommandContext& ctx, const Record& reply);
void print_mcp_grants(const CommandContext& ctx, const Record& reply);

}  // namespace cv::commands
