// Targets over the local inputs of the plug-in commands (events files and enrichment tables) and
// the version texts of the server's catalog.
#include <compare>
#include <nlohmann/json.hpp>

#include "cv-commands/cmds/tools/catalog.hpp"
#include "cv-commands/cmds/tools/run_plugin.hpp"
#include "cv-core/error.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

// The same bytes as an events file and as a table file: clean errors only; every table row is an
// object.
void plugin_inputs(Input data) {
    const std::string_view text = as_text(data);
    try {
        commands::read_event_text(text, "events.json");
    } catch (const Error&) {
    }
    try {
        for (const nlohmann::json& row : commands::parse_table_input(text))
            require(row.is_object(), "row is no object");
    } catch (const Error&) {
    }
}

// Two version texts split at the first NUL: the order is reflexive and antisymmetric.
void catalog_versions(Input data) {
    const std::string_view text = as_text(data);
    const auto nul = text.find('\0');
    const std::string_view a = text.substr(0, nul);
    const std::string_view b = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    require(commands::compare_catalog_versions(a, a) == 0, "a version is not equal to itself", a);
    const auto ab = commands::compare_catalog_versions(a, b);
    const auto ba = commands::compare_catalog_versions(b, a);
    require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "the order is not antisymmetric", text);
}

}  // namespace cv::fuzz
