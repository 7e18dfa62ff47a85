// The `connector` commands: the server's Kubernetes connectors, named "<cluster>/<namespace>" or
// addressed by id, and the Workload objects they apply.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

namespace connector_cmd {
struct List {};
struct Show {
    std::string connector;  // a name or an id, as typed
};
struct Forget {
    std::string connector;
};
struct Workloads {};
}  // namespace connector_cmd

using ConnectorCommand =
    std::variant<connector_cmd::List, connector_cmd::Show, connector_cmd::Forget, connector_cmd::Workloads>;

// The commands of `connector`.
inline constexpr CommandRow kConnectorCommands[] = {
    {"list", Effect::remote_read, "Connectors with their state"},
    {"show", Effect::remote_read,
     "A connector (`<cluster>/<namespace>` or id): workloads, pods, conditions, instances"},
    {"forget", Effect::remote_write, "Forget a connector with the instances it enrolled"},
    {"workloads", Effect::remote_read, "Workload objects and what their connectors applied"},
};

void connector_command_augment(CommandSpec& cmd);
ConnectorCommand connector_command_from_matches(const Matches& matches);

// The id of the connector `connector` names. A text without "/" is the id itself (no request).
// Otherwise one GET of "/api/v1/connectors": the first item whose `name` equals the text byte for
// byte decides, and its `id` must be a non-empty text; anything else is the usage error
// "no connector {connector}" (after the first-page warning when the listing announced more).
std::string find_connector(const CommandContext& ctx, std::string_view connector);

int run_connector(CommandContext& ctx, const Matches& matches);
int run_connector(CommandContext& ctx, ConnectorCommand command);

}  // namespace cv::commands
