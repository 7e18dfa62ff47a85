/*
 * Builds the text for change-set replies read through Record and passes it to the printing
 * helpers. Text that comes from the server goes through the cell and line helpers in the CellForm
 * chosen for the context, while fixed words and numbers may be formatted directly. The print
 * functions hand over a callable that renders the text from the reply. The code also supplies the
 * table row of a change set and the two readers that turn JSON items into diagnostics, the Record
 * one serving both validation sections.
 */
#include "cv-commands/views/changeset/changeset.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/impact_text.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// One place for the path to the diagnostics, so the summary, the submit text and the detail view
// pick the same ones.
std::vector<core::Diagnostic> validation_diagnostics(const Record& change_set) {
    return collect_diagnostics(change_set["validation"]["diagnostics"]);
}

// One line per diagnostic of the change set's `validation.diagnostics` that reads as one, printed in
// `form` (server text: on a terminal its line feeds cannot start lines of their own).
void append_validation_diagnostics(const Record& change_set, CellForm form, std::string& out) {
    for (const core::Diagnostic& d : validation_diagnostics(change_set)) {
        // The line feed is added outside the cell text, so it still ends the line whatever the
        // form does to feeds inside it.
        append_cell(core::diagnostic_line(d), form, out);
        out += '\n';
    }
}

// Gives the number without a prefix; callers write the "CS-" themselves.
std::string number_text(const Record& change_set) {
    return change_set["number"].compact_text();
}

}  // namespace

// Only the diagnostics need `form`: the last line holds just the number and fixed words. The
// verdict is the caller's and is not worked out from the diagnostics.
std::string render_validation_summary(const Record& change_set, bool passed, CellForm form) {
    std::string text;
    append_validation_diagnostics(change_set, form, text);
    text += fmt::format("CS-{}: validation {}\n", number_text(change_set), passed ? "passed" : "failed");
    return text;
}

// `form` is passed down to each section, because all of them can carry server text. Each section
// opens with a line feed that leaves a blank line above its heading.
std::string render_changeset(const Record& change_set, const Record& reviews, std::string_view link,
                             CellForm form) {
    const DetailLine lines[] = {
        {"change set", fmt::format("CS-{} {}", number_text(change_set), change_set["title"].string_or({}))},
        {"state", json_field_text(change_set, "state")},
        {"external ref", json_field_text(change_set, "external_ref")},
        {"author", json_field_text(change_set, "author")},
        {"base", revision_text(change_set["base_revision"])},
        {"files", json_field_text(change_set, "files_changed")},
        {"validated", json_value_text(change_set["validated"])},
        {"approved", json_value_text(change_set["approved"])},
        {"link", std::string(link)},
    };
    std::string text = render_fields(lines, form);

    // Collected before the heading, so diagnostics that cannot be read do not leave a heading with
    // nothing below it.
    const auto diagnostics = validation_diagnostics(change_set);
    if (!diagnostics.empty()) {
        text += "\nvalidation:\n";
        // The two-space indent and the line feed stay outside cell_text, which treats only the
        // diagnostic itself.
        for (const core::Diagnostic& d : diagnostics)
            text += "  " + cell_text(core::diagnostic_line(d), form) + "\n";
    }
    if (const Record impact = change_set["impact"]; impact.is_object()) {
        text += "\nimpact:\n";
        // With no group keys given, render_agents_impact takes the group columns from the `key`
        // members of the first group.
        append_indented(render_agents_impact(impact, {}, form), text);
    }
    if (const Record requirements = change_set["requirements"];
        requirements.is_array() && !requirements.empty()) {
        text += "\nrequirements:\n";
        for (const Record r : requirements.elements()) {
            // Team comes first and pattern is the fallback, so a requirement with both shows only
            // the team. With neither, nothing stands between the rule and the colon.
            std::string scope;
            if (const auto team = r["team"].string()) {
                scope = fmt::format(" ({})", *team);
            } else if (const auto pattern = r["pattern"].string()) {
                scope = fmt::format(" ({})", *pattern);
            }
            // An empty join is what drops the "approved by" part, so an unapproved requirement
            // ends after its reason.
            const std::string approvers =
                fmt::format("{}", fmt::join(collect_str_items(r["satisfied_by"]), ", "));
            // The line is formatted whole and without a line feed, then handed to append_line, so
            // rule, scope, reason and approvers all pass through `form` together.
            append_line(fmt::format("  [{}] {}{}: {}{}", r["satisfied"].is_true() ? "x" : " ",
                                    r["rule"].string_or({}), scope, r["reason"].string_or({}),
                                    approvers.empty() ? "" : " \u2014 approved by " + approvers),
                        form, text);
        }
    }
    // The reviews come from a separate reply and are read from its `items`; the columns below name
    // the members of one review.
    if (const Record items = reviews["items"]; items.is_array() && !items.empty()) {
        static constexpr Column kColumns[] = {{"REVIEWER", "reviewer"}, {"DECISION", "decision"},
                                              {"CURRENT", "current"},   {"AS", "acting_teams"},
                                              {"AT", "created_at"},     {"COMMENT", "comment"}};
        text += "\nreviews:\n";
        append_indented(render_json_table(items, kColumns, form), text);
    }
    return text;
}

// The seven headers line up by position with the seven cells of changeset_row below; change both
// together.
ListingTable changeset_list_table() {
    return item_rows_table({"CHANGE SET", "STATE", "APPROVED", "VALIDATED", "AUTHOR", "BASE", "TITLE"},
                           changeset_row);
}

// The form is asked of the context inside the callable, as part of making the text.
void print_changeset_validation(const CommandContext& ctx, const Record& reply, bool passed) {
    print_view(ctx, reply, [&] { return render_validation_summary(reply, passed, cell_form(ctx)); });
}

// The text holds two numbers, a count and the link, and is formatted without a CellForm.
// `revision` is the one being reverted, not a member of the reply.
void print_revert_draft(const CommandContext& ctx, const Record& reply, std::int64_t revision,
                        std::string_view link) {
    print_view(ctx, reply, [&] {
        return fmt::format("CS-{} draft reverting r{}: {} file(s)\n{}\n", number_text(reply), revision,
                           reply["files_changed"].compact_text(), link);
    });
}

// Uses print_line_view with a text that has no line feed, unlike the print_view callers here,
// which write their own.
void print_review_done(const CommandContext& ctx, const Record& reply, const Record& change_set) {
    print_line_view(ctx, reply, [&] {
        return fmt::format("{} CS-{} as {}", reply["decision"].string_or({}), number_text(change_set),
                           json_field_text(reply, "acting_teams"));
    });
}

void print_merged(const CommandContext& ctx, const Record& reply, const Record& change_set) {
    print_view(ctx, reply, [&] {
        // The first line is built from a number and a revision only; the rollout lines carry
        // server strings and so go through append_line.
        std::string text =
            fmt::format("merged CS-{} as {}\n", number_text(change_set), revision_text(reply["revision"]));
        // elements() yields nothing when the reply has no `rollouts` array, so the merge line then
        // stands alone without a type check.
        for (const Record r : reply["rollouts"].elements()) {
            append_line(fmt::format("rollout RO-{} ({}) {}", r["number"].compact_text(),
                                    r["agent_kind"].string_or({}), r["state"].string_or({})),
                        cell_form(ctx), text);
        }
        return text;
    });
}

void print_submitted(const CommandContext& ctx, const Record& reply, std::string_view link) {
    print_view(ctx, reply, [&] {
        std::string text;
        // Taken once and used for both the diagnostics and the state line, so they cannot differ
        // in form.
        const CellForm form = cell_form(ctx);
        append_validation_diagnostics(reply, form, text);
        // Only a boolean true adds ", approved": a change set 7 in state "open" reads "CS-7 open,
        // approved", or "CS-7 open" without it.
        append_line(fmt::format("CS-{} {}{}", number_text(reply), reply["state"].string_or({}),
                                reply["approved"].is_true() ? ", approved" : ""),
                    form, text);
        text += fmt::format("{}\n", link);
        return text;
    });
}

// The cell order is the header order of changeset_list_table. The row always has seven cells, so a
// missing member does not shift the later columns.
TableRow changeset_row(const Record& change_set) {
    return {"CS-" + change_set["number"].compact_text(), json_field_text(change_set, "state"),
            json_value_text(change_set["approved"]),     json_value_text(change_set["validated"]),
            json_field_text(change_set, "author"),       revision_text(change_set["base_revision"]),
            json_field_text(change_set, "title")};
}

// The result can be shorter than `items`, so an index into it does not name the same item in the
// input.
std::vector<core::Diagnostic> collect_diagnostics(std::span<const json> items) {
    std::vector<core::Diagnostic> out;
    for (const json& item : items) {
        if (auto d = core::diagnostic_from_json(item)) out.push_back(std::move(*d));
    }
    return out;
}

std::vector<core::Diagnostic> collect_diagnostics(const Record& items) {
    std::vector<core::Diagnostic> out;
    for (const Record item : items.elements()) {
        // A diagnostic is a few short members: it is read by the one reading rule of diagnostics.
        if (auto d = core::diagnostic_from_json(item.to_json())) out.push_back(std::move(*d));
    }
    return out;
}

}  // namespace cv::commands
