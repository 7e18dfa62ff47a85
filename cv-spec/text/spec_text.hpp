// Reading the TOML text of one spec file into a JSON value, within the limits that keep spec
// files small and simple.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cv-core/error.hpp"

namespace cv::spec {

inline constexpr std::size_t max_spec_text_bytes = 1'048'576;
inline constexpr std::size_t max_spec_depth = 32;
inline constexpr std::uint64_t max_spec_keys = 10'000;
inline constexpr std::size_t max_spec_string_bytes = 262'144;

// The failure of reading spec text: the message alone is its display text; `line` is the 1-based
// line of a TOML syntax error when the reader knows it, absent for every limit failure.
class ParseError : public Error {
  public:
    explicit ParseError(std::string message, std::optional<std::uint32_t> line = std::nullopt)
        : Error(std::move(message)), line_(line) {}
    std::optional<std::uint32_t> line() const noexcept { return line_; }
    std::shared_ptr<const Error> clone() const override { return std::make_shared<ParseError>(*this); }

  private:
    std::optional<std::uint32_t> line_;
};

// A value that TOML cannot hold (a null, an integer above 9223372036854775807). Displays as
// "not representable as TOML: {detail}".
class NotToml : public Error {
  public:
    explicit NotToml(std::string detail)
        : Error("not representable as TOML: " + detail), detail_(std::move(detail)) {}
    const std::string& detail() const noexcept { return detail_; }
    std::shared_ptr<const Error> clone() const override { return std::make_shared<NotToml>(*this); }

  private:
    std::string detail_;
};

// Reads one spec file's text into a JSON object (keys in byte order at every level; integers of
// 0 or more unsigned, negative ones signed). Throws ParseError: the size limit is checked before
// parsing; then TOML syntax errors (with their line); then, walking the document in key order and
// depth first, the first of: nesting deeper than 32, more than 10000 keys, a string above 262144
// bytes, NaN or infinity, a date-time value.
nlohmann::json parse_spec_text(std::string_view text);

// The full reader (toml++) alone, without the limits parse_spec_text checks before reading: what
// parse_spec_text reads every text with that the quick reader leaves to it, and the reference the
// quick reader is held to. Throws ParseError as parse_spec_text does once those limits are passed.
nlohmann::json read_spec_toml(std::string_view text);

// Whether some value of `text` certainly nests deeper than `limit` levels, judged by a linear
// scan of headers, dotted keys and brackets (outside strings and comments) that never recurses.
// It gives a lower bound of the real depth, and is meant to refuse absurd nesting before a
// recursive parser sees it; it does not validate anything.
bool nesting_certainly_exceeds(std::string_view text, std::size_t limit) noexcept;

}  // namespace cv::spec
