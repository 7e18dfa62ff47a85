// Reply bodies read as JSON: exactly one value, its failures placed by line and column, nesting
// bounded.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace cv::commands {

// Exactly one JSON value, optionally surrounded by blanks, tabs, line feeds and carriage returns.
// Throws cv::Error otherwise ("trailing characters at line L column C", or the reader's message with
// " at line L column C"). Nesting deeper than kMaxJsonDepth is refused as well.
nlohmann::json json_from_slice(std::string_view bytes);
// `json_from_slice` with nesting limited to `max_depth` levels; deeper input is refused with
// `too_deep` in the reader's message place.
nlohmann::json json_from_slice_nested(std::string_view bytes, std::size_t max_depth,
                                      std::string_view too_deep);
// The same without an exception: nullopt when the bytes are not one JSON value.
std::optional<nlohmann::json> try_json_from_slice(std::string_view bytes);

inline constexpr std::size_t kMaxJsonDepth = 512;

// The body of a reply a command reads as JSON: an empty body is null; any other must be exactly one
// JSON value, as `try_json_from_slice` reads it. Nothing when it is not.
std::optional<nlohmann::json> try_reply_json(std::string_view body);
// A reply body decoded without failing: as `try_reply_json` reads it, or, when it is not JSON, a
// JSON string of its text (invalid UTF-8 replaced by U+FFFD).
nlohmann::json decode_reply_body(std::string body);

}  // namespace cv::commands
