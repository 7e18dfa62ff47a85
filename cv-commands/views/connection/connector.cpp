/*
 * Renders connectors, their workloads and the detail of a single connector. The connector list
 * maps reply fields straight to columns, while the workload tables replace some columns with cells
 * computed from nested members. The detail view joins aligned fields with up to three titled
 * tables, in a fixed order, into one text. The cell functions tolerate missing parts and show
 * zeros for absent counts.
 */
#include "cv-commands/views/connection/connector.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

namespace {

// Workload items that are objects or null show their computed cells (a null item reads as an empty
// object); other items print from their own fields.
bool is_object_or_null_item(const Record& item) {
    return item.is_object() || item.is_null();
}

// This is the version asked for in the desired spec, not one reported by a running workload.
std::string workload_version_cell(const Record& item) {
    return json_value_text(item["desired"]["spec"]["version"]);
}

std::string workload_ready_cell(const Record& item) {
    const Record status = item["status"];
    // Two ready replicas out of three give "2/3". A count that is missing or not an integer reads
    // as 0, so a workload without a status shows "0/0".
    return fmt::format("{}/{}", status["ready_replicas"].i64_or_zero(), status["replicas"].i64_or_zero());
}

std::string workload_pods_cell(const Record& item) {
    const Record pods = item["pods"];
    // The table shows how many pods there are, not the pods themselves; the array check keeps an
    // object or string from being counted by its own size.
    return fmt::format("{}", pods.is_array() ? pods.size() : 0);
}

}  // namespace

void print_connector_list(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},           {"ONLINE", "online"},
                                          {"VERSION", "version"},     {"ASSURANCE", "assurance"},
                                          {"INSTANCES", "instances"}, {"LAST SEEN", "last_seen_at"}};
    print_listing_reply(ctx, reply, json_columns_table(kColumns));
}

void print_workload_list(const CommandContext& ctx, const Record& reply) {
    // REASON needs nothing computed: a missing, null or empty reason all show as "-".
    static constexpr Column kColumns[] = {
        {"NAME", "name"},       {"STATE", "state"}, {"REASON", "reason"},  {"VERSION", "version"},
        {"APPLIED", "applied"}, {"READY", "ready"}, {"REMOVED", "removed"}};
    // Zero-based positions in kColumns: 3 is VERSION and 5 is READY. They must follow the columns
    // when the order changes, or the cells land under the wrong heading.
    static constexpr ComputedCell kComputed[] = {{3, workload_version_cell}, {5, workload_ready_cell}};
    print_view(ctx, reply, [&] {
        return computed_items_table(reply["items"], kColumns, kComputed, is_object_or_null_item,
                                    cell_form(ctx));
    });
}

void print_connector_detail(const CommandContext& ctx, const Record& reply) {
    // READY holds the plain ready count here, with REPLICAS in its own column, unlike the joined
    // "2/3" cell of the workload list.
    static constexpr Column kWorkloads[] = {{"NAME", "name"},
                                            {"MANAGED", "managed"},
                                            {"REPLICAS", "replicas"},
                                            {"READY", "ready_replicas"},
                                            {"PODS", "pods"}};
    // Position 4 is PODS, which would otherwise show the `pods` member itself in place of its
    // length.
    static constexpr ComputedCell kPods[] = {{4, workload_pods_cell}};
    static constexpr Column kConditions[] = {{"TYPE", "type"}, {"MESSAGE", "message"}};
    static constexpr Column kInstances[] = {{"HOST", "host"}, {"WORKLOAD", "workload"}, {"HEALTH", "health"},
                                            {"SYNC", "sync"}, {"VERSION", "version"},   {"FLAGS", "flags"}};
    print_view(ctx, reply, [&] {
        // The array size must match the number of lines: one line more does not compile, while one
        // fewer leaves a default-made line at the end.
        const std::array<DetailLine, 7> lines{{{"name", json_field_text(reply, "name")},
                                               {"id", json_field_text(reply, "id")},
                                               {"online", json_field_text(reply, "online")},
                                               {"version", json_field_text(reply, "version")},
                                               {"platform", json_field_text(reply, "platform")},
                                               {"assurance", json_field_text(reply, "assurance")},
                                               {"last seen", json_field_text(reply, "last_seen_at")}}};
        std::string text = render_fields(lines, cell_form(ctx));
        text += "\nworkloads:\n";
        // Uses the same predicate as the workload list, so a null workload becomes a row with 0
        // pods.
        text += computed_items_table(reply["workloads"], kWorkloads, kPods, is_object_or_null_item,
                                     cell_form(ctx));
        const Record conditions = reply["conditions"];
        // Only this section vanishes when it has nothing to show; the workloads and instances
        // headings are printed even if their arrays are empty.
        if (conditions.is_array() && !conditions.empty()) {
            text += "\nconditions:\n";
            text += render_json_table(conditions, kConditions, cell_form(ctx));
        }
        text += "\ninstances:\n";
        // The rows come from `instance_list`, whereas the connector list fills its INSTANCES
        // column from `instances`.
        text += render_json_table(reply["instance_list"], kInstances, cell_form(ctx));
        return text;
    });
}

}  // namespace cv::commands
