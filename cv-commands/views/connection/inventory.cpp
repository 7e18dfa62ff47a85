#include "cv-commands/views/connection/inventory.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-commands/workcopy/impact_text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// A copy of the reply's items with computed members added to each object item.
template <class Add>
json items_with(const json& reply, Add&& add) {
    json items = json_member(reply, "items");
    if (items.is_array()) {
        for (json& item : items) {
            if (item.is_object()) add(item);
        }
    }
    return items;
}

}  // namespace

UsageError error_from_message(std::string_view message) {
    return usage_error_from_string(std::string(message));
}

void print_value_pretty(const CommandContext& ctx, const json& reply) {
    write_output(ctx, json_pretty_text(reply));
}

void print_connection_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},       {"KIND", "kind"},
                                          {"KEYS", "label_keys"}, {"ENABLED", "enabled"},
                                          {"LAST RUN", "last"},   {"HELD", "held"}};
    print_view(ctx, reply, [&] {
        const json items = items_with(reply, [](json& item) {
            json last = json_member(json_member(item, "last_run"), "state");
            const bool held = json_member(item, "held_run").is_object();
            item["last"] = std::move(last);
            item["held"] = held;
        });
        return render_json_table(items, kColumns);
    });
}

std::string render_connection_run(const json& run) {
    const DetailLine lines[] = {{"run", json_field_text(run, "id")},
                                {"state", json_field_text(run, "state")},
                                {"error", json_field_text(run, "error")},
                                {"exceeded", json_field_text(run, "exceeded")},
                                {"approver", json_field_text(run, "approver")},
                                {"created", json_field_text(run, "created_at")}};
    return render_fields(lines) + render_target_impact(json_member(run, "effect"));
}

void print_connection_run(const CommandContext& ctx, const json& run) {
    print_view(ctx, run, [&] { return render_connection_run(run); });
}

void print_connection_detail(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        const json& credential_set = json_member(reply, "credential_set");
        const DetailLine lines[] = {
            {"connection", json_field_text(reply, "name")},
            {"kind", json_field_text(reply, "kind")},
            {"config", json_compact_text(json_member(reply, "config"))},
            {"credential", credential_set.is_boolean() && credential_set.get<bool>() ? "set" : "\u2013"},
            {"label keys", json_field_text(reply, "label_keys")},
            {"limits", json_compact_text(json_member(reply, "limits"))},
            {"enabled", json_field_text(reply, "enabled")}};
        std::string text = render_fields(lines);
        const json& held = json_member(reply, "held_run");
        const json& last = json_member(reply, "last_run");
        if (held.is_object()) text += "\nheld run:\n" + render_connection_run(held);
        if (last.is_object() && json_member(last, "id") != json_member(held, "id")) {
            text += "\nlast run:\n" + render_connection_run(last);
        }
        return text;
    });
}

void print_connection_runs(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {
        {"ID", "id"},         {"TRIGGER", "trigger"},   {"STATE", "state"},       {"HOSTS", "hosts"},
        {"AGENTS", "agents"}, {"EXCEEDED", "exceeded"}, {"CREATED", "created_at"}};
    print_view(ctx, reply, [&] {
        const json items = items_with(reply, [](json& item) {
            const json& effect = json_member(item, "effect");
            json agents = json_member(effect, "agents_changed");
            json hosts = json_member(effect, "hosts_changed");
            item["agents"] = std::move(agents);
            item["hosts"] = std::move(hosts);
        });
        return render_json_table(items, kColumns);
    });
}

void print_id_line(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        const std::string* id = json_string_member(reply, "id");
        return (id != nullptr ? *id : std::string()) + "\n";
    });
}

void print_inventory_records(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"KEY", "key"},
                                          {"HOST", "host"},
                                          {"LABELS", "labels"},
                                          {"AGENTS", "agents"},
                                          {"LAST SEEN", "last_seen_at"}};
    print_items_table(ctx, reply, kColumns);
}

}  // namespace cv::commands
