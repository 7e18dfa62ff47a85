// What the fleet commands share beyond the API client: arguments of their grammars, the paths of
// hosts and agents built from what the user typed or the server sent, the agent a reference names,
// and the one-line confirmation of an action.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-commands/cmds/fleet/commands.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

// The component measures `agents pipelines` ranks by and `agent pipeline` shows.
inline constexpr std::string_view kPipelineMeasures[] = {
    "received", "sent", "discarded", "errors", "buffer_events", "buffer_bytes", "utilization"};

// The accepted values of an argument, in this order.
std::vector<std::string> accepted_values(std::span<const std::string_view> names);

// The required positional HOST.
ArgSpec host_argument();

// HOST as typed must name something: an empty one is the usage error "HOST must not be empty".
void check_host_argument(std::string_view host);

// "/api/v1/hosts/{host}" with the host as one path segment; an empty host is refused as above.
std::string host_api_path(std::string_view host);

// A request with a JSON body, its reply read as a reply record.
RecordDoc send_body_record(const CommandContext& ctx, HttpMethod method, std::string_view path,
                           const nlohmann::json& body);

// The agent record's id: a non-empty string, else the error "host {host} lists an agent without an id".
const std::string& agent_id(const nlohmann::json& agent, std::string_view host);

// "/api/v1/agents/{id}" with the record's id as one path segment. A record without a non-empty
// string id fails with "host {host} lists an agent without an id".
std::string agent_api_path(const nlohmann::json& agent, std::string_view host);

// The agent record HOST and the kind name (GET of the host, then the choice of its agent).
nlohmann::json resolve_agent(const CommandContext& ctx, std::string_view host, std::optional<AgentKind> kind);

// Whether the record's "action_id" is a string equal to `id`.
bool match_action_id(std::string_view id, const nlohmann::json& record);

// The one-line confirmation of an action: {"message", "ok": true} in json mode, else the message
// and a line feed. Returns 0.
int print_ok_message(const CommandContext& ctx, std::string_view message);

}  // namespace cv::commands
