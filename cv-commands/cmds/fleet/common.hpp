// What the fleet handlers share beyond the API client: the paths of hosts and agents built from
// what the user typed or the server sent, the agent a reference names, and the selection rules over
// agent and bundle records.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-commands/cmds/fleet/commands.hpp"

namespace cv::commands {

// HOST as typed must name something: an empty one is the usage error "HOST must not be empty".
void check_host_argument(std::string_view host);

// "/api/v1/hosts/{host}" with the host as one path segment; an empty host is refused as above.
std::string host_api_path(std::string_view host);

// A request with a JSON body, its reply read as a reply record.
RecordDoc send_body_record(const CommandContext& ctx, HttpMethod method, std::string_view path,
                           const nlohmann::json& body);

// The agent record's id: a non-empty string, else the error "host {host} lists an agent without an id".
const std::string& agent_id(const nlohmann::json& agent, std::string_view host);

// The agent record HOST and the kind name (GET of the host, then the choice of its agent).
nlohmann::json resolve_agent(const CommandContext& ctx, std::string_view host, std::optional<AgentKind> kind);

// Keeps in an array the records whose "kind" is a string equal to `kind`; no kind keeps all.
void retain_agents_of_kind(nlohmann::json& agents, std::optional<std::string_view> kind);

// The record's "version" when its "agent_kind" equals `kind` and both are strings.
std::optional<std::string> agent_kind_version(std::string_view kind, const Record& bundle);

// Whether the record's "action_id" is a string equal to `id`.
bool match_action_id(std::string_view id, const nlohmann::json& record);

// The string `kind` of each agent record, in order.
std::vector<std::string> host_agent_kinds(const Record& agents);

// The agent records whose `kind` is a string equal to `kind` (exact), in order.
std::vector<Record> filter_items_by_kind(const Record& agents, std::string_view kind);

// The string `version` of each bundle whose `agent_kind` is the kind's name.
std::vector<std::string> collect_bundle_matches(const Record& items, core::AgentKind kind);

}  // namespace cv::commands
