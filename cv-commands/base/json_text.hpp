// The JSON text the program prints: pretty, keys sorted, written in pieces.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cv-commands/base/console.hpp"
#include "cv-commands/base/context.hpp"

namespace cv::commands {

// The pretty JSON text of `value`: two-space indent, keys in sorted order, "{}" / "[]" for empty
// containers, one trailing line feed. Invalid UTF-8 in strings is replaced by U+FFFD.
std::string json_pretty_text(const nlohmann::json& value);
// Writes `json_pretty_text(value)` to `out` (or the context's standard output): in one write up to
// about a mebibyte, a larger text in pieces of about that size that each end a line, so the text
// never needs a buffer as large as itself.
void print_json_response(Writer& out, const nlohmann::json& value);
void print_json_response(const CommandContext& ctx, const nlohmann::json& value);
// Appends the pretty text of `value` as `json_pretty_text` writes it at the depth of `indent` blanks,
// without the final line feed.
void append_pretty_json(const nlohmann::json& value, std::size_t indent, std::string& out);
// Appends a JSON string as `json_pretty_text` writes it (quoted, escaped, invalid UTF-8 replaced).
void append_json_string(std::string_view text, std::string& out);

}  // namespace cv::commands
