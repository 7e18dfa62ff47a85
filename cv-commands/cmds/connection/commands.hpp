// The `connection` and `inventory` commands: connections to outside systems that write host
// labels, their runs (held runs applied or discarded), the Grafana Cloud flow (connection.cpp), and
// the records pushed to an inventory connection (inventory.cpp). For each: the rows the root table
// lists, the command value its matches are read into, its grammar (an augment function the root
// table calls), the reader of that value, and its handler (the dispatch arm).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

// ---- connection ----

namespace connection_cmd {
struct List {};
struct Show {
    std::string connection;
};
struct Create {
    std::filesystem::path file;
};
struct Update {
    std::string connection;
    std::filesystem::path file;
};
struct Delete {
    std::string connection;
};
struct Runs {
    std::string connection;
};
struct Run {
    std::string connection;
};
struct Apply {
    std::string connection;
    std::string run;
};
struct Discard {
    std::string connection;
    std::string run;
};
struct CloudSetup {
    std::string connection;
};
struct CloudDiscover {
    std::string file;  // a file name, or "-" for standard input
};
struct CloudManage {
    std::string connection;
    std::string action;  // check, renew or disconnect
};
struct CloudExport {
    std::string connection;
    std::string layer_path;
    std::string signal;  // metrics or logs
    std::optional<std::string> change_set;
    std::vector<std::string> measurements;
    std::vector<std::string> inputs;
    std::vector<std::string> labels;  // KEY=VALUE as typed; split by the handler
    std::string min_assurance = "low";
};
}  // namespace connection_cmd

// The thirteen subcommands of `connection`, in declaration order.
using ConnectionCommand =
    std::variant<connection_cmd::List, connection_cmd::Show, connection_cmd::Create, connection_cmd::Update,
                 connection_cmd::Delete, connection_cmd::Runs, connection_cmd::Run, connection_cmd::Apply,
                 connection_cmd::Discard, connection_cmd::CloudSetup, connection_cmd::CloudDiscover,
                 connection_cmd::CloudManage, connection_cmd::CloudExport>;

// The commands of `connection`.
inline constexpr CommandRow kConnectionCommands[] = {
    {"list", Effect::remote_read, "Connections with their last and held runs"},
    {"show", Effect::remote_read, "One connection"},
    {"create", Effect::remote_write,
     "Create a connection from a JSON file (name, kind, config, credential, label_keys, limits)"},
    {"update", Effect::remote_write,
     "Update a connection from a JSON file (config, credential, label_keys, limits, enabled)"},
    {"delete", Effect::remote_write, "Delete a connection with the labels it wrote"},
    {"runs", Effect::remote_read, "Runs, newest first"},
    {"run", Effect::remote_write, "Run a pulled connection now (directory: a team sync) and wait for it"},
    {"apply", Effect::remote_write, "Apply a held run"},
    {"discard", Effect::remote_write, "Discard a held run"},
    {"cloud-setup", Effect::remote_read,
     "Inspect a linked Grafana Cloud stack and the provider resources it owns (tenant admin)"},
    {"cloud-discover", Effect::remote_write,
     "Preview discovered endpoints with a management CAP JSON request (use - for stdin)"},
    {"cloud-manage", Effect::remote_write,
     "Check, renew or disconnect the connection's management credential"},
    {"cloud-export", Effect::remote_write,
     "Draft the next step of sending a Layer's data to the stack: its writer Secret, then its Route"},
};

void connection_command_augment(CommandSpec& cmd);
// The command the matches chose. A missing or unknown subcommand, or a required value the matches
// lack, is a usage error with the parser's message.
ConnectionCommand connection_command_from_matches(const Matches& matches);

// ---- inventory ----

namespace inventory_cmd {
struct Push {
    std::string connection;
    std::filesystem::path file;
    bool dry_run = false;
};
struct Records {
    std::string connection;
    bool missing = false;
};
}  // namespace inventory_cmd

using InventoryCommand = std::variant<inventory_cmd::Push, inventory_cmd::Records>;

// The commands of `inventory`.
inline constexpr CommandRow kInventoryCommands[] = {
    {"push", Effect::remote_write, "Replace an inventory connection's records from a CSV or JSON file"},
    {"records", Effect::remote_read, "The connection's records and whether their hosts report"},
};

void inventory_command_augment(CommandSpec& cmd);
InventoryCommand inventory_command_from_matches(const Matches& matches);

// ---- handlers (the dispatch arms) ----

int run_connection(CommandContext& ctx, const Matches& matches);
int run_inventory(CommandContext& ctx, const Matches& matches);
int run_connection(CommandContext& ctx, ConnectionCommand command);
int run_inventory(CommandContext& ctx, InventoryCommand command);

// ---- shared ----

// "/api/v1/connections/{name}" with the name as one path segment. An empty name is the usage error
// "CONNECTION must not be empty": it would address the whole collection.
std::string connection_api_path(std::string_view name);

// What a push of a local file to `resource_path` + "/push" prints and returns. The file (relative to
// the working directory) is read once as UTF-8 text and sent unchanged as the body, "text/csv" when
// its extension is "csv" in any case, "application/json" otherwise; "?dry_run=true" with `dry_run`.
// A dry run prints the would-be effect and returns 3 when the reply's `exceeded` is a non-empty
// array; a real push prints the run it started with `print_run` and returns 3 when its `state` is
// "held". An output failure is thrown, so it wins over the held status.
using RunView = void (*)(const CommandContext&, const Record&);
int push_file(const CommandContext& ctx, std::string_view resource_path, const std::filesystem::path& file,
              bool dry_run, RunView print_run);

// The content type of a pushed file, by the extension of its last component.
std::string_view push_content_type(const std::filesystem::path& file);

}  // namespace cv::commands
