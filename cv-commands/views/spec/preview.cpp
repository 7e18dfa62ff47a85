/*
 * Builds the texts of the validate, explain, impact, log and push previews from Records, in the
 * cell form of the output. The print functions take the form from the context and pass it down, so
 * the text functions themselves depend only on their arguments. Text from the reply is escaped
 * before the line feeds are added, either by a cell helper or, for the trace, by rewriting the
 * decoded entries before they are formatted.
 */
#include "cv-commands/views/spec/preview.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/impact_text.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-commands/views/spec/explain_rows.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-core/diagnostic.hpp"
#include "cv-spec/rules/trace.hpp"

namespace cv::commands {

std::string validate_summary_text(const Record& reply, const std::optional<std::set<std::string>>& filter,
                                  bool ok, CellForm form) {
    std::string out;
    std::int64_t hidden_errors = 0;
    for (const Record item : reply["diagnostics"].elements()) {
        // Diagnostics are few and small: each is read by the one diagnostic reader.
        const auto d = core::diagnostic_from_json(item.to_json());
        if (!d) continue;
        // A diagnostic is hidden only when the filter has entries, the diagnostic names a file and
        // that file is not selected; one without a file is shown under every filter.
        if (filter && !filter->empty() && d->file && !path_selected(*d->file, *filter)) {
            // Errors in unselected files are left out of the listing but counted, so the last line
            // can still mention them.
            if (d->severity == core::Severity::error) ++hidden_errors;
            continue;
        }
        // The line feed is added after the cell text, since one inside the text would be subject
        // to the escaping.
        append_cell(core::diagnostic_line(*d), form, out);
        out += '\n';
    }
    const Record checked = reply["checked"];
    std::string versions;
    for (const Record v : checked["agent_versions"].elements()) {
        const auto version = v.string();
        // Items that are not strings are skipped before the separator is added, so they leave no
        // stray comma.
        if (!version) continue;
        if (!versions.empty()) versions += ", ";
        versions += *version;
    }
    // Counts that are not integers print as 0. With ok false, 1 file, 0 artifacts, no versions and
    // one hidden error the line reads "failed: 1 file(s) changed, 0 artifact(s) rendered; 1
    // error(s) in other files".
    append_line(fmt::format("{}: {} file(s) changed, {} artifact(s) rendered{}{}", ok ? "ok" : "failed",
                            checked["files"].i64_or_zero(), checked["artifacts"].i64_or_zero(),
                            versions.empty() ? std::string() : " for " + versions,
                            hidden_errors >= 1 ? fmt::format("; {} error(s) in other files", hidden_errors)
                                               : std::string()),
                form, out);
    return out;
}

void print_validate_summary(const CommandContext& ctx, const Record& reply,
                            const std::optional<std::set<std::string>>& filter, bool ok) {
    print_view(ctx, reply, [&] { return validate_summary_text(reply, filter, ok, cell_form(ctx)); });
}

std::string explain_text(const Record& reply, CellForm form) {
    // These entries are decoded copies, so escaping them in place leaves the reply untouched.
    std::vector<ExplainRow> entries = explain_entries(reply);
    // In the bytes form the texts go to the trace exactly as the server sent them.
    if (form != CellForm::bytes) {
        // Key paths, file names, uses, target sets and directives are the server's words: each is
        // escaped as a cell is, so that every line of the trace stays one line. Values keep their
        // TOML text, which escapes controls itself and shows a multi-line string as a ''' block.
        const auto escape = [form](std::string& text) { text = cell_text(text, form); };
        for (ExplainRow& entry : entries) {
            escape(entry.path);
            for (ValueProvenance& c : entry.contributions) {
                escape(c.file);
                for (std::string& set : c.target_sets) escape(set);
                // The list holds pointers so that the loop changes the contribution itself and not
                // a copy. An unset text is skipped and stays unset, which keeps it distinct from
                // an empty one.
                for (std::optional<std::string>* text : {&c.template_file, &c.use, &c.directive}) {
                    if (*text) escape(**text);
                }
            }
        }
    }
    // Escaping has to be finished by now: the formatter adds the line structure, and escaping its
    // result would break that up.
    return spec::format_resolution_trace(entries);
}

void print_explain(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] { return explain_text(reply, cell_form(ctx)); });
}

void print_impact(const CommandContext& ctx, const Record& reply, std::span<const std::string> by) {
    print_view(ctx, reply, [&] { return render_agents_impact(reply, by, cell_form(ctx)); });
}

std::string spec_log_text(const Record& reply, bool with_path, CellForm form) {
    // The log rows are built on a library value until their builder reads records.
    const auto rows = history_rows(reply["items"], with_path);
    // The header list must follow the same flag as the rows: six columns with the path, five
    // without.
    if (with_path)
        return render_table({"REVISION", "CREATED", "AUTHOR", "CHANGE SET", "CHANGE", "MESSAGE"}, rows, form);
    return render_table({"REVISION", "CREATED", "AUTHOR", "CHANGE SET", "MESSAGE"}, rows, form);
}

void print_spec_log(const CommandContext& ctx, const Record& reply, const std::optional<std::string>& path) {
    // The path's value is not used, only whether one was given; that decides on the CHANGE column.
    print_view(ctx, reply, [&] { return spec_log_text(reply, path.has_value(), cell_form(ctx)); });
}

std::string push_effect_text(const Record& reply, bool would_be_held, CellForm form) {
    std::string out = render_target_impact(reply["effect"], form);
    // Whether the push would be held is the caller's decision; the reply only names the limit and
    // the approver. Otherwise the text ends with the impact.
    if (would_be_held) {
        append_line(fmt::format("would be held: exceeds {} (decided by {})",
                                json_field_text(reply, "exceeded"), json_field_text(reply, "approver")),
                    form, out);
    }
    return out;
}

void print_push_effect(const CommandContext& ctx, const Record& reply, bool would_be_held) {
    print_view(ctx, reply, [&] { return push_effect_text(reply, would_be_held, cell_form(ctx)); });
}

std::vector<TableRow> history_rows(const Record& items, bool with_path) {
    std::vector<TableRow> rows;
    // The size is used only for an array; for anything else no room is reserved.
    rows.reserve(items.is_array() ? items.size() : 0);
    for (const Record item : items.elements()) {
        TableRow row;
        row.reserve(with_path ? 6 : 5);
        row.push_back("r" + item["revision"].compact_text());
        row.push_back(short_timestamp(item, "created_at"));
        row.push_back(json_field_text(item, "created_by"));
        // Only an integer gives a label, so 12 prints as "CS-12" and a missing or null change set
        // as "-".
        const auto change_set = item["change_set"].as_i64();
        row.push_back(change_set ? fmt::format("CS-{}", *change_set) : std::string("-"));
        // This cell must come before the message, as CHANGE precedes MESSAGE in the headers of
        // spec_log_text.
        if (with_path) row.push_back(json_field_text(item, "change"));
        row.push_back(json_field_text(item, "message"));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace cv::commands
