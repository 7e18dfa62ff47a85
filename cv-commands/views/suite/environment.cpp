#include "cv-commands/views/suite/environment.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/cli/enums.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/output/view_rows.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// "Secret {}" for a string secretRef, a string as a JSON literal, anything else as compact JSON.
std::string environment_value_text(const json& value) {
    if (const std::string* ref = json_string_member(value, "secretRef"); value.is_object() && ref != nullptr)
        return "Secret " + *ref;
    if (value.is_string()) return core::json_string_literal(value.get_ref<const std::string&>());
    return json_compact_text(value);
}

}  // namespace

std::string render_environment(const json& environment) {
    const std::array<DetailLine, 8> lines{
        {{"name", json_field_text(environment, "name")},
         {"owner", json_field_text(environment, "owner")},
         {"path", json_field_text(environment, "path")},
         {"revision", json_field_text(environment, "revision")},
         {"selector", json_value_text(json_member(environment, "selector"))},
         {"suites", json_value_text(json_member(environment, "suites"))},
         {"monitors", json_value_text(json_member(environment, "monitors"))},
         {"tests", json_value_text(json_member(environment, "tests"))}}};
    std::string text = render_fields(lines);
    const json& values = json_member(environment, "values");
    if (values.is_object() && !values.empty()) {
        const std::vector<std::string> names = member_names(values);
        const std::size_t width = max_key_chars(names, 0);
        text += "\nvalues:\n";
        for (const std::string& name : names) {
            text += "  ";
            text += name;
            text.append(width - code_point_count(name) + 1, ' ');
            text += environment_value_text(values[name]);
            text += '\n';
        }
    }
    text += '\n';
    const json& runners = json_member(environment, "runners");
    if (runners.is_array() && !runners.empty()) {
        static constexpr Column kColumns[] = {
            {"RUNNER", "host"}, {"AGENT", "agent_id"}, {"BROWSER", "browser"}, {"LABELS", "labels"}};
        text += render_json_table(runner_browser_cells(runners), kColumns);
    } else {
        text += "no online runner matches its selector\n";
    }
    return text;
}

void print_environment_detail(const CommandContext& ctx, const json& environment) {
    print_view(ctx, environment, [&] { return render_environment(environment); });
}

}  // namespace cv::commands
