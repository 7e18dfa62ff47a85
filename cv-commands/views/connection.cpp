/*
 * Prints the list and run views of connections, the inventory records, an id line and a raw reply
 * from plain JSON values. The two connection tables work on a copy of the reply's items:
 * items_with adds the values that sit deeper in an item, or must be derived, as top-level members,
 * and the column tables then name those members like ordinary fields. The reply itself stays
 * unchanged, so print_view still receives it as it arrived.
 */
#include "cv-commands/views/connection.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/json_util.hpp"
#include "cv-commands/messages.hpp"
#include "cv-commands/output.hpp"
#include "cv-commands/views/view.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// A copy of the reply's items with computed members added to each object item.
template <class Add>
json items_with(const json& reply, Add&& add) {
    // Taken by value, since the added members must not show up in the caller's reply.
    json items = json_member(reply, "items");
    if (items.is_array()) {
        for (json& item : items) {
            // Items that are not objects pass through untouched; writing a named member into a
            // number or string would make the JSON library throw.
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
            // A run counts as held only when `held_run` is an object, so null or a missing member
            // gives false.
            const bool held = json_member(item, "held_run").is_object();
            item["last"] = std::move(last);
            item["held"] = held;
        });
        return render_json_table(items, kColumns);
    });
}

void print_connection_runs(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {
        {"ID", "id"},         {"TRIGGER", "trigger"},   {"STATE", "state"},       {"HOSTS", "hosts"},
        {"AGENTS", "agents"}, {"EXCEEDED", "exceeded"}, {"CREATED", "created_at"}};
    print_view(ctx, reply, [&] {
        const json items = items_with(reply, [](json& item) {
            const json& effect = json_member(item, "effect");
            // Both counts are copied out of `effect`, which lies inside the item, before the item
            // gains its new members.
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
        // A missing or non-string id still gives a line, an empty one, so the output is one line
        // in every case.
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
