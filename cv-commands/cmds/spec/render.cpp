// `render`: the configuration one agent of a host would receive with the working copy's changes.
#include <nlohmann/json.hpp>

#include "cv-commands/base/enums.hpp"
#include "cv-commands/cmds/spec/preview.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/diagnostic.hpp"

namespace cv::commands {

// Sends the overlay with one target agent to the server's render preview and turns the single
// reply into output and an exit status. Control runs from run_render_command through
// render_args_from_matches into run_render, and the argument names pushed by render_args_augment
// must be the ones read back there. The reply's diagnostics are read before anything is printed,
// since the exit status depends on them in both output formats.
ArgSpec agent_kind_option(std::string help) {
    ArgSpec kind = make_option("kind", "kind", "KIND", std::move(help));
    kind.values = enum_values<AgentKind>();
    return kind;
}

void render_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(make_positional("host", "HOST", "", true));
    cmd.args.push_back(agent_kind_option("Agent kind (default: the host's only agent)"));
    cmd.args.push_back(
        make_option("version", "version", "VERSION", "Render for a hypothetical agent of this version"));
    cmd.args.push_back(make_flag("base", "base", "Preview the base alone, without the overlay"));
}

RenderArgs render_args_from_matches(const Matches& matches) {
    RenderArgs args;
    args.host = required_value(matches, "host");
    if (auto kind = matches.get("kind")) args.kind = parse_enum<AgentKind>(*kind);
    args.version = matches.get("version");
    args.base = matches.flag("base");
    return args;
}

int run_render(CommandContext& ctx, const RenderArgs& args) {
    nlohmann::json body = preview_overlay(ctx, args.base);
    body["target"] = resolve_preview_target(ctx, args.host, args.kind, args.version);
    const RecordDoc doc = post_preview(ctx, "/api/v1/preview/render", body);
    const Record reply = doc.root();

    // An element the reader yields nothing for is skipped, so it is neither printed nor counted as
    // an error.
    std::vector<core::Diagnostic> diagnostics;
    for (const Record item : reply["diagnostics"].elements()) {
        // Diagnostics are few and small: each is read by the one diagnostic reader.
        if (auto d = core::diagnostic_from_json(item.to_json())) diagnostics.push_back(std::move(*d));
    }
    bool has_error = false;
    for (const core::Diagnostic& d : diagnostics)
        has_error = has_error || d.severity == core::Severity::error;
    // Status 3 needs both an error diagnostic and a null artifact_hash: an error beside a hash
    // still ends with 0, and so does a null hash with only milder diagnostics.
    const int status = has_error && reply["artifact_hash"].is_null() ? 3 : 0;

    // The JSON reply already carries the diagnostics, so they are not written again as error
    // lines.
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
        return status;
    }
    if (const auto content = reply["content"].string()) write_output(ctx, *content);
    const CellForm form = error_cell_form(ctx);
    for (const core::Diagnostic& d : diagnostics)
        write_error_line(ctx, cell_text(core::diagnostic_line(d), form));
    return status;
}

int run_render_command(CommandContext& ctx, const Matches& matches) {
    return run_render(ctx, render_args_from_matches(matches));
}

}  // namespace cv::commands
