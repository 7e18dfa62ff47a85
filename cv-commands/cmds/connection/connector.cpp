// The grammar and the handler of `connector`.
#include "cv-commands/cmds/connection/connector.hpp"

#include <fmt/format.h>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/views/connection/connector.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

namespace {

// Declares, reads and runs the `connector` subcommands. The parse result becomes one
// ConnectorCommand value, and run_connector picks the request and the view by the alternative it
// holds. `show` and `forget` first turn the typed text into an id through find_connector, which
// may itself cost a listing request. A usage error found while reading the matches or resolving
// the name therefore comes before the request for the connector itself.
constexpr std::string_view kConnectors = "/api/v1/connectors";

// The connector's id as one path segment; an empty CONNECTOR is refused before any request.
std::string connector_segment(const CommandContext& ctx, std::string_view connector) {
    // An empty text holds no "/", so find_connector hands it back unchanged and id_segment is the
    // step that refuses it. An id taken from the listing passes the same step before it enters a
    // path.
    return id_segment(find_connector(ctx, connector), TypedId{"CONNECTOR"});
}

}  // namespace

void connector_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kConnectorCommands, "list")));
    cmd.subs.push_back(make_command("show", about_of(kConnectorCommands, "show"),
                                    {required_positional("connector", "CONNECTOR")}));
    cmd.subs.push_back(make_command("forget", about_of(kConnectorCommands, "forget"),
                                    {required_positional("connector", "CONNECTOR")}));
    cmd.subs.push_back(make_command("workloads", about_of(kConnectorCommands, "workloads")));
}

ConnectorCommand connector_command_from_matches(const Matches& m) {
    if (m.path.size() < 2) throw missing_subcommand_error();
    const std::string_view name = subcommand_at(m, 1);
    if (name == "list") return connector_cmd::List{};
    if (name == "workloads") return connector_cmd::Workloads{};
    if (name == "show") return connector_cmd::Show{required_value(m, "connector")};
    if (name == "forget") return connector_cmd::Forget{required_value(m, "connector")};
    // A subcommand added to the grammar without a branch above ends here, so both functions must
    // change together.
    throw unknown_subcommand_error(name);
}

std::string find_connector(const CommandContext& ctx, std::string_view connector) {
    if (connector.find('/') == std::string_view::npos) return std::string(connector);
    const RecordDoc reply = api_get_record(*ctx.api, kConnectors);
    for (const Record item : reply.root()["items"].elements()) {
        if (item["name"].string() != connector) continue;
        const auto id = item["id"].string();
        if (id && !id->empty()) return std::string(*id);
        // The name matched but its id is unusable: later items are not tried, and the call ends in
        // the same error as an unknown name.
        break;
    }
    warn_if_more_pages(ctx, kConnectors, reply.root());
    throw no_connector_error(connector);
}

int run_connector(CommandContext& ctx, ConnectorCommand command) {
    if (std::holds_alternative<connector_cmd::List>(command)) {
        print_connector_list(ctx, get_first_page_record(ctx, kConnectors).root());
    } else if (std::holds_alternative<connector_cmd::Workloads>(command)) {
        print_workload_list(ctx, get_first_page_record(ctx, "/api/v1/workloads").root());
    } else if (const auto* show = std::get_if<connector_cmd::Show>(&command)) {
        const std::string segment = connector_segment(ctx, show->connector);
        const RecordDoc reply = api_get_record(*ctx.api, fmt::format("{}/{}", kConnectors, segment));
        print_connector_detail(ctx, reply.root());
    } else {
        // Forget is the one alternative left; with a fifth one and no branch for it, std::get
        // would throw std::bad_variant_access here.
        const auto& forget = std::get<connector_cmd::Forget>(command);
        // The arguments are evaluated before the call, so a connector that cannot be resolved
        // throws before any delete. The confirmation repeats the text the user typed, not the id
        // it resolved to.
        delete_and_confirm(ctx, kConnectors, connector_segment(ctx, forget.connector),
                           fmt::format("forgot {}", forget.connector));
    }
    return 0;
}

int run_connector(CommandContext& ctx, const Matches& matches) {
    return run_connector(ctx, connector_command_from_matches(matches));
}

}  // namespace cv::commands
