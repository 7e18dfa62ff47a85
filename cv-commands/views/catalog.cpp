#include "cv-commands/views/catalog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/cells.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/view.hpp"

namespace cv::commands {

using nlohmann::json;

void print_catalog_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"SECTION", "section"},
                                          {"PLUGIN", "plugin"},
                                          {"SINCE", "since"},
                                          {"DEPRECATED", "deprecated"},
                                          {"DESCRIPTION", "description"}};
    print_items_table(ctx, reply, kColumns);
}

void print_catalog_plugin(const CommandContext& ctx, const json& reply, AgentKind kind,
                          std::string_view version) {
    print_view(ctx, reply, [&] {
        const std::array<DetailLine, 4> lines{{
            {"plugin", fmt::format("{}.{} ({} {})", json_field_text(reply, "section"),
                                   json_field_text(reply, "plugin"), enum_name(kind), version)},
            {"description", json_field_text(reply, "description")},
            {"since", json_field_text(reply, "since")},
            {"deprecated", json_value_text(json_member(reply, "deprecated"))},
        }};
        std::string text = render_fields(lines);
        const json& schema = json_member(reply, "schema");
        const json& properties = json_member(schema, "properties");
        if (properties.is_object()) {
            const auto required = collect_owner_hosts(json_member(schema, "required"));
            text += "\noptions:\n";
            append_indented(render_table({"OPTION", "TYPE", "REQUIRED", "DEFAULT", "DESCRIPTION"},
                                         collect_option_rows(properties, required)),
                            text);
        }
        if (const std::string* sample = json_string_member(reply, "sample");
            sample != nullptr && !sample->empty()) {
            text += "\nsample:\n";
            text += *sample;
            if (!sample->ends_with('\n')) text += '\n';
        }
        return text;
    });
}

void print_usage_list(const CommandContext& ctx, const json& agents) {
    static constexpr Column kColumns[] = {{"HOST", "host_name"},
                                          {"COLLECTED", "/runner/usage/last_collection"},
                                          {"PRODUCTS", "/runner/usage/products"},
                                          {"ERROR", "/runner/usage/error"}};
    print_view(ctx, agents, [&] {
        return render_json_table(agents, kColumns) +
               fmt::format("hosts collecting: {}\n", agents.is_array() ? agents.size() : 0);
    });
}

bool usage_list_has_error(const json& agents) {
    if (!agents.is_array()) return false;
    const FieldRef error("/runner/usage/error");
    for (const json& agent : agents) {
        const json* e = error.find(agent);
        if (e != nullptr && !e->is_null()) return true;
    }
    return false;
}

void print_usage_detail(const CommandContext& ctx, const json& detail) {
    print_view(ctx, detail, [&] {
        const json& collects = json_member(detail, "collects");
        const json& host = json_member(detail, "host");
        if (collects.is_null()) return fmt::format("{} collects no usage\n", json_value_text(host));
        const json& health = json_member(detail, "health");
        const std::array<DetailLine, 8> lines{{
            {"host", json_value_text(host)},
            {"object", json_value_text(json_member(collects, "object"))},
            {"interval", json_value_text(json_member(collects, "interval"))},
            {"port", json_value_text(json_member(collects, "port"))},
            {"unmapped", json_value_text(json_member(collects, "unmapped"))},
            {"collected", short_timestamp(health, "last_collection")},
            {"products seen", json_value_text(json_member(health, "products"))},
            {"error", json_value_text(json_member(health, "error"))},
        }};
        std::string text = render_fields(lines);
        const json& products = json_member(collects, "products");
        if (products.is_array() && !products.empty()) {
            text += "\nproducts:\n";
            for (const json& p : products) {
                text += fmt::format("  {} {}\n", json_value_text(json_member(p, "name")),
                                    fmt::join(collect_item_texts(json_member(p, "match")), ", "));
            }
        }
        const json& domains = json_member(json_member(collects, "web"), "domains");
        if (domains.is_array() && !domains.empty()) {
            const auto& items = domains.get_ref<const json::array_t&>();
            text +=
                fmt::format("\nweb domains (nothing else is recorded):\n  {}\n",
                            fmt::join(item_texts(std::span<const json>(items.data(), items.size())), ", "));
        } else {
            text += "\nno web domains: no browser is observed\n";
        }
        return text;
    });
}

}  // namespace cv::commands
