/*
 * Shows monitor replies as a listing, a table of runs, or the detail of one monitor. Each view is
 * driven by a static column table that pairs a heading with the place of its value in the reply.
 * The two print functions pass print_view both the raw reply and a callback that builds the text,
 * so the choice of output mode stays in one place. The detail view joins a block of fields, an
 * optional reason line and an optional table of runner states.
 */
#include "cv-commands/views/suite/monitor.hpp"

#include "cv-commands/output/print.hpp"

namespace cv::commands {

// A source starting with "/" is a path into a nested object: "/runners/total" is the total inside
// runners, while "name" is a field of the item itself.
ListingTable monitor_list_table() {
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"TEST", "test"},
                                          {"ENV", "environment"},
                                          {"OWNER", "owner"},
                                          {"INTERVAL", "interval"},
                                          {"RUNNERS", "/runners/total"},
                                          {"PASSED", "/runners/passed"},
                                          {"FAILED", "/runners/failed"},
                                          {"ERROR", "/runners/error"},
                                          {"STALE", "/runners/stale"},
                                          {"LAST RUN", "last_run_at"}};
    return json_columns_table(kColumns);
}

void print_monitor_runs(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"RUNNER", "/runner/name"},
                                          {"RESULT", "result"},
                                          {"MS", "duration_ms"},
                                          {"RUN", "run_id"},
                                          {"MESSAGE", "message"}};
    // The table is built from the reply's items, whereas print_view receives the whole reply.
    print_view(ctx, reply, [&] { return render_json_table(reply["items"], kColumns, cell_form(ctx)); });
}

void print_monitor_detail(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kStates[] = {{"RUNNER", "host"},
                                         {"RESULT", "result"},
                                         {"STALE", "stale"},
                                         {"LAST RUN", "started_at"},
                                         {"MESSAGE", "message"}};
    print_view(ctx, reply, [&] {
        // The array size must grow with the list, since a twelfth line does not compile.
        // Structured fields such as params, selector and runners go through json_value_text, the
        // plain ones through json_field_text.
        const std::array<DetailLine, 11> lines{{{"name", json_field_text(reply, "name")},
                                                {"owner", json_field_text(reply, "owner")},
                                                {"path", json_field_text(reply, "path")},
                                                {"test", json_field_text(reply, "test")},
                                                {"environment", json_field_text(reply, "environment")},
                                                {"params", json_value_text(reply["params"])},
                                                {"interval", json_field_text(reply, "interval")},
                                                {"timeout", json_field_text(reply, "timeout")},
                                                {"selector", json_value_text(reply["selector"])},
                                                {"runners", json_value_text(reply["runners"])},
                                                {"last run", short_timestamp(reply, "last_run_at")}}};
        std::string text = render_fields(lines, cell_form(ctx));
        // The line appears only when the reason is a string, directly below the fields and ahead
        // of the blank line that opens the states table.
        if (const auto reason = reply["unplaced_reason"].string())
            text += "unplaced: " + std::string(*reason) + "\n";
        const Record states = reply["runner_states"];
        // Without states the table is left out altogether, so no bare header row is printed.
        if (states.is_array() && !states.empty())
            text += "\n" + render_json_table(states, kStates, cell_form(ctx));
        return text;
    });
}

}  // namespace cv::commands
