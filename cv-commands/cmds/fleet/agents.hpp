// `agents`, `agents summary` and `agents pipelines`: the rows the root table lists, the record the
// matches are read into, the grammar (an augment function the root table calls), the reader of that
// record, and the handler (the dispatch arm). What they print is in views/fleet/listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

// The filter options of `agents`.
struct AgentFilter {
    std::optional<std::string> selector;
    std::vector<AgentKind> kind;  // command-line order, duplicates kept
    std::optional<std::string> health;
    std::optional<std::string> sync;
    std::optional<std::string> sync_reason;
    std::optional<std::string> version;
};

struct AgentsSummary {
    std::vector<std::string> by;  // at least one key, command-line order
    std::optional<std::string> selector;
    std::optional<AgentKind> kind;
};

struct AgentsPipelines {
    std::string measure;
    std::uint32_t minutes = 60;
    std::optional<std::string> kind;  // vector, telegraf or logstash
    std::optional<std::string> selector;
    std::uint32_t limit = 20;
};

using AgentsCommand = std::variant<AgentsSummary, AgentsPipelines>;

struct AgentsArgs {
    std::optional<AgentsCommand> command;
    AgentFilter filter;
    std::optional<std::string> sort;
};

// The commands of `agents`.
inline constexpr CommandRow kAgentsCommands[] = {
    {"summary", Effect::remote_read, "Counts grouped by health, sync, version, revisions or label keys"},
    {"pipelines", Effect::remote_read,
     "Vector, Telegraf and Logstash agents ranked by a component measure over a window"},
};

void agents_args_augment(CommandSpec& cmd);
AgentsArgs agents_args_from_matches(const Matches& matches);

int run_agents(CommandContext& ctx, const Matches& matches);
int run_agents(CommandContext& ctx, AgentsArgs args);

}  // namespace cv::commands
