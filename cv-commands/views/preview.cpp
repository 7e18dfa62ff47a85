/*
 * Builds the texts of the validate, explain, impact, log and push previews from plain JSON values.
 * For most of them a text function does the formatting and a print function wraps it in a lambda
 * for print_view; the impact view calls its renderer directly. Members are fetched with
 * json_member and checked for their type before use, so a reply with an unexpected shape gives a
 * shorter text.
 */
#include "cv-commands/views/preview.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/explain_rows.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/output/rows.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/impact_text.hpp"
#include "cv-core/diagnostic.hpp"
#include "cv-core/json_util.hpp"
#include "cv-spec/rules/trace.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;

}  // namespace

std::string validate_summary_text(const json& reply, const std::optional<std::set<std::string>>& filter,
                                  bool ok) {
    std::string out;
    std::int64_t hidden_errors = 0;
    const json& diagnostics = json_member(reply, "diagnostics");
    // Iterating a JSON value also works on an object or a single scalar, which would yield members
    // that are not diagnostics, so only an array is walked.
    if (diagnostics.is_array()) {
        for (const json& item : diagnostics) {
            const auto d = core::diagnostic_from_json(item);
            if (!d) continue;
            // An unset or empty filter shows everything, and a diagnostic without a file is shown
            // whatever the filter says.
            if (filter && !filter->empty() && d->file && !path_selected(*d->file, *filter)) {
                // A hidden error is still counted for the last line, so a failed result is not
                // left unexplained; hidden diagnostics of lower severity are dropped without a
                // trace.
                if (d->severity == core::Severity::error) ++hidden_errors;
                continue;
            }
            out += core::diagnostic_line(*d);
            out += '\n';
        }
    }
    const json& checked = json_member(reply, "checked");
    std::string versions;
    const json& agent_versions = json_member(checked, "agent_versions");
    if (agent_versions.is_array()) {
        for (const json& v : agent_versions) {
            // get_ref throws on any other type, so the check must come first.
            if (!v.is_string()) continue;
            if (!versions.empty()) versions += ", ";
            versions += v.get_ref<const std::string&>();
        }
    }
    // The verdict is the caller's ok, not derived from the diagnostics. With 3 files, 2 artifacts
    // and versions 1.4 and 1.5 the line reads "ok: 3 file(s) changed, 2 artifact(s) rendered for
    // 1.4, 1.5"; two hidden errors add "; 2 error(s) in other files".
    out += fmt::format(
        "{}: {} file(s) changed, {} artifact(s) rendered{}{}\n", ok ? "ok" : "failed",
        core::json_i64_or_zero(json_member(checked, "files")),
        core::json_i64_or_zero(json_member(checked, "artifacts")),
        versions.empty() ? std::string() : " for " + versions,
        hidden_errors >= 1 ? fmt::format("; {} error(s) in other files", hidden_errors) : std::string());
    return out;
}

void print_validate_summary(const CommandContext& ctx, const json& reply,
                            const std::optional<std::set<std::string>>& filter, bool ok) {
    print_view(ctx, reply, [&] { return validate_summary_text(reply, filter, ok); });
}

std::string explain_text(const json& reply) {
    return spec::format_resolution_trace(explain_entries(reply));
}

void print_explain(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] { return explain_text(reply); });
}

void print_impact(const CommandContext& ctx, const json& reply, std::span<const std::string> by) {
    print_view(ctx, reply, [&] { return render_agents_impact(reply, by); });
}

std::string spec_log_text(const json& reply, bool with_path) {
    // The same with_path goes to the rows and picks the headers below, so the CHANGE column is
    // present in both or in neither.
    const auto rows = history_rows(json_member(reply, "items"), with_path);
    if (with_path)
        return render_table({"REVISION", "CREATED", "AUTHOR", "CHANGE SET", "CHANGE", "MESSAGE"}, rows);
    return render_table({"REVISION", "CREATED", "AUTHOR", "CHANGE SET", "MESSAGE"}, rows);
}

void print_spec_log(const CommandContext& ctx, const json& reply, const std::optional<std::string>& path) {
    // Only the presence of a path matters here; its value does not filter the items.
    print_view(ctx, reply, [&] { return spec_log_text(reply, path.has_value()); });
}

std::string push_effect_text(const json& reply, bool would_be_held) {
    std::string out = render_target_impact(json_member(reply, "effect"));
    // The flag comes from the caller; the reply only supplies the limit that was exceeded and who
    // decides.
    if (would_be_held) {
        out += fmt::format("would be held: exceeds {} (decided by {})\n", json_field_text(reply, "exceeded"),
                           json_field_text(reply, "approver"));
    }
    return out;
}

void print_push_effect(const CommandContext& ctx, const json& reply, bool would_be_held) {
    print_view(ctx, reply, [&] { return push_effect_text(reply, would_be_held); });
}

}  // namespace cv::commands
