/*
 * Builds the text for the plugin catalog and for the usage collection of hosts. Apart from the
 * plain listing, each view passes print_view the reply and a callback that returns the complete
 * text as one string. Optional sections are appended to that string only when the reply holds data
 * for them. usage_list_has_error prints nothing; it reads the same error path as the list's ERROR
 * column, so the two should change together.
 */
#include "cv-commands/views/catalog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/output/cells.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/view.hpp"

namespace cv::commands {

void print_catalog_list(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"SECTION", "section"},
                                          {"PLUGIN", "plugin"},
                                          {"SINCE", "since"},
                                          {"DEPRECATED", "deprecated"},
                                          {"DESCRIPTION", "description"}};
    print_listing_reply(ctx, reply, json_columns_table(kColumns));
}

void print_catalog_plugin(const CommandContext& ctx, const Record& reply, AgentKind kind,
                          std::string_view version) {
    print_view(ctx, reply, [&] {
        // The agent kind and version come from the caller, not from the reply.
        const std::array<DetailLine, 4> lines{{
            {"plugin", fmt::format("{}.{} ({} {})", json_field_text(reply, "section"),
                                   json_field_text(reply, "plugin"), enum_name(kind), version)},
            {"description", json_field_text(reply, "description")},
            {"since", json_field_text(reply, "since")},
            {"deprecated", json_value_text(reply["deprecated"])},
        }};
        std::string text = render_fields(lines, cell_form(ctx));
        const Record schema = reply["schema"];
        const Record properties = schema["properties"];
        // Without an object of properties the whole options section is left out, heading included.
        if (properties.is_object()) {
            std::vector<std::string> required;
            for (const Record name : schema["required"].elements()) {
                // Elements that are not strings are skipped; the rest are copied, so the list owns
                // its names.
                if (const auto text = name.string()) required.emplace_back(*text);
            }
            text += "\noptions:\n";
            append_indented(render_table({"OPTION", "TYPE", "REQUIRED", "DEFAULT", "DESCRIPTION"},
                                         collect_option_rows(properties, required), cell_form(ctx)),
                            text);
        }
        // An absent, non-string or empty sample gets no heading either.
        if (const auto sample = reply["sample"].string(); sample && !sample->empty()) {
            text += "\nsample:\n";
            text += *sample;
            // Ends the text with a newline without doubling one the sample already has.
            if (!sample->ends_with('\n')) text += '\n';
        }
        return text;
    });
}

void print_usage_list(const CommandContext& ctx, const Record& agents) {
    // A field starting with a slash is a path through nested members; host_name is read directly
    // from the agent.
    static constexpr Column kColumns[] = {{"HOST", "host_name"},
                                          {"COLLECTED", "/runner/usage/last_collection"},
                                          {"PRODUCTS", "/runner/usage/products"},
                                          {"ERROR", "/runner/usage/error"}};
    print_view(ctx, agents, [&] {
        // Here the reply itself is the array, not an "items" member. The count covers every
        // element, including hosts that report an error, and is 0 for a reply that is no array.
        return render_json_table(agents, kColumns, cell_form(ctx)) +
               fmt::format("hosts collecting: {}\n", agents.is_array() ? agents.size() : 0);
    });
}

bool usage_list_has_error(const Record& agents) {
    const FieldRef error("/runner/usage/error");
    for (const Record agent : agents.elements()) {
        const auto e = error.find(agent);
        // A missing or null error counts as none; the first other value settles the answer.
        if (e && !e->is_null()) return true;
    }
    return false;
}

void print_usage_detail(const CommandContext& ctx, const Record& detail) {
    print_view(ctx, detail, [&] {
        const CellForm form = cell_form(ctx);
        const Record collects = detail["collects"];
        const Record host = detail["host"];
        // Nothing below applies to such a host, so one sentence replaces the label lines and both
        // sections.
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
        if (products.is_array() && !products.empty()) {
            text += "\nproducts:\n";
            for (const Record p : products.elements()) {
                // One line per product: its name, then its match texts joined with commas.
                append_line(fmt::format("  {} {}", json_value_text(p["name"]),
                                        fmt::join(collect_item_texts(p["match"]), ", ")),
                            form, text);
            }
        }
        // The steps are not checked one by one: this relies on a lookup in a missing "web" giving
        // a record that is not an array, which leads to the else branch.
        const Record domains = collects["web"]["domains"];
        if (domains.is_array() && !domains.empty()) {
            text += "\nweb domains (nothing else is recorded):\n";
            append_line(fmt::format("  {}", fmt::join(collect_item_texts(domains), ", ")), form, text);
        } else {
            // Unlike an empty product list, which is passed over silently, missing domains are
            // stated outright.
            text += "\nno web domains: no browser is observed\n";
        }
        return text;
    });
}

}  // namespace cv::commands
