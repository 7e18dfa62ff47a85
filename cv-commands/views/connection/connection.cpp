/*
 * Renders connections and their runs as tables or as blocks of aligned lines. The two tables share
 * one scheme: a column list, a list of computed cells that replaces the columns whose value lies
 * deeper in the item, and a predicate that picks the items this applies to. The blocks are built
 * from render_connection_run, which serves a single run as well as the held and last runs inside a
 * connection's detail. Text is built inside the function given to print_view, with the cell form
 * taken from the context.
 */
#include "cv-commands/views/connection/connection.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/output/cells.hpp"
#include "cv-commands/views/common/impact_text.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

namespace {

// Chooses which items get the computed cells of both tables here; an item of another type is left
// to the ordinary column rules.
bool is_object_item(const Record& item) {
    return item.is_object();
}

std::string last_run_state_cell(const Record& item) {
    // The lookups are chained without a check in between, so an item with no `last_run` is read
    // the same way as one whose run has no state.
    return json_value_text(item["last_run"]["state"]);
}

std::string held_run_cell(const Record& item) {
    return item["held_run"].is_object() ? "yes" : "no";
}

std::string hosts_changed_cell(const Record& item) {
    return json_value_text(item["effect"]["hosts_changed"]);
}

std::string agents_changed_cell(const Record& item) {
    return json_value_text(item["effect"]["agents_changed"]);
}

}  // namespace

void print_connection_list(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},       {"KIND", "kind"},
                                          {"KEYS", "label_keys"}, {"ENABLED", "enabled"},
                                          {"LAST RUN", "last"},   {"HELD", "held"}};
    // The numbers are zero-based positions in kColumns: 4 is LAST RUN and 5 is HELD. Moving or
    // inserting a column means changing them too.
    static constexpr ComputedCell kComputed[] = {{4, last_run_state_cell}, {5, held_run_cell}};
    print_view(ctx, reply, [&] {
        return computed_items_table(reply["items"], kColumns, kComputed, is_object_item, cell_form(ctx));
    });
}

std::string render_connection_run(const Record& run, CellForm form) {
    const DetailLine lines[] = {{"run", json_field_text(run, "id")},
                                {"state", json_field_text(run, "state")},
                                {"error", json_field_text(run, "error")},
                                {"exceeded", json_field_text(run, "exceeded")},
                                {"approver", json_field_text(run, "approver")},
                                {"created", json_field_text(run, "created_at")}};
    return render_fields(lines, form) + render_target_impact(run["effect"], form);
}

void print_connection_run(const CommandContext& ctx, const Record& run) {
    print_view(ctx, run, [&] { return render_connection_run(run, cell_form(ctx)); });
}

void print_connection_detail(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] {
        // The credential itself is never printed, only whether `credential_set` is the boolean
        // true; any other value, such as the string "true", shows the dash.
        const DetailLine lines[] = {{"connection", json_field_text(reply, "name")},
                                    {"kind", json_field_text(reply, "kind")},
                                    {"config", json_compact_text(reply["config"])},
                                    {"credential", reply["credential_set"].is_true() ? "set" : "\u2013"},
                                    {"label keys", json_field_text(reply, "label_keys")},
                                    {"limits", json_compact_text(reply["limits"])},
                                    {"enabled", json_field_text(reply, "enabled")}};
        std::string text = render_fields(lines, cell_form(ctx));
        // Held and last may be the same run. With held id 7 and last id 7 only the held block
        // appears; with last id 8 both do, held first. When nothing is held, a last run with id 7
        // differs from the absent held id and is printed.
        const Record held = reply["held_run"];
        const Record last = reply["last_run"];
        if (held.is_object()) text += "\nheld run:\n" + render_connection_run(held, cell_form(ctx));
        // The ids compare as the JSON library compares values (1 equals 1.0).
        if (last.is_object() && last["id"].to_json() != held["id"].to_json()) {
            text += "\nlast run:\n" + render_connection_run(last, cell_form(ctx));
        }
        return text;
    });
}

void print_connection_runs(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {
        {"ID", "id"},         {"TRIGGER", "trigger"},   {"STATE", "state"},       {"HOSTS", "hosts"},
        {"AGENTS", "agents"}, {"EXCEEDED", "exceeded"}, {"CREATED", "created_at"}};
    // Positions 3 and 4 are HOSTS and AGENTS, both read from the item's `effect`.
    static constexpr ComputedCell kComputed[] = {{3, hosts_changed_cell}, {4, agents_changed_cell}};
    print_view(ctx, reply, [&] {
        return computed_items_table(reply["items"], kColumns, kComputed, is_object_item, cell_form(ctx));
    });
}

}  // namespace cv::commands
