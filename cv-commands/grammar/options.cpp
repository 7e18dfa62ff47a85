/*
 * Turns option texts and named files into data, and prints the result of write commands. The file
 * readers build on each other: JSON is parsed from checked text, and text is checked from raw
 * bytes, so each layer adds one kind of failure. Parser errors are caught and thrown again in the
 * wording of the option or file they came from.
 */
#include "cv-commands/grammar/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/text.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

core::Selector parse_selector_arg(std::string_view text) {
    try {
        return core::parse_selector_text(text);
    } catch (const Error& e) {
        throw invalid_selector_error(e.full_text());
    }
}

void check_selector(const std::optional<std::string>& selector) {
    // The parsed selector is dropped; only the throw on bad text matters, and an absent option
    // passes.
    if (selector) parse_selector_arg(*selector);
}

std::map<std::string, std::string> parse_key_values(std::span<const std::string> items) {
    std::map<std::string, std::string> map;
    for (const std::string& item : items) {
        const std::size_t eq = item.find('=');
        // Position 0 means an empty key. "a=b=c" gives key "a" with value "b=c", and "a=" gives an
        // empty value.
        if (eq == std::string::npos || eq == 0) throw key_value_error(item);
        // A plain insert would keep the first value of a repeated key.
        map.insert_or_assign(item.substr(0, eq), item.substr(eq + 1));
    }
    return map;
}

std::string read_binary_file(const std::filesystem::path& path) {
    const std::string& name = path.native();
    return core::read_named_file(name.c_str(), [&](int errnum) { return io_error(name, errnum); });
}

std::string read_text_file(const std::filesystem::path& path) {
    std::string text = read_binary_file(path);
    if (!is_valid_utf8(text)) throw file_error(path.native(), kInvalidUtf8Text);
    return text;
}

nlohmann::json read_json_file(const std::filesystem::path& path) {
    const std::string text = read_text_file(path);
    try {
        return json_from_slice(text);
    } catch (const Error& e) {
        throw file_error(path.native(), e.full_text());
    }
}

void print_outcome(const CommandContext& ctx, const nlohmann::json& value, std::string_view message) {
    if (ctx.output == OutputFormat::json) {
        // Null stands for "no value to show", so it must be caught before the general case.
        if (value.is_null()) {
            print_json_response(ctx, nlohmann::json{{"ok", true}});
        } else {
            print_json_response(ctx, value);
        }
        return;
    }
    // One line, which may carry a server's names and ids: on a terminal it keeps to its line.
    write_output_line(ctx, cell_text(message, cell_form(ctx)));
}

void delete_and_confirm(const CommandContext& ctx, std::string_view collection, std::string_view segment,
                        std::string_view message) {
    // The delete comes first, so if it throws, no confirmation is printed.
    api_delete(*ctx.api, std::string(collection) + "/" + std::string(segment));
    print_outcome(ctx, nullptr, message);
}

}  // namespace cv::commands
