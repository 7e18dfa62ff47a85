/*
 * Prints what the agents report about software usage, as a table over many hosts or as the detail
 * of one. The list columns and the error check read the same nested path, so an agent whose ERROR
 * cell holds a value is also one that makes usage_list_has_error true. The detail is built top
 * down in one string: fixed fields, then the products, then the web domains, with an early exit
 * for a host that collects nothing.
 */
#include "cv-commands/views/fleet/usage.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/cells.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

using nlohmann::json;

void print_usage_list(const CommandContext& ctx, const Record& agents) {
    static constexpr Column kColumns[] = {{"HOST", "host_name"},
                                          {"COLLECTED", "/runner/usage/last_collection"},
                                          {"PRODUCTS", "/runner/usage/products"},
                                          {"ERROR", "/runner/usage/error"}};
    print_view(ctx, agents, [&] {
        // The footer counts the elements of the listed array, with or without an error; a value
        // that is not an array counts as 0.
        return render_json_table(agents, kColumns, cell_form(ctx)) +
               fmt::format("hosts collecting: {}\n", agents.is_array() ? agents.size() : 0);
    });
}

bool usage_list_has_error(const Record& agents) {
    // Built once before the loop, as the path is the same for each agent.
    const FieldRef error("/runner/usage/error");
    for (const Record agent : agents.elements()) {
        const auto e = error.find(agent);
        // A missing member and an explicit null both mean no error; any other value counts, even
        // an empty string. The first hit decides.
        if (e && !e->is_null()) return true;
    }
    return false;
}

void print_usage_detail(const CommandContext& ctx, const Record& detail) {
    print_view(ctx, detail, [&] {
        const CellForm form = cell_form(ctx);
        const Record collects = detail["collects"];
        const Record host = detail["host"];
        // Without a collects object there is nothing to list, so a single line replaces the whole
        // detail.
        if (collects.is_null())
            return cell_text(fmt::format("{} collects no usage", json_value_text(host)), form) + '\n';
        const Record health = detail["health"];
        const std::array<DetailLine, 8> lines{{
            {"host", json_value_text(host)},
            {"object", json_value_text(collects["object"])},
            {"interval", json_value_text(collects["interval"])},
            {"port", json_value_text(collects["port"])},
            {"unmapped", json_value_text(collects["unmapped"])},
            {"collected", short_timestamp(health, "last_collection")},
            {"products seen", json_value_text(health["products"])},
            {"error", json_value_text(health["error"])},
        }};
        std::string text = render_fields(lines, form);
        const Record products = collects["products"];
        // The heading appears only when at least one product follows it.
        if (products.is_array() && !products.empty()) {
            text += "\nproducts:\n";
            for (const Record p : products.elements()) {
                // The match texts are joined into one line before append_line runs, so each
                // product passes through the cell form as a unit and takes one line.
                append_line(fmt::format("  {} {}", json_value_text(p["name"]),
                                        fmt::join(collect_item_texts(p["match"]), ", ")),
                            form, text);
            }
        }
        const Record domains = collects["web"]["domains"];
        // A missing, empty or non-array domain list ends in the else branch, so the text says
        // explicitly that no browser is observed instead of dropping the section.
        if (domains.is_array() && !domains.empty()) {
            text += "\nweb domains (nothing else is recorded):\n";
            append_line(fmt::format("  {}", fmt::join(collect_item_texts(domains), ", ")), form, text);
        } else {
            text += "\nno web domains: no browser is observed\n";
        }
        return text;
    });
}

std::vector<std::string> collect_item_texts(const Record& array) {
    std::vector<std::string> texts;
    // Items are not filtered by type: a number or null also gives a text, so the result has one
    // entry per element.
    for (const Record item : array.elements()) texts.push_back(json_value_text(item));
    return texts;
}

}  // namespace cv::commands
