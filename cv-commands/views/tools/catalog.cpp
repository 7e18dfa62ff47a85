/*
 * Turns catalog replies into terminal text, either a table of plug-ins or one plug-in's details.
 * The detail text is built in a single string: the fields first, then an indented options table,
 * then the sample, the last two only when the reply supplies them. Each schema property becomes
 * one row, which also depends on the schema's separate list of required names.
 */
#include "cv-commands/views/tools/catalog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/output/cells.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"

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
        // Without an object here both heading and table are left out; an empty object still prints
        // the heading and a table without rows.
        if (properties.is_object()) {
            std::vector<std::string> required;
            for (const Record name : schema["required"].elements()) {
                // A `required` element that is not a string is skipped, so it marks no option.
                if (const auto text = name.string()) required.emplace_back(*text);
            }
            text += "\noptions:\n";
            append_indented(render_table({"OPTION", "TYPE", "REQUIRED", "DEFAULT", "DESCRIPTION"},
                                         collect_option_rows(properties, required), cell_form(ctx)),
                            text);
        }
        if (const auto sample = reply["sample"].string(); sample && !sample->empty()) {
            text += "\nsample:\n";
            text += *sample;
            // The text ends in a line feed whether or not the sample brought its own.
            if (!sample->ends_with('\n')) text += '\n';
        }
        return text;
    });
}

TableRow option_row(std::string_view name, const Record& option, std::span<const std::string> required) {
    const Record type = option["type"];
    const Record default_value = option["default"];
    std::string default_text;
    // A string default is shown without quotes, so the string "8" and the number 8 both read 8.
    if (const auto text = default_value.string()) {
        default_text = *text;
    } else if (default_value.is_null()) {
        default_text = "-";
    } else {
        default_text = json_compact_text(default_value);
    }
    std::string description;
    if (const auto d = option["description"].string()) {
        std::string_view first = d->substr(0, d->find('\n'));
        // The carriage return goes only when a line feed followed it: "Fast\r\nMore" gives "Fast",
        // while a lone "Fast\r" is kept whole.
        if (first.size() < d->size() && first.ends_with('\r')) first.remove_suffix(1);
        description = first;
    }
    bool is_required = false;
    for (const std::string& r : required) is_required = is_required || r == name;
    const auto type_text = type.string();
    // The cells must stay in the order of the header that print_catalog_plugin passes to
    // render_table.
    return {std::string(name), type_text ? std::string(*type_text) : json_value_text(type),
            is_required ? "yes" : "-", std::move(default_text), std::move(description)};
}

std::vector<TableRow> collect_option_rows(const Record& properties, std::span<const std::string> required) {
    std::vector<TableRow> rows;
    const auto members = properties.members();
    rows.reserve(members.size());
    // Nothing is sorted here: rows keep the order in which `members()` yields them.
    for (const auto& [name, option] : members) rows.push_back(option_row(name, option, required));
    return rows;
}

}  // namespace cv::commands
