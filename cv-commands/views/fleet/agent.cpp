#include "cv-commands/views/fleet/agent.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

std::string artifact_ref_text(const json& ref) {
    std::string hash = "-";
    if (const std::string* h = json_string_member(ref, "hash")) {
        std::size_t pos = 0;
        for (int i = 0; i < 12 && pos < h->size(); ++i) next_code_point(*h, pos);
        hash = h->substr(0, pos);
    }
    const auto revision = core::json_as_i64(json_member(ref, "revision"));
    return revision ? fmt::format("r{} {}", *revision, hash) : hash;
}

std::string render_agent_detail(const json& agent) {
    std::string health = json_field_text(agent, "health");
    if (const std::string* m = json_string_member(agent, "health_message")) health += ": " + *m;
    std::string sync = json_field_text(agent, "sync");
    if (const std::string* r = json_string_member(agent, "sync_reason")) sync += " (" + *r + ")";
    std::vector<DetailLine> lines{
        {"host", json_field_text(agent, "host_name")},
        {"kind", json_field_text(agent, "kind")},
        {"version", json_field_text(agent, "version")},
        {"id", json_field_text(agent, "id")},
        {"external id", json_field_text(agent, "external_id")},
        {"health", std::move(health)},
        {"sync", std::move(sync)},
        {"desired", artifact_ref_text(json_member(agent, "desired"))},
        {"served", artifact_ref_text(json_member(agent, "served"))},
        {"applied", artifact_ref_text(json_member(agent, "applied"))},
        {"assurance", json_field_text(agent, "assurance")},
        {"identity", json_field_text(agent, "identity_subject")},
        {"pending approval", json_value_text(json_member(agent, "pending_approval"))},
        {"quarantined", json_member(agent, "quarantined") == json(true)
                            ? "yes: " + json_field_text(agent, "quarantine_reason")
                            : std::string("no")},
        {"last seen", short_timestamp(agent, "last_seen_at")},
        {"source ip", json_field_text(agent, "last_source_ip")},
    };
    if (!json_member(agent, "pin_id").is_null()) lines.push_back({"pin", json_field_text(agent, "pin_id")});
    if (!json_member(agent, "rollout_id").is_null()) {
        lines.push_back({"rollout", json_field_text(agent, "rollout_id")});
    }
    const json& flags = json_member(agent, "flags");
    if ((flags.is_object() || flags.is_array()) && !flags.empty())
        lines.push_back({"flags", json_value_text(flags)});
    return render_fields(lines);
}

void print_agent_detail(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] { return render_agent_detail(reply); });
}

void print_agent_config(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] { return string_or_empty(json_member(reply, "content")); });
}

void print_agent_live(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"ID", "component_id"},
                                          {"TYPE", "on_type"},
                                          {"RECEIVED", "received"},
                                          {"SENT", "sent"},
                                          {"OUTPUTS", "outs"}};
    print_view(ctx, reply, [&] {
        const json& result = json_member(reply, "result");
        const std::array<DetailLine, 3> lines{{{"state", json_field_text(reply, "state")},
                                               {"version", json_field_text(result, "version")},
                                               {"error", json_field_text(reply, "error")}}};
        json components = json_member(result, "components");
        if (components.is_array()) {
            for (json& c : components) {
                if (!c.is_object()) continue;
                const json& metrics = json_member(c, "metrics");
                json received = json_member(metrics, "received_events_total");
                json sent = json_member(metrics, "sent_events_total");
                c["outs"] =
                    fmt::format("{}", fmt::join(collect_output_counters(json_member(c, "outputs")), " "));
                c["received"] = std::move(received);
                c["sent"] = std::move(sent);
            }
        }
        return render_fields(lines) + render_json_table(components, kColumns);
    });
}

void print_agent_pipeline(const CommandContext& ctx, const json& reply) {
    static constexpr Column kComponents[] = {
        {"ID", "id"}, {"SECTION", "section"}, {"TYPE", "component_type"}, {"INSTANCE", "instance_key"}};
    static constexpr Column kEdges[] = {{"SOURCE", "source"}, {"OUTPUT", "output"}, {"TARGET", "target"}};
    print_view(ctx, reply, [&] {
        const json& topology = json_member(reply, "topology");
        const std::array<DetailLine, 3> lines{
            {{"artifact", json_field_text(reply, "artifact_hash")},
             {"history", json_field_text(reply, "history_status")},
             {"latest sample", json_field_text(reply, "latest_sample_at")}}};
        return render_fields(lines) + render_json_table(json_member(topology, "components"), kComponents) +
               "\nedges:\n" + render_json_table(json_member(topology, "edges"), kEdges);
    });
}

void print_agent_logs(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"TIME", "ts"},
                                          {"LEVEL", "level"},
                                          {"SOURCE", "source"},
                                          {"INSTANCE", "instance_key"},
                                          {"MESSAGE", "message"}};
    print_items_table(ctx, reply, kColumns);
}

void print_agent_units(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"COMPONENT", "component_id"}, {"UNIT", "unit_id"},
                                          {"TYPE", "unit_type"},         {"STATE", "state"},
                                          {"UPDATED", "updated_at"},     {"MESSAGE", "message"}};
    print_items_table(ctx, reply, kColumns);
}

void print_agent_events(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {
        {"TIME", "ts"}, {"FIELD", "field"}, {"FROM", "from"}, {"TO", "to"}, {"DETAIL", "detail"}};
    print_items_table(ctx, reply, kColumns);
}

void print_restart_requested(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply,
               [&] { return fmt::format("restart requested ({})\n", json_field_text(reply, "id")); });
}

void print_action_queued(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return fmt::format("queued {} action {}\n", json_field_text(reply, "type"),
                           json_field_text(reply, "id"));
    });
}

void print_diagnostics_requested(const CommandContext& ctx, const json& reply, std::string_view host) {
    print_view(ctx, reply, [&] {
        return fmt::format("requested diagnostics {} from {}\n", json_field_text(reply, "id"), host);
    });
}

void print_diagnostics_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"ACTION", "action_id"},
                                          {"STATE", "state"},
                                          {"SIZE", "size"},
                                          {"REQUESTED", "requested_at"},
                                          {"ERROR", "error"}};
    print_items_table(ctx, reply, kColumns);
}

void print_diagnostics_saved(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return fmt::format("wrote {} ({} bytes)\n", json_field_text(reply, "file"),
                           json_compact_text(json_member(reply, "size")));
    });
}

}  // namespace cv::commands
