/*
 * Formats what the commands show about a single agent: its detail block, configuration text, live
 * counters, pipeline, logs, units, events, actions and diagnostics. Replies with a plain list go
 * through a column array and `print_items_table`, which pairs headers with JSON keys. Replies with
 * nested data are taken apart here: label lines come first, then tables built from the inner
 * arrays. The live view also relies on the two counter helpers at the end, which turn a
 * component's outputs into short texts that are joined into one cell. Confirmations are single
 * lines made from the reply and, for diagnostics, the caller's host name.
 */
#include "cv-commands/views/fleet/agent.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

// Shortens an artifact reference for display. Revision 7 with hash "abcdef0123456789" gives "r7
// abcdef012345"; without an integer revision the hash stands alone, and without a string hash its
// place is taken by "-", as in "r7 -".
std::string artifact_ref_text(const Record& ref) {
    std::string hash = "-";
    if (const auto h = ref["hash"].string()) {
        std::size_t pos = 0;
        // `pos` is a byte offset moved one code point at a time, so the cut after 12 characters
        // cannot split a multi-byte one. The size test stops at the end of a shorter hash, which
        // is then kept whole.
        for (int i = 0; i < 12 && pos < h->size(); ++i) next_code_point(*h, pos);
        hash = h->substr(0, pos);
    }
    const auto revision = ref["revision"].as_i64();
    return revision ? fmt::format("r{} {}", *revision, hash) : hash;
}

std::string render_agent_detail(const Record& agent, CellForm form) {
    std::string health = json_field_text(agent, "health");
    // Health and sync each get their explanation just when it is a string, in different forms: "H:
    // message" for health and "S (reason)" for sync.
    if (const auto m = agent["health_message"].string()) {
        health += ": ";
        health += *m;
    }
    std::string sync = json_field_text(agent, "sync");
    if (const auto r = agent["sync_reason"].string()) {
        sync += " (";
        sync += *r;
        sync += ')';
    }
    // A vector, unlike the fixed arrays of the other views, because the pin, rollout and flags
    // lines are added below just when they apply. The order here is the printed order, so those
    // three come last.
    std::vector<DetailLine> lines{
        {"host", json_field_text(agent, "host_name")},
        {"kind", json_field_text(agent, "kind")},
        {"version", json_field_text(agent, "version")},
        {"id", json_field_text(agent, "id")},
        {"external id", json_field_text(agent, "external_id")},
        {"health", std::move(health)},
        {"sync", std::move(sync)},
        {"desired", artifact_ref_text(agent["desired"])},
        {"served", artifact_ref_text(agent["served"])},
        {"applied", artifact_ref_text(agent["applied"])},
        {"assurance", json_field_text(agent, "assurance")},
        {"identity", json_field_text(agent, "identity_subject")},
        {"pending approval", json_value_text(agent["pending_approval"])},
        {"quarantined", agent["quarantined"].is_true() ? "yes: " + json_field_text(agent, "quarantine_reason")
                                                       : std::string("no")},
        {"last seen", short_timestamp(agent, "last_seen_at")},
        {"source ip", json_field_text(agent, "last_source_ip")},
    };
    if (!agent["pin_id"].is_null()) lines.push_back({"pin", json_field_text(agent, "pin_id")});
    if (!agent["rollout_id"].is_null()) lines.push_back({"rollout", json_field_text(agent, "rollout_id")});
    const Record flags = agent["flags"];
    // The type is tested before `empty()`, and both `{}` and `[]` add no line. A flags value of
    // another type, such as a string or number, is left out too.
    if ((flags.is_object() || flags.is_array()) && !flags.empty())
        lines.push_back({"flags", json_value_text(flags)});
    return render_fields(lines, form);
}

void print_agent_detail(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] { return render_agent_detail(reply, cell_form(ctx)); });
}

void print_agent_config(const CommandContext& ctx, const Record& reply) {
    // The configuration is returned as it stands, with no label, table or added newline, so the
    // output is the content itself. Content that is not a string gives empty text.
    print_view(ctx, reply, [&] { return std::string(reply["content"].string_or({})); });
}

void print_agent_live(const CommandContext& ctx, const Record& reply) {
    static constexpr std::string_view kHeaders[] = {"ID", "TYPE", "RECEIVED", "SENT", "OUTPUTS"};
    print_view(ctx, reply, [&] {
        // The version and components sit inside `result`, while the state and error are members of
        // the reply itself.
        const Record result = reply["result"];
        const std::array<DetailLine, 3> lines{{{"state", json_field_text(reply, "state")},
                                               {"version", json_field_text(result, "version")},
                                               {"error", json_field_text(reply, "error")}}};
        // Each component's counters: received and sent of its metrics, and its outputs' counters.
        CellTable rows;
        // One buffer serves the outputs cell of each row, which is why it is cleared on every
        // pass: without that, a component that is not an object would show the previous
        // component's counters.
        std::string cell;
        for (const Record c : result["components"].elements()) {
            const Record metrics = c["metrics"];
            // Cells are added one by one in the order of `kHeaders`, and `end_row` closes the row
            // after the fifth. Adding a header means adding a cell here, or later cells shift
            // under the wrong column.
            rows.add_cell(json_field_text(c, "component_id"));
            rows.add_cell(json_field_text(c, "on_type"));
            rows.add_cell(c.is_object() ? json_value_text(metrics["received_events_total"]) : "-");
            rows.add_cell(c.is_object() ? json_value_text(metrics["sent_events_total"]) : "-");
            cell.clear();
            // Outputs are joined with spaces, so two of them read "a=10 b=3". No outputs, or a
            // component that is not an object, leaves the buffer empty and the cell shows "-".
            if (c.is_object())
                cell = fmt::format("{}", fmt::join(collect_output_counters(c["outputs"]), " "));
            rows.add_cell(cell.empty() ? std::string_view("-") : std::string_view(cell));
            rows.end_row();
        }
        return render_fields(lines, cell_form(ctx)) + render_table(kHeaders, rows, cell_form(ctx));
    });
}

void print_agent_pipeline(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kComponents[] = {
        {"ID", "id"}, {"SECTION", "section"}, {"TYPE", "component_type"}, {"INSTANCE", "instance_key"}};
    static constexpr Column kEdges[] = {{"SOURCE", "source"}, {"OUTPUT", "output"}, {"TARGET", "target"}};
    print_view(ctx, reply, [&] {
        const Record topology = reply["topology"];
        const std::array<DetailLine, 3> lines{
            {{"artifact", json_field_text(reply, "artifact_hash")},
             {"history", json_field_text(reply, "history_status")},
             {"latest sample", json_field_text(reply, "latest_sample_at")}}};
        // The components table comes directly after the label lines; the edges table is set off by
        // an empty line and its own "edges:" heading, since both tables belong to the same
        // topology.
        return render_fields(lines, cell_form(ctx)) +
               render_json_table(topology["components"], kComponents, cell_form(ctx)) + "\nedges:\n" +
               render_json_table(topology["edges"], kEdges, cell_form(ctx));
    });
}

void print_agent_logs(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"TIME", "ts"},
                                          {"LEVEL", "level"},
                                          {"SOURCE", "source"},
                                          {"INSTANCE", "instance_key"},
                                          {"MESSAGE", "message"}};
    // `print_items_table` takes the whole reply, so unlike the pipeline view no inner array is
    // picked out here.
    print_items_table(ctx, reply, kColumns);
}

void print_agent_units(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"COMPONENT", "component_id"}, {"UNIT", "unit_id"},
                                          {"TYPE", "unit_type"},         {"STATE", "state"},
                                          {"UPDATED", "updated_at"},     {"MESSAGE", "message"}};
    print_items_table(ctx, reply, kColumns);
}

void print_agent_events(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {
        {"TIME", "ts"}, {"FIELD", "field"}, {"FROM", "from"}, {"TO", "to"}, {"DETAIL", "detail"}};
    print_items_table(ctx, reply, kColumns);
}

void print_restart_requested(const CommandContext& ctx, const Record& reply) {
    print_line_view(ctx, reply,
                    [&] { return fmt::format("restart requested ({})", json_field_text(reply, "id")); });
}

void print_action_queued(const CommandContext& ctx, const Record& reply) {
    print_line_view(ctx, reply, [&] {
        return fmt::format("queued {} action {}", json_field_text(reply, "type"),
                           json_field_text(reply, "id"));
    });
}

void print_diagnostics_requested(const CommandContext& ctx, const Record& reply, std::string_view host) {
    // The id comes from the reply but the host is the caller's argument, printed unchanged.
    print_line_view(ctx, reply, [&] {
        return fmt::format("requested diagnostics {} from {}", json_field_text(reply, "id"), host);
    });
}

void print_diagnostics_list(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"ACTION", "action_id"},
                                          {"STATE", "state"},
                                          {"SIZE", "size"},
                                          {"REQUESTED", "requested_at"},
                                          {"ERROR", "error"}};
    print_items_table(ctx, reply, kColumns);
}

// Takes a `json` value where the other views take a `Record`, so the size is read with the `json`
// helpers. A file "d.zip" of size 2048 prints "wrote d.zip (2048 bytes)".
void print_diagnostics_saved(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return fmt::format("wrote {} ({} bytes)\n", json_field_text(reply, "file"),
                           json_compact_text(json_member(reply, "size")));
    });
}

// ---- library values, read as records ----

std::string output_counter_text(const Record& output) {
    // The counter may arrive as a JSON string or as a number. A string is appended without its
    // quotes, which the compact JSON text would keep, so both "42" and 42 print as "out=42" for
    // output "out". A missing id leaves the part before the equals sign empty.
    const Record sent = output["sent_events_total"];
    std::string text(output["output_id"].string_or({}));
    text += '=';
    if (const auto s = sent.string()) {
        text += *s;
    } else {
        text += sent.compact_text();
    }
    return text;
}

// Keeps the order of the outputs in the reply, one text per output; `print_agent_live` joins them
// into its OUTPUTS cell.
std::vector<std::string> collect_output_counters(const Record& outputs) {
    std::vector<std::string> texts;
    for (const Record output : outputs.elements()) texts.push_back(output_counter_text(output));
    return texts;
}

}  // namespace cv::commands
