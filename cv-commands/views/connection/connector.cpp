#include "cv-commands/views/connection/connector.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// Calls `add` on every object item of a copy of `items` (a null item becomes an empty object
// first); other items stay as they are and print from their own fields.
template <class Add>
json with_added_members(const json& items, Add&& add) {
    json copy = items;
    if (!copy.is_array()) return copy;
    for (json& item : copy) {
        if (item.is_null()) item = json::object();
        if (item.is_object()) add(item);
    }
    return copy;
}

}  // namespace

void print_connector_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},           {"ONLINE", "online"},
                                          {"VERSION", "version"},     {"ASSURANCE", "assurance"},
                                          {"INSTANCES", "instances"}, {"LAST SEEN", "last_seen_at"}};
    print_items_table(ctx, reply, kColumns);
}

void print_workload_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {
        {"NAME", "name"},       {"STATE", "state"}, {"REASON", "reason"},  {"VERSION", "version"},
        {"APPLIED", "applied"}, {"READY", "ready"}, {"REMOVED", "removed"}};
    print_view(ctx, reply, [&] {
        const json items = with_added_members(json_member(reply, "items"), [](json& item) {
            const json& status = json_member(item, "status");
            json ready = fmt::format("{}/{}", core::json_i64_or_zero(json_member(status, "ready_replicas")),
                                     core::json_i64_or_zero(json_member(status, "replicas")));
            json version = json_member(json_member(json_member(item, "desired"), "spec"), "version");
            item["ready"] = std::move(ready);
            item["version"] = std::move(version);
            if (json_member(item, "reason").is_null()) item["reason"] = "";
        });
        return render_json_table(items, kColumns);
    });
}

void print_connector_detail(const CommandContext& ctx, const json& reply) {
    static constexpr Column kWorkloads[] = {{"NAME", "name"},
                                            {"MANAGED", "managed"},
                                            {"REPLICAS", "replicas"},
                                            {"READY", "ready_replicas"},
                                            {"PODS", "pods"}};
    static constexpr Column kConditions[] = {{"TYPE", "type"}, {"MESSAGE", "message"}};
    static constexpr Column kInstances[] = {{"HOST", "host"}, {"WORKLOAD", "workload"}, {"HEALTH", "health"},
                                            {"SYNC", "sync"}, {"VERSION", "version"},   {"FLAGS", "flags"}};
    print_view(ctx, reply, [&] {
        const std::array<DetailLine, 7> lines{{{"name", json_field_text(reply, "name")},
                                               {"id", json_field_text(reply, "id")},
                                               {"online", json_field_text(reply, "online")},
                                               {"version", json_field_text(reply, "version")},
                                               {"platform", json_field_text(reply, "platform")},
                                               {"assurance", json_field_text(reply, "assurance")},
                                               {"last seen", json_field_text(reply, "last_seen_at")}}};
        const json workloads = with_added_members(json_member(reply, "workloads"), [](json& item) {
            const json& pods = json_member(item, "pods");
            const std::size_t count = pods.is_array() ? pods.size() : 0;
            item["pods"] = count;
        });
        std::string text = render_fields(lines);
        text += "\nworkloads:\n";
        text += render_json_table(workloads, kWorkloads);
        const json& conditions = json_member(reply, "conditions");
        if (conditions.is_array() && !conditions.empty()) {
            text += "\nconditions:\n";
            text += render_json_table(conditions, kConditions);
        }
        text += "\ninstances:\n";
        text += render_json_table(json_member(reply, "instance_list"), kInstances);
        return text;
    });
}

}  // namespace cv::commands
