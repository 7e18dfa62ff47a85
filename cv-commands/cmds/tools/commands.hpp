// The tool commands: the seven `import` subcommands (import.cpp), `vector-vrl` and `telegraf-parse`
// (run_plugin.cpp), `catalog` (catalog.cpp) and `mib` (mib.cpp). Each command's record, grammar (an
// augment function the root table calls), the reading of its record from the matches, and its
// handler (the dispatch arm), all in the command's own file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"

namespace cv::spec {
struct ImportedLayer;
}  // namespace cv::spec

namespace cv::commands {

// ---- import ----

// `import vector`, `alloy`, `filebeat` and `winlogbeat`.
struct ImportVectorArgs {
    std::string path;
    std::string owner = "admins";
    std::optional<std::string> selector;
    std::int64_t precedence = 400;
    std::string prefix = "layers/imported";
};

struct ImportLogstashArgs {
    ImportVectorArgs common;
    bool escapes = false;
};

struct ImportHieraArgs {
    std::string dir;
    std::string owner = "admins";
    std::string prefix = "layers/hiera";
    std::vector<std::string> facts;  // VAR=LABEL, command-line order
};

struct ImportTelegrafArgs {
    ImportVectorArgs common;  // `path` holds DIR
    std::optional<std::string> local;
};

namespace import_cmd {
struct Telegraf {
    ImportTelegrafArgs args;
};
struct Vector {
    ImportVectorArgs args;
};
struct Logstash {
    ImportLogstashArgs args;
};
struct Alloy {
    ImportVectorArgs args;
};
struct Hiera {
    ImportHieraArgs args;
};
// `import filebeat` and `import winlogbeat`: one handler, the beat named by the subcommand.
struct Beat {
    ImportVectorArgs args;
    std::string beat;  // "filebeat" or "winlogbeat"
};
}  // namespace import_cmd

using ImportCommand = std::variant<import_cmd::Telegraf, import_cmd::Vector, import_cmd::Logstash,
                                   import_cmd::Alloy, import_cmd::Hiera, import_cmd::Beat>;

// Writes the files of `layers` below the working-copy root, all or nothing (temporary files beside
// the targets, renamed into place once every one is written; links never followed), then reports the
// layers: "{source} → {path} ({n} instance(s))" (the arrow as `arrow_text` gives it) with
// "  + {file}" and "  warning: {w}" lines, or {"items": [...]} in json mode. Paths that could not name a spec
// file, and one path given two different texts, fail before anything is written. Returns 0.
int write_import_results(const CommandContext& ctx, const WorkingRoot& root,
                         const std::vector<spec::ImportedLayer>& layers);

// The commands of `import`.
inline constexpr CommandRow kImportCommands[] = {
    {"telegraf", Effect::local_stage, "Turn a Telegraf config directory into layers"},
    {"vector", Effect::local_stage, "Turn a Vector config file or config directory into layers"},
    {"logstash", Effect::local_stage, "Turn a Logstash pipeline config file or directory into layers"},
    {"alloy", Effect::local_stage,
     "Turn an Alloy config file, or a directory Alloy loads as one, into a layer"},
    {"hiera", Effect::local_stage,
     "Turn a Hiera 5 hierarchy's telegraf::* data into Telegraf layers, a precedence band per level"},
    {"filebeat", Effect::local_stage,
     "Turn filebeat.yml, or a directory of Filebeat instances of one host, into an Elastic Agent layer with "
     "routes"},
    {"winlogbeat", Effect::local_stage,
     "Turn winlogbeat.yml, or a directory of Winlogbeat instances of one host, into an Elastic Agent layer "
     "with routes"},
};

void import_command_augment(CommandSpec& cmd);
ImportCommand import_command_from_matches(const Matches& matches);
int run_import(CommandContext& ctx, const ImportCommand& command);

// ---- vector-vrl and telegraf-parse ----

struct VectorVrlArgs {
    std::optional<std::string> version;
    std::string program;
    std::optional<std::string> time;
    std::optional<std::string> timezone;
    std::vector<std::string> tables;  // NAME=FILE, command-line order
    std::vector<std::string> events;
};

struct TelegrafParseArgs {
    std::optional<std::string> version;
    std::string parser;
    std::string config;
    std::optional<std::string> metric_name;
    std::optional<std::string> time;
    std::vector<std::string> samples;
};

void vector_vrl_args_augment(CommandSpec& cmd);
VectorVrlArgs vector_vrl_args_from_matches(const Matches& matches);
void telegraf_parse_args_augment(CommandSpec& cmd);
TelegrafParseArgs telegraf_parse_args_from_matches(const Matches& matches);

int run_vector_vrl(CommandContext& ctx, const VectorVrlArgs& args);
int run_telegraf_parse(CommandContext& ctx, const TelegrafParseArgs& args);

// ---- catalog ----

namespace catalog_cmd {
struct Search {
    std::string query;
    AgentKind kind = AgentKind::Telegraf;
    std::optional<std::string> version;
};
struct Show {
    AgentKind kind = AgentKind::Telegraf;
    std::string plugin;
    std::optional<std::string> version;
};
}  // namespace catalog_cmd

using CatalogCommand = std::variant<catalog_cmd::Search, catalog_cmd::Show>;

// The commands of `catalog`.
inline constexpr CommandRow kCatalogCommands[] = {
    {"search", Effect::remote_read, "Search plugins"},
    {"show", Effect::remote_read, "A plugin: options, schema, sample and docs"},
};

void catalog_command_augment(CommandSpec& cmd);
CatalogCommand catalog_command_from_matches(const Matches& matches);
int run_catalog(CommandContext& ctx, const CatalogCommand& command);

// ---- mib ----

struct MibArgs {
    std::vector<std::string> objects;
    bool telegraf = false;
    std::string instance = "inputs.snmp";
    std::vector<std::string> files;
};

void mib_args_augment(CommandSpec& cmd);
MibArgs mib_args_from_matches(const Matches& matches);
int run_mib(CommandContext& ctx, const MibArgs& args);

// ---- the dispatch arms: read the record, run the handler ----

int run_import_command(CommandContext& ctx, const Matches& matches);
int run_vector_vrl_command(CommandContext& ctx, const Matches& matches);
int run_telegraf_parse_command(CommandContext& ctx, const Matches& matches);
int run_catalog_command(CommandContext& ctx, const Matches& matches);
int run_mib_command(CommandContext& ctx, const Matches& matches);

}  // namespace cv::commands
