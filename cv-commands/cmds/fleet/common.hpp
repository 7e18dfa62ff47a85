// What the fleet handlers share beyond the API client: the paths of hosts and agents built from
// what the user typed or the server sent, and the agent a reference names.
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

}  // namespace cv::commands
