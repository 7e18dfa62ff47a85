// Targets over what the test commands take from outside: the viewport option, and the evidence and
// trial-run names that come from server replies and must never lead out of their directory.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cv-commands/api/record.hpp"
#include "cv-commands/cmds/test/commands.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-core/error.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

void viewport(Input data) {
    nlohmann::json size;
    try {
        size = commands::parse_viewport(as_text(data));
    } catch (const UsageError& e) {
        require(std::string_view(e.what()).ends_with(": expected WIDTHxHEIGHT"), "viewport refusal text",
                e.what());
        return;
    }
    require(size.size() == 2 && size["width"].is_number_unsigned() && size["height"].is_number_unsigned() &&
                size["width"].get<std::uint64_t>() <= 0xFFFFFFFFu &&
                size["height"].get<std::uint64_t>() <= 0xFFFFFFFFu,
            "viewport out of range");
}

// The input is an evidence item as JSON when it reads as one, else the `kind` of an item.
void evidence_name(Input data) {
    const std::string_view text = as_text(data);
    nlohmann::json item = nlohmann::json::parse(text, nullptr, false);
    if (item.is_discarded()) item = {{"idx", static_cast<std::int64_t>(text.size()) - 3}, {"kind", text}};
    commands::RecordDoc doc;
    const std::string name = commands::evidence_file_name(doc.parse(item));
    const std::filesystem::path dir = "/evidence/dir";
    const std::filesystem::path path = commands::contained_path(dir, name);  // throws if it escaped
    const std::string shown = path.lexically_normal().string();
    require(shown.starts_with("/evidence/dir/") && shown.size() > 14, "evidence name escapes", name);
    require(commands::safe_name_component(text).find_first_of("/\\:") == std::string::npos, "separator kept",
            text);
}

}  // namespace cv::fuzz
