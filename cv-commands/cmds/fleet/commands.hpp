// The fleet commands `agent` (agent.cpp), and `hosts`, `host` and `placements` (hosts.cpp); `agents`
// has its own header (agents.hpp). For each: the rows the root table lists, the record its matches
// are read into, its grammar (an augment function the root table calls), the reader of that record,
// and its handler (the dispatch arm). What they print is in views/fleet/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/cmds/enroll/enroll.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

// ---- agent ----

// HOST and the optional --kind that name one agent instance.
struct AgentRef {
    std::string host;
    std::optional<AgentKind> kind;
};

namespace agent_cmd {
struct Show {
    AgentRef agent_ref;
};
struct Config {
    AgentRef agent_ref;
    bool desired = false;
    bool served = false;
    bool applied = false;
};
struct Pipeline {
    AgentRef agent_ref;
    std::string which;
    std::string measure;
    std::uint32_t minutes = 15;
};
struct Live {
    AgentRef agent_ref;
};
struct Tap {
    AgentRef agent_ref;
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    std::uint32_t limit = 5;
    std::uint32_t interval_ms = 500;
    std::uint32_t seconds = 10;
    std::optional<std::uint32_t> max_events;
};
struct Restart {
    AgentRef agent_ref;
};
struct Logs {
    AgentRef agent_ref;
    std::optional<std::string> level;
};
struct Events {
    AgentRef agent_ref;
};
struct Approve {
    AgentRef agent_ref;
    std::vector<std::string> labels;
};
struct Quarantine {
    AgentRef agent_ref;
    std::string reason;
};
struct Release {
    AgentRef agent_ref;
};
struct Action {
    AgentRef agent_ref;
    std::string action;
    std::vector<std::string> data;
};
struct RevokeCredential {
    AgentRef agent_ref;
};
struct Forget {
    AgentRef agent_ref;
};
}  // namespace agent_cmd

namespace diagnostics_cmd {
struct Request {
    std::string host;
    bool cpu = false;
};
struct List {
    std::string host;
};
struct Download {
    std::string host;
    std::string action;
    std::optional<std::string> out;
};
}  // namespace diagnostics_cmd

using DiagnosticsCommand =
    std::variant<diagnostics_cmd::Request, diagnostics_cmd::List, diagnostics_cmd::Download>;

// The sixteen subcommands of `agent`, in declaration order.
using AgentCommand =
    std::variant<agent_cmd::Show, agent_cmd::Config, agent_cmd::Pipeline, agent_cmd::Live, agent_cmd::Tap,
                 agent_cmd::Restart, agent_cmd::Logs, agent_cmd::Events, agent_cmd::Approve,
                 agent_cmd::Quarantine, agent_cmd::Release, agent_cmd::Action, DiagnosticsCommand,
                 agent_cmd::RevokeCredential, agent_cmd::Forget, EnrollArgs>;

// The commands of `agent`.
inline constexpr CommandRow kAgentCommands[] = {
    {"show", Effect::remote_read, "Health, sync and reason, desired/served/applied, flags, identity"},
    {"config", Effect::remote_read, "A rendered config of the agent"},
    {"pipeline", Effect::remote_read,
     "Configuration graph of a Vector, Telegraf, Logstash or Elastic Agent instance and its runtime history"},
    {"live", Effect::remote_read,
     "The components a pod enrolled through a connector runs, with counters, from its API"},
    {"tap", Effect::remote_run,
     "Sample the events of a Vector, Logstash or Telegraf agent (or a pod enrolled through a connector), "
     "redacted; prints them as JSON lines"},
    {"restart", Effect::remote_write, "Restart the pod of an agent enrolled through a connector"},
    {"logs", Effect::remote_read, "Heartbeat logs, or component and unit state for Elastic Agent"},
    {"events", Effect::remote_read, "Status transitions"},
    {"approve", Effect::remote_write, "Approve a pending enrollment, optionally setting manual labels"},
    {"quarantine", Effect::remote_write, "Stop config and secret delivery"},
    {"release", Effect::remote_write, "Resume config and secret delivery"},
    {"action", Effect::remote_write, "Queue an action (Elastic Agent), e.g. settings log_level=debug"},
    {"diagnostics request", Effect::remote_write,
     "Ask the Elastic Agent on HOST for a bundle (REQUEST_DIAGNOSTICS)"},
    {"diagnostics list", Effect::remote_read, "Requests and bundles of the Elastic Agent on HOST"},
    {"diagnostics download", Effect::remote_write,
     "Download a ready bundle (secret-admin; recorded as a secret delivery)"},
    {"revoke-credential", Effect::remote_write, "Force re-enrollment"},
    {"forget", Effect::remote_write, "Forget the instance"},
    {"enroll", Effect::remote_write, "Enroll this machine and write the env file"},
};

void agent_command_augment(CommandSpec& cmd);
// The record of the subcommand the matches chose. A missing or unknown subcommand, or a required
// value the matches lack, is a usage error with the parser's message.
AgentCommand agent_command_from_matches(const Matches& matches);

// ---- hosts and host ----

struct HostsArgs {
    std::optional<std::string> selector;
    std::optional<std::string> kind;
    std::optional<std::string> sort;
};

namespace host_cmd {
struct Show {
    std::string host;
};
struct Label {
    std::string host;
    std::vector<std::string> labels;
};
struct Forget {
    std::string host;
};
struct Owner {
    std::string selector;
    std::optional<std::string> team;
    bool none = false;
};
struct SetAvailability {
    std::string host;
    std::string availability;
};
}  // namespace host_cmd

using HostCommand = std::variant<host_cmd::Show, host_cmd::Label, host_cmd::Forget, host_cmd::Owner,
                                 host_cmd::SetAvailability>;

void hosts_args_augment(CommandSpec& cmd);
HostsArgs hosts_args_from_matches(const Matches& matches);
// The commands of `host`.
inline constexpr CommandRow kHostCommands[] = {
    {"show", Effect::remote_read, "Labels by source, agents, matching layers"},
    {"label", Effect::remote_write, "Set (KEY=VALUE) or remove (KEY-) manual labels"},
    {"forget", Effect::remote_write, "Forget the host and revoke its agents' credentials"},
    {"owner", Effect::remote_write,
     "Set or clear the owner team of the hosts a selector matches (an admin's assignment)"},
    {"set-availability", Effect::remote_write, "Set a host's availability (always_on or intermittent)"},
};

void host_command_augment(CommandSpec& cmd);
HostCommand host_command_from_matches(const Matches& matches);

// ---- handlers (the dispatch arms) ----

int run_agent(CommandContext& ctx, const Matches& matches);
int run_hosts(CommandContext& ctx, const Matches& matches);
int run_host(CommandContext& ctx, const Matches& matches);
int run_placements(CommandContext& ctx, const Matches& matches);

int run_agent(CommandContext& ctx, AgentCommand command);
int run_hosts(CommandContext& ctx, HostsArgs args);
int run_host(CommandContext& ctx, HostCommand command);

}  // namespace cv::commands
