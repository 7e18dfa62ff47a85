// The preview commands `validate`, `render`, `explain` and `impact`: the working copy's changes
// sent to the server's preview with the base revision, and the target agent of a host.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-core/agent_kind.hpp"

namespace cv::commands {

struct ValidateArgs {
    std::vector<std::string> paths;
};
struct RenderArgs {
    std::string host;
    std::optional<core::AgentKind> kind;
    std::optional<std::string> version;
    bool base = false;
};
struct ExplainArgs {
    std::string host;
    std::string key;
    std::optional<core::AgentKind> kind;
    bool base = false;
};
struct ImpactArgs {
    std::vector<std::string> by;
};

// --kind of `render` and `explain`: one of the agent kind names, letter case exact.
ArgSpec agent_kind_option(std::string help);

void validate_args_augment(CommandSpec& cmd);
ValidateArgs validate_args_from_matches(const Matches& matches);
void render_args_augment(CommandSpec& cmd);
RenderArgs render_args_from_matches(const Matches& matches);
void explain_args_augment(CommandSpec& cmd);
ExplainArgs explain_args_from_matches(const Matches& matches);
void impact_args_augment(CommandSpec& cmd);
ImpactArgs impact_args_from_matches(const Matches& matches);

// {"base_revision", "changes": [{"path", "content"}]} of the working copy found from the working
// directory (no changes with `base_only`); {} outside a working copy. With `oversized`, a working
// file too large to be a spec text is listed there and left out of the changes instead of failing.
nlohmann::json preview_overlay(const CommandContext& ctx, bool base_only,
                               std::vector<OversizedSpecFile>* oversized = nullptr);

// The agent a preview is for: {"agent_id"} when no version is given and exactly one agent of the
// kind runs on the host, else {"agent_kind", "agent_version", "host"}. Without a kind the host's
// one agent kind is taken; none or several are the usage errors "host {} has no agents; give
// --kind" and "host {} has several agent kinds; give --kind".
nlohmann::json resolve_preview_target(const CommandContext& ctx, const std::string& host,
                                      std::optional<core::AgentKind> kind,
                                      const std::optional<std::string>& version);

// The preview reply of POST `path` with `body`.
RecordDoc post_preview(const CommandContext& ctx, std::string_view path, const nlohmann::json& body);

int run_validate(CommandContext& ctx, const ValidateArgs& args);
int run_render(CommandContext& ctx, const RenderArgs& args);
int run_explain(CommandContext& ctx, const ExplainArgs& args);
int run_impact(CommandContext& ctx, const ImpactArgs& args);

int run_validate_command(CommandContext& ctx, const Matches& matches);
int run_render_command(CommandContext& ctx, const Matches& matches);
int run_explain_command(CommandContext& ctx, const Matches& matches);
int run_impact_command(CommandContext& ctx, const Matches& matches);

}  // namespace cv::commands
