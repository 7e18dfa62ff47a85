// The `targets` commands: the server's target sets, their kept versions, the differences between
// versions, their runs, and the push of a set's targets from a local CSV or JSON file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

namespace targets_cmd {
struct List {};
struct Show {
    std::string name;
    std::optional<std::int32_t> version;
    std::optional<std::string> q;
};
struct Versions {
    std::string name;
};
struct Diff {
    std::string name;
    std::int32_t version = 0;
    std::optional<std::int32_t> against;
};
struct Runs {
    std::string name;
};
struct Push {
    std::string name;
    std::filesystem::path file;
    bool dry_run = false;
};
}  // namespace targets_cmd

// The six subcommands of `targets`, in declaration order.
using TargetsCommand = std::variant<targets_cmd::List, targets_cmd::Show, targets_cmd::Versions,
                                    targets_cmd::Diff, targets_cmd::Runs, targets_cmd::Push>;

// The commands of `targets`.
inline constexpr CommandRow kTargetsCommands[] = {
    {"list", Effect::remote_read,
     "Target sets with their source, current version and the uses that read them"},
    {"show", Effect::remote_read, "A set's targets, of its current version or of one version"},
    {"versions", Effect::remote_read, "The kept versions of a set"},
    {"diff", Effect::remote_read, "Targets added, removed and changed between two versions"},
    {"runs", Effect::remote_read, "A set's runs"},
    {"push", Effect::remote_write, "Replace a pushed set's targets from a CSV or JSON file"},
};

void targets_command_augment(CommandSpec& cmd);
// The command the matches chose; the parser's usage errors for what they lack.
TargetsCommand targets_command_from_matches(const Matches& matches);

int run_targets(CommandContext& ctx, const Matches& matches);
int run_targets(CommandContext& ctx, TargetsCommand command);

// "/api/v1/targets/{name}" with the name as one path segment. An empty name is the usage error
// "NAME must not be empty": it would address the whole collection.
std::string target_api_path(std::string_view name);

}  // namespace cv::commands
