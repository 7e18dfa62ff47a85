// Readers of the TOML and JSON files of foreign agent configurations, to JSON values. Nesting is
// bounded (256 levels) before any recursive step runs.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace cv::spec {

inline constexpr std::size_t max_foreign_depth = 256;

// TOML to JSON: tables, arrays, strings, integers, floats and booleans keep their kind; dates and
// times become strings of their TOML text. Throws ParseError with the text of toml_error_message
// ("{name}: not valid TOML at line {}, column {}: {reason}") and its line.
nlohmann::json read_foreign_toml(std::string_view name, std::string_view text);

// JSON to JSON. Throws ParseError "{name}: not valid JSON: {reason}" with the line of the fault.
nlohmann::json read_foreign_json(std::string_view name, std::string_view text);

// Whether brackets or braces outside JSON strings nest deeper than `limit`.
bool json_nesting_exceeds(std::string_view text, std::size_t limit) noexcept;

}  // namespace cv::spec
