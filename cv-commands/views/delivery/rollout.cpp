/*
 * Turns rollout, pin and release replies into printed text: label blocks, tables and one-line
 * confirmations. The print functions pass the reply and a lambda to the shared view helpers, and
 * the lambda builds the text when it is called. Row functions turn one JSON record into cells
 * whose order must match the header list used with them, so the two have to change together.
 * Smaller helpers for revisions, selectors, guardrails and change-set labels supply the pieces of
 * the detail text and the rows. The functions keep no state between calls.
 */
#include "cv-commands/views/delivery/rollout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-core/selector_table.hpp"

namespace cv::commands {

using nlohmann::json;

std::string render_rollout(const Record& rollout, CellForm form) {
    std::string state = json_field_text(rollout, "state");
    // A reason is appended just when it is a string: state "halted" with reason "errors" reads
    // "halted: errors", and a null reason leaves the state alone.
    if (const auto reason = rollout["halt_reason"].string()) {
        state += ": ";
        state += *reason;
    }
    // Change sets 12 and 15 print as "CS-12, CS-15"; an empty list prints "-" so that the label
    // still has a visible value.
    const auto labels = change_set_labels(rollout["change_sets"]);
    const std::array<DetailLine, 6> lines{{
        {"rollout",
         fmt::format("RO-{} {}", rollout["number"].compact_text(), json_field_text(rollout, "agent_kind"))},
        {"state", std::move(state)},
        {"revisions", rollout_revisions_text(rollout, form)},
        {"change sets", labels.empty() ? std::string("-") : fmt::format("{}", fmt::join(labels, ", "))},
        {"policy", json_field_text(rollout, "policy")},
        {"created", fmt::format("{} by {}", short_timestamp(rollout, "created_at"),
                                json_field_text(rollout, "created_by"))},
    }};
    std::string text = render_fields(lines, form);
    const auto rows = rows_of(rollout["stages"], rollout_stage_row);
    if (!rows.empty()) {
        text += '\n';
        // These headers pair by position with the cells of `rollout_stage_row`.
        text += render_table({"#", "STAGE", "STATE", "APPLIED", "BAKE", "GUARDRAILS"}, rows, form);
    }
    return text;
}

ListingTable rollout_list_table(CellForm form) {
    // `form` is captured by value because the row function can run after this call has returned,
    // when a reference to the parameter would dangle.
    return item_rows_table({"ROLLOUT", "AGENT KIND", "STATE", "REVISIONS", "STAGE", "CREATED"},
                           [form](const Record& rollout) { return rollout_row(rollout, form); });
}

void print_rollout_started(const CommandContext& ctx, const Record& reply) {
    print_line_view(ctx, reply, [&] {
        return fmt::format("started RO-{} ({}) {}", reply["number"].compact_text(),
                           json_field_text(reply, "agent_kind"),
                           rollout_revisions_text(reply, cell_form(ctx)));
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
        // The header order is that of the cells `pin_row` returns.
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
    print_view(ctx, reply, [&] { return render_json_table(reply["items"], kColumns, cell_form(ctx)); });
}

std::string selector_json_text(const Record& value) {
    // Parsing serves to tell an empty selector from one with terms; the printed text comes from
    // the original value. An exception from the conversion or the parse is turned into plain cell
    // text, so one odd selector does not stop the rest of a pin list from printing.
    try {
        const core::Selector selector = core::parse_selector_table(value.to_json());
        return selector.empty() ? std::string("(all hosts)") : value.compact_text();
    } catch (const std::exception&) {
        return json_value_text(value);
    }
}

std::optional<Record> current_rollout_stage(const Record& rollout) {
    const auto current = rollout["current_stage"].as_i64();
    const Record stages = rollout["stages"];
    // The null test must come first, since the next test dereferences `current`. A negative index
    // could not match the counter below, which starts at 0, so it returns early.
    if (!current || *current < 0 || !stages.is_array()) return std::nullopt;
    std::int64_t at = 0;
    for (const Record stage : stages.elements()) {
        // The match is by position in the array, not by the stage's own `idx`. With
        // `current_stage` 1 the first element compares 0 and is passed over, the second compares 1
        // and is returned; an index past the end falls out of the loop.
        if (at++ == *current) return stage;
    }
    return std::nullopt;
}

std::string rollout_revisions_text(const Record& rollout, CellForm form) {
    return fmt::format("{} {} {}", revision_text(rollout["from_revision"]), arrow_text(form),
                       revision_text(rollout["to_revision"]));
}

TableRow rollout_row(const Record& rollout, CellForm form) {
    // With no current stage the STAGE cell is "-", so the row keeps its six cells.
    const auto stage = current_rollout_stage(rollout);
    return {"RO-" + rollout["number"].compact_text(),
            json_field_text(rollout, "agent_kind"),
            json_field_text(rollout, "state"),
            rollout_revisions_text(rollout, form),
            stage ? json_field_text(*stage, "name") : std::string("-"),
            short_timestamp(rollout, "created_at")};
}

TableRow pin_row(const Record& pin) {
    std::string target;
    // A string `agent_id` decides the target alone, as "agent X"; the agent kinds and selector are
    // read just when it is missing or not a string.
    if (const auto agent = pin["agent_id"].string()) {
        target = "agent ";
        target += *agent;
    } else {
        target = json_value_text(pin["agent_kinds"]) + " " + selector_json_text(pin["selector"]);
    }
    return {json_field_text(pin, "id"),
            revision_text(pin["revision"]),
            std::move(target),
            json_value_text(pin["agents"]),
            json_value_text(pin["active_now"]),
            short_timestamp(pin, "starts_at"),
            short_timestamp(pin, "expires_at"),
            json_field_text(pin, "reason")};
}

std::vector<TableRow> collect_pin_rows(const Record& items) {
    return rows_of(items, pin_row);
}

TableRow rollout_stage_row(const Record& stage) {
    std::string guardrails;
    for (const Record g : stage["guardrails"].elements()) {
        // The separator goes in before each guardrail but the first, so two of them read "a; b"
        // with nothing trailing.
        if (!guardrails.empty()) guardrails += "; ";
        guardrails += guardrail_text(g);
    }
    return {json_value_text(stage["idx"]),
            json_field_text(stage, "name"),
            json_field_text(stage, "state"),
            fmt::format("{}/{}", stage["agents_applied"].i64_or_zero(), stage["agents_total"].i64_or_zero()),
            json_field_text(stage, "bake_time"),
            guardrails.empty() ? std::string("-") : std::move(guardrails)};
}

// The verdict is the reply's own `ok`, not a comparison made here. Value 0.996 is rounded to
// "1.00" while the threshold keeps its own form, so the two numbers may seem to disagree with the
// verdict. A missing value prints "-", and an `ok` that is not a boolean prints "?" instead of
// counting as a breach.
std::string guardrail_text(const Record& guardrail) {
    const auto value = guardrail["value"].as_number();
    const auto ok = guardrail["ok"].as_bool();
    return fmt::format("{} {}/{} {}", guardrail["name"].string_or({}),
                       value ? fmt::format("{:.2f}", *value) : std::string("-"),
                       json_value_text(guardrail["threshold"]), !ok ? "?" : (*ok ? "ok" : "BREACHED"));
}

std::vector<std::string> change_set_labels(const Record& change_sets) {
    std::vector<std::string> labels;
    // The size is asked for just when the value is an array; otherwise nothing is reserved.
    labels.reserve(change_sets.is_array() ? change_sets.size() : 0);
    for (const Record cs : change_sets.elements()) labels.push_back("CS-" + cs.compact_text());
    return labels;
}

}  // namespace cv::commands
