/*
 * Builds the text of replies that are one table of items, and indents finished text for use inside
 * a larger block.
 */
#include "cv-commands/views/view.hpp"

#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"

namespace cv::commands {

std::string items_table(const nlohmann::json& reply, std::span<const Column> columns) {
    return render_json_table(json_member(reply, "items"), columns);
}

void print_items_table(const CommandContext& ctx, const nlohmann::json& reply,
                       std::span<const Column> columns) {
    print_view(ctx, reply, [&] { return items_table(reply, columns); });
}

void append_indented(std::string_view text, std::string& out) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // Without a line feed the rest must be emptied explicitly: npos + 1 wraps to 0, so substr
        // would return the same text and the loop would never end.
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out += "  ";
        out += line;
        out += '\n';
    }
}

}  // namespace cv::commands
