/*
 * Builds the text for change-set replies held as nlohmann JSON and passes it to the printing
 * helpers. The render functions return a finished string, while the print functions give
 * print_view the reply together with a callable that makes the text. Diagnostics are written ahead
 * of the line with the outcome. Optional sections of the detail text appear only when their member
 * has the right type, and the lists among them only when they are not empty.
 */
#include "cv-commands/views/changeset.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/lists.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-commands/workcopy/impact_text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// One line per diagnostic of the change set's `validation.diagnostics` that reads as one.
void append_validation_diagnostics(const json& change_set, std::string& out) {
    // The diagnostics sit two levels down, in `validation` and then `diagnostics`. Both callers
    // add their outcome line after this, so the outcome stays below the details.
    for (const core::Diagnostic& d :
         collect_diagnostics(json_member(json_member(change_set, "validation"), "diagnostics"))) {
        out += core::diagnostic_line(d);
        out += '\n';
    }
}

// Gives the bare number; the callers put "CS-" or "RO-" style prefixes in their own format
// strings.
std::string number_text(const json& change_set) {
    return json_compact_text(json_member(change_set, "number"));
}

}  // namespace

// `passed` is the caller's verdict and is not derived from the diagnostics, so "passed" can well
// follow printed diagnostic lines.
std::string render_validation_summary(const json& change_set, bool passed) {
    std::string text;
    append_validation_diagnostics(change_set, text);
    text += fmt::format("CS-{}: validation {}\n", number_text(change_set), passed ? "passed" : "failed");
    return text;
}

// Starts with the label lines and then appends sections, each opening with a line feed that leaves
// a blank line above its heading. `reviews` is a reply of its own, apart from `change_set`.
std::string render_changeset(const json& change_set, const json& reviews, std::string_view link) {
    // Null when there is no title string, which then prints as empty text after the number.
    const std::string* title = json_string_member(change_set, "title");
    const DetailLine lines[] = {
        {"change set", fmt::format("CS-{} {}", number_text(change_set), title != nullptr ? *title : "")},
        {"state", json_field_text(change_set, "state")},
        {"external ref", json_field_text(change_set, "external_ref")},
        {"author", json_field_text(change_set, "author")},
        {"base", "r" + json_compact_text(json_member(change_set, "base_revision"))},
        {"files", json_field_text(change_set, "files_changed")},
        {"validated", json_value_text(json_member(change_set, "validated"))},
        {"approved", json_value_text(json_member(change_set, "approved"))},
        {"link", std::string(link)},
    };
    std::string text = render_fields(lines);

    // Collected before the heading is written, so a list in which no item reads as a diagnostic
    // leaves no empty "validation:" section.
    const auto diagnostics =
        collect_diagnostics(json_member(json_member(change_set, "validation"), "diagnostics"));
    if (!diagnostics.empty()) {
        text += "\nvalidation:\n";
        for (const core::Diagnostic& d : diagnostics) text += "  " + core::diagnostic_line(d) + "\n";
    }
    if (const json& impact = json_member(change_set, "impact"); impact.is_object()) {
        text += "\nimpact:\n";
        // The impact text is rendered as a block of its own and then indented as a whole under the
        // heading.
        append_indented(render_agents_impact(impact, {}), text);
    }
    if (const json& requirements = json_member(change_set, "requirements");
        requirements.is_array() && !requirements.empty()) {
        text += "\nrequirements:\n";
        for (const json& r : requirements) {
            // A team wins over a pattern when both are present: team "core" gives " (core)". With
            // neither, the scope stays empty and the rule is followed directly by the colon.
            std::string scope;
            if (const std::string* team = json_string_member(r, "team")) {
                scope = " (" + *team + ")";
            } else if (const std::string* pattern = json_string_member(r, "pattern")) {
                scope = " (" + *pattern + ")";
            }
            const std::string approvers =
                fmt::format("{}", fmt::join(collect_str_items(json_member(r, "satisfied_by")), ", "));
            // Comparing with json(true) accepts only the boolean; the number 1 or the string
            // "true" leaves the box blank.
            text += fmt::format("  [{}] {}{}: {}{}\n", json_member(r, "satisfied") == json(true) ? "x" : " ",
                                string_or_empty(json_member(r, "rule")), scope,
                                string_or_empty(json_member(r, "reason")),
                                approvers.empty() ? "" : " \u2014 approved by " + approvers);
        }
    }
    // Reviews are read from the `items` of their own reply, and an empty list prints no heading.
    if (const json& items = json_member(reviews, "items"); items.is_array() && !items.empty()) {
        static constexpr Column kColumns[] = {{"REVIEWER", "reviewer"}, {"DECISION", "decision"},
                                              {"CURRENT", "current"},   {"AS", "acting_teams"},
                                              {"AT", "created_at"},     {"COMMENT", "comment"}};
        text += "\nreviews:\n";
        append_indented(render_json_table(items, kColumns), text);
    }
    return text;
}

// Headers and the cells of changeset_row are matched by position, so a column added or moved here
// needs the same change there.
ListingTable changeset_list_table() {
    return item_rows_table({"CHANGE SET", "STATE", "APPROVED", "VALIDATED", "AUTHOR", "BASE", "TITLE"},
                           changeset_row);
}

void print_changeset_list(const CommandContext& ctx, const json& reply) {
    print_listing_reply(ctx, reply, changeset_list_table());
}

// `passed` only selects the closing word; the reply itself is handed on unchanged.
void print_changeset_validation(const CommandContext& ctx, const json& reply, bool passed) {
    print_view(ctx, reply, [&] { return render_validation_summary(reply, passed); });
}

// `revision` is the reverted revision given by the caller, while the draft's number and file count
// come from the reply.
void print_revert_draft(const CommandContext& ctx, const json& reply, std::int64_t revision,
                        std::string_view link) {
    print_view(ctx, reply, [&] {
        return fmt::format("CS-{} draft reverting r{}: {} file(s)\n{}\n", number_text(reply), revision,
                           json_compact_text(json_member(reply, "files_changed")), link);
    });
}

// The reply describes the review and supplies the decision and teams; the change-set number is
// taken from `change_set`.
void print_review_done(const CommandContext& ctx, const json& reply, const json& change_set) {
    print_view(ctx, reply, [&] {
        return fmt::format("{} CS-{} as {}\n", string_or_empty(json_member(reply, "decision")),
                           number_text(change_set), json_field_text(reply, "acting_teams"));
    });
}

// The merged number comes from `change_set`, the new revision and the rollouts from the reply.
void print_merged(const CommandContext& ctx, const json& reply, const json& change_set) {
    print_view(ctx, reply, [&] {
        std::string text = fmt::format("merged CS-{} as r{}\n", number_text(change_set),
                                       json_compact_text(json_member(reply, "revision")));
        const json& rollouts = json_member(reply, "rollouts");
        // The type check matters because iterating a JSON object would visit its member values,
        // and a scalar would be visited as its own single element.
        if (rollouts.is_array()) {
            for (const json& r : rollouts) {
                text += fmt::format("rollout RO-{} ({}) {}\n", json_compact_text(json_member(r, "number")),
                                    string_or_empty(json_member(r, "agent_kind")),
                                    string_or_empty(json_member(r, "state")));
            }
        }
        return text;
    });
}

void print_submitted(const CommandContext& ctx, const json& reply, std::string_view link) {
    print_view(ctx, reply, [&] {
        std::string text;
        // Diagnostics first, then number and state, with the link on the last line. ", approved"
        // again needs a boolean true.
        append_validation_diagnostics(reply, text);
        text +=
            fmt::format("CS-{} {}{}\n{}\n", number_text(reply), string_or_empty(json_member(reply, "state")),
                        json_member(reply, "approved") == json(true) ? ", approved" : "", link);
        return text;
    });
}

}  // namespace cv::commands
