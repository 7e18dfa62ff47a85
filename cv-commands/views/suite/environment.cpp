/*
 * Turns an environment reply into aligned text: a block of fields, then its values, then the
 * runners that match it. render_environment assembles the three parts in that order and prints
 * each in the same cell form, so that widths measured in one step hold in the next.
 * print_environment_detail hands it to print_view as a callback, while environment_list_table only
 * names the columns of the listing. runner_browser_text folds a nested browser object into one
 * cell for the runners table.
 */
#include "cv-commands/views/suite/environment.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/cells.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// "Secret {}" for a string secretRef, a string as a JSON literal, anything else as compact JSON.
std::string environment_value_text(const Record& value) {
    // The secretRef test comes first, so such a value shows the name it refers to and not its JSON
    // object. A plain string is quoted, which keeps the text "5" apart from the number 5.
    if (const auto ref = value["secretRef"].string()) return "Secret " + std::string(*ref);
    if (const auto text = value.string()) return core::json_string_literal(std::string(*text));
    return json_compact_text(value);
}

}  // namespace

std::string render_environment(const Record& environment, CellForm form) {
    // The array size is fixed at eight: a ninth line does not compile until the size is raised.
    const std::array<DetailLine, 8> lines{{{"name", json_field_text(environment, "name")},
                                           {"owner", json_field_text(environment, "owner")},
                                           {"path", json_field_text(environment, "path")},
                                           {"revision", json_field_text(environment, "revision")},
                                           {"selector", json_value_text(environment["selector"])},
                                           {"suites", json_value_text(environment["suites"])},
                                           {"monitors", json_value_text(environment["monitors"])},
                                           {"tests", json_value_text(environment["tests"])}}};
    std::string text = render_fields(lines, form);
    const Record values = environment["values"];
    if (values.is_object() && !values.empty()) {
        // Names and values are server text: printed and measured as cells are, so that on a terminal the
        // values start in one column whatever the names hold.
        const auto members = values.members();
        std::size_t width = 0;
        // The width has to be measured in the form used for printing below. The padding is an
        // unsigned subtraction, so a name wider than the measured maximum would wrap to a huge
        // count.
        for (const auto& member : members) width = std::max(width, cell_width(member.first, form));
        text += "\nvalues:\n";
        for (const auto& [name, value] : members) {
            text += "  ";
            append_cell(name, form, text);
            // With names of widths 1 and 4, width is 4: the first gets 4 blanks and the second
            // gets 1, so both values start at the same column.
            text.append(width - cell_width(name, form) + 1, ' ');
            append_cell(environment_value_text(value), form, text);
            text += '\n';
        }
    }
    text += '\n';
    const Record runners = environment["runners"];
    if (runners.is_array() && !runners.empty()) {
        static constexpr Column kColumns[] = {
            {"RUNNER", "host"}, {"AGENT", "agent_id"}, {"BROWSER", "browser"}, {"LABELS", "labels"}};
        std::vector<TableRow> rows;
        rows.reserve(runners.size());
        for (const Record runner : runners.elements()) {
            // Cells follow the order of kColumns, so index 2 is BROWSER. Moving a column means
            // changing that index and the header list passed to render_table too.
            TableRow row = cells_from_item(kColumns, runner);
            // The browser shows as one text; a runner that is not an object has no cells to fill.
            if (runner.is_object()) row[2] = runner_browser_text(runner["browser"]);
            rows.push_back(std::move(row));
        }
        text += render_table({"RUNNER", "AGENT", "BROWSER", "LABELS"}, rows, form);
    } else {
        text += "no online runner matches its selector\n";
    }
    return text;
}

void print_environment_detail(const CommandContext& ctx, const Record& environment) {
    print_view(ctx, environment, [&] { return render_environment(environment, cell_form(ctx)); });
}

ListingTable environment_list_table() {
    static constexpr Column kColumns[] = {{"NAME", "name"},         {"OWNER", "owner"},
                                          {"SELECTOR", "selector"}, {"VALUES", "value_names"},
                                          {"SUITES", "suites"},     {"MONITORS", "monitors"}};
    return json_columns_table(kColumns);
}

std::string runner_browser_text(const Record& browser) {
    std::string text;
    // A blank goes in only between two parts, so a version without a product has no leading blank.
    // Product "Firefox" and version "128" with available false give "Firefox 128 (not available)".
    for (std::string_view key : {"product", "version"}) {
        if (const auto s = browser[key].string()) {
            if (!text.empty()) text += ' ';
            text += *s;
        }
    }
    if (browser["available"].is_true()) return text.empty() ? "available" : text;
    return text.empty() ? "-" : text + " (not available)";
}

}  // namespace cv::commands
