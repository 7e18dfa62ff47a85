#include "cv-commands/views/rollout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/view.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

std::string revisions_text(const json& rollout) {
    return fmt::format("r{} → r{}", json_compact_text(json_member(rollout, "from_revision")),
                       json_compact_text(json_member(rollout, "to_revision")));
}

}  // namespace

std::string render_rollout(const json& rollout) {
    std::string state = json_field_text(rollout, "state");
    if (const std::string* reason = json_string_member(rollout, "halt_reason")) state += ": " + *reason;
    const auto labels = change_set_labels(json_member(rollout, "change_sets"));
    const std::array<DetailLine, 6> lines{{
        {"rollout", fmt::format("RO-{} {}", json_compact_text(json_member(rollout, "number")),
                                json_field_text(rollout, "agent_kind"))},
        {"state", std::move(state)},
        {"revisions", revisions_text(rollout)},
        {"change sets", labels.empty() ? std::string("-") : fmt::format("{}", fmt::join(labels, ", "))},
        {"policy", json_field_text(rollout, "policy")},
        {"created", fmt::format("{} by {}", short_timestamp(rollout, "created_at"),
                                json_field_text(rollout, "created_by"))},
    }};
    std::string text = render_fields(lines);
    const auto rows = rows_of(json_member(rollout, "stages"), rollout_stage_row);
    if (!rows.empty()) {
        text += '\n';
        text += render_table({"#", "STAGE", "STATE", "APPLIED", "BAKE", "GUARDRAILS"}, rows);
    }
    return text;
}

ListingTable rollout_list_table() {
    return item_rows_table({"ROLLOUT", "AGENT KIND", "STATE", "REVISIONS", "STAGE", "CREATED"}, rollout_row);
}

void print_rollout_list(const CommandContext& ctx, const json& reply) {
    print_listing_reply(ctx, reply, rollout_list_table());
}

void print_rollout_started(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return fmt::format("started RO-{} ({}) {}\n", json_compact_text(json_member(reply, "number")),
                           json_field_text(reply, "agent_kind"), revisions_text(reply));
    });
}

void print_rollout_state(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return fmt::format("RO-{}: {}\n", json_compact_text(json_member(reply, "number")),
                           json_field_text(reply, "state"));
    });
}

void print_rollout_detail(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] { return render_rollout(reply); });
}

void print_pin_list(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return render_table({"ID", "REVISION", "TARGET", "AGENTS", "ACTIVE", "FROM", "UNTIL", "REASON"},
                            collect_pin_rows(json_member(reply, "items")));
    });
}

void print_pin_created(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return fmt::format("pin {} to r{}: {} agent(s)\n", json_field_text(reply, "id"),
                           json_compact_text(json_member(reply, "revision")),
                           json_value_text(json_member(reply, "agents")));
    });
}

void print_release_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {
        {"AGENT KIND", "agent_kind"}, {"REVISION", "revision"}, {"ROLLOUT", "rollout_id"}, {"SET", "set_at"}};
    print_items_table(ctx, reply, kColumns);
}

}  // namespace cv::commands
