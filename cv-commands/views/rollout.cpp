/*
 * Formats the rollout, pin and release replies. Short confirmations go through print_line_view as
 * one line, lists and details through print_view or print_listing_reply. Cell texts come from
 * shared helpers such as rollout_revisions_text, so the detail and the "started" line show
 * revisions alike, and the header lists here must keep the cell order of the row builders they are
 * paired with.
 */
#include "cv-commands/views/rollout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/view.hpp"

namespace cv::commands {

std::string render_rollout(const Record& rollout, CellForm form) {
    // The halt reason is joined to the state: "halted" with reason "error rate" gives "halted:
    // error rate". Without a string reason the state stands alone.
    std::string state = json_field_text(rollout, "state");
    if (const auto reason = rollout["halt_reason"].string()) {
        state += ": ";
        state += *reason;
    }
    // Collected first because an empty list has to print "-" instead of an empty field.
    const auto labels = change_set_labels(rollout["change_sets"]);
    // The state text is moved into its line, so the variable must not be read after this point.
    const std::array<DetailLine, 6> lines{{
        {"rollout",
         fmt::format("RO-{} {}", rollout["number"].compact_text(), json_field_text(rollout, "agent_kind"))},
        {"state", std::move(state)},
        {"revisions", rollout_revisions_text(rollout)},
        {"change sets", labels.empty() ? std::string("-") : fmt::format("{}", fmt::join(labels, ", "))},
        {"policy", json_field_text(rollout, "policy")},
        {"created", fmt::format("{} by {}", short_timestamp(rollout, "created_at"),
                                json_field_text(rollout, "created_by"))},
    }};
    std::string text = render_fields(lines, form);
    const auto rows = rows_of(rollout["stages"], rollout_stage_row);
    // The empty line belongs to the stage table; a rollout without stages ends right after its
    // fields.
    if (!rows.empty()) {
        text += '\n';
        text += render_table({"#", "STAGE", "STATE", "APPLIED", "BAKE", "GUARDRAILS"}, rows, form);
    }
    return text;
}

ListingTable rollout_list_table() {
    // Six headers, filled by rollout_row once per item.
    return item_rows_table({"ROLLOUT", "AGENT KIND", "STATE", "REVISIONS", "STAGE", "CREATED"}, rollout_row);
}

void print_rollout_list(const CommandContext& ctx, const Record& reply) {
    print_listing_reply(ctx, reply, rollout_list_table());
}

void print_rollout_started(const CommandContext& ctx, const Record& reply) {
    print_line_view(ctx, reply, [&] {
        // The number is put in as compact text, so number 12 prints as "RO-12", the same form as
        // in the detail and the state line.
        return fmt::format("started RO-{} ({}) {}", reply["number"].compact_text(),
                           json_field_text(reply, "agent_kind"), rollout_revisions_text(reply));
    });
}

void print_rollout_state(const CommandContext& ctx, const Record& reply) {
    print_line_view(ctx, reply, [&] {
        return fmt::format("RO-{}: {}", reply["number"].compact_text(), json_field_text(reply, "state"));
    });
}

void print_rollout_detail(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] { return render_rollout(reply, cell_form(ctx)); });
}

void print_pin_list(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] {
        // Eight headers that must match the cells of collect_pin_rows in number and order.
        return render_table({"ID", "REVISION", "TARGET", "AGENTS", "ACTIVE", "FROM", "UNTIL", "REASON"},
                            collect_pin_rows(reply["items"]), cell_form(ctx));
    });
}

void print_pin_created(const CommandContext& ctx, const Record& reply) {
    print_line_view(ctx, reply, [&] {
        return fmt::format("pin {} to {}: {} agent(s)", json_field_text(reply, "id"),
                           revision_text(reply["revision"]), json_value_text(reply["agents"]));
    });
}

void print_release_list(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {
        {"AGENT KIND", "agent_kind"}, {"REVISION", "revision"}, {"ROLLOUT", "rollout_id"}, {"SET", "set_at"}};
    // Each column names a member of the item directly, so this table needs no row builder of its
    // own.
    print_view(ctx, reply, [&] { return render_json_table(reply["items"], kColumns, cell_form(ctx)); });
}

}  // namespace cv::commands
