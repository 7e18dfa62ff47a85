#include "cv-commands/views/connection/targets.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/output/view_rows.hpp"
#include "cv-commands/views/connection/inventory.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

std::vector<std::string> target_attr_keys(const json& targets) {
    // Views into the reply while collecting: a name shared by every target is copied once.
    std::set<std::string_view> names;
    if (targets.is_array()) {
        for (const json& target : targets) {
            const json& attrs = json_member(target, "attrs");
            if (!attrs.is_object()) continue;
            for (auto it = attrs.begin(); it != attrs.end(); ++it) names.insert(it.key());
        }
    }
    return {names.begin(), names.end()};
}

std::string render_targets_table(const json& targets) {
    const std::vector<std::string> keys = target_attr_keys(targets);
    std::vector<std::string> headers{"KEY", "ADDRESS", "NAME"};
    headers.reserve(keys.size() + 3);
    for (const std::string& k : keys) headers.push_back(unicode_upper(k));
    return render_table(std::span<const std::string>(headers), key_address_name_rows(targets, keys));
}

void print_target_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"OWNER", "owner"},
                                          {"SOURCE", "source"},
                                          {"CONNECTION", "connection"},
                                          {"VERSION", "/version/version"},
                                          {"TARGETS", "/version/count"},
                                          {"USES", "uses"}};
    print_items_table(ctx, reply, kColumns);
}

void print_target_detail(const CommandContext& ctx, const json& reply, bool version) {
    print_view(ctx, reply, [&] {
        std::vector<DetailLine> lines;
        if (version) {
            lines = {{"version", json_field_text(reply, "version")},
                     {"targets", json_field_text(reply, "count")},
                     {"created", json_field_text(reply, "created_at")}};
        } else {
            lines = {{"name", json_field_text(reply, "name")},
                     {"owner", json_field_text(reply, "owner")},
                     {"source", json_field_text(reply, "source")},
                     {"connection", json_field_text(reply, "connection")},
                     {"version", json_field_text(reply, "/version/version")},
                     {"targets", json_field_text(reply, "total")},
                     {"uses", json_field_text(reply, "uses")},
                     {"held run", json_field_text(reply, "/held_run/id")}};
        }
        return render_fields(lines) + "\n" + render_targets_table(json_member(reply, "targets"));
    });
}

void print_target_versions(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {
        {"VERSION", "version"}, {"TARGETS", "count"}, {"RUN", "run_id"}, {"CREATED", "created_at"}};
    print_items_table(ctx, reply, kColumns);
}

void print_target_diff(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        std::string text =
            fmt::format("v{} → v{}\n", json_field_text(reply, "against"), json_field_text(reply, "version"));
        for (auto [member, sign] : {std::pair{"added", '+'}, std::pair{"removed", '-'}}) {
            const json& items = json_member(reply, member);
            if (!items.is_array()) continue;
            for (const json& item : items) {
                text += fmt::format("{} {} {}\n", sign, json_field_text(item, "key"),
                                    json_field_text(item, "attrs"));
            }
        }
        const json& changed = json_member(reply, "changed");
        if (changed.is_array()) {
            for (const json& item : changed) {
                const json& before = json_member(item, "before");
                const json& after = json_member(item, "after");
                text += fmt::format("~ {} {} → {}\n", json_field_text(after, "key"),
                                    json_field_text(before, "attrs"), json_field_text(after, "attrs"));
            }
        }
        return text;
    });
}

void print_target_runs(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"RUN", "id"},
                                          {"TRIGGER", "trigger"},
                                          {"STATE", "state"},
                                          {"TARGETS", "/effect/targets/count"},
                                          {"ADDED", "/effect/targets/added"},
                                          {"REMOVED", "/effect/targets/removed"},
                                          {"VERSION", "/effect/targets/version"},
                                          {"CREATED", "created_at"}};
    print_items_table(ctx, reply, kColumns);
}

void print_target_run(const CommandContext& ctx, const json& reply) {
    print_connection_run(ctx, reply);
}

}  // namespace cv::commands
