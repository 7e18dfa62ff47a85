// Small helpers over nlohmann::json values that keep number kinds apart.
//
// nlohmann::json stores a non-negative whole number either as a signed or as an unsigned integer,
// depending on how it was made, and its `get<>()` converts silently between kinds. The helpers
// here read values only when they have the asked-for kind, treat a non-negative signed integer
// like the unsigned one, and build integers in the one form the rest of the program expects.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::core {

// Whether `c` is one of the blanks JSON allows between tokens: space, tab, line feed, carriage return.
constexpr bool is_json_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The index just after the string that opens with the quote at `open`: after the first quote not
// escaped by a backslash, or the end of the text when the string is not closed.
constexpr std::size_t end_of_json_string(std::string_view bytes, std::size_t open) noexcept {
    for (std::size_t i = open + 1; i < bytes.size(); ++i) {
        if (bytes[i] == '\\') {
            ++i;
        } else if (bytes[i] == '"') {
            return i + 1;
        }
    }
    return bytes.size();
}

// The first index of `bytes` outside JSON strings (quotes aside) where `found(i)` holds, or npos.
// `found` may move `i` on past what it has read.
template <class Found>
std::size_t find_outside_strings(std::string_view bytes, Found&& found) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '"') {
            i = end_of_json_string(bytes, i) - 1;
        } else if (found(i)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// An integer value: unsigned when 0 or more, signed when negative.
nlohmann::json json_int(std::int64_t value);
// The text as a JSON string, or null when there is none (an optional member of a request body).
nlohmann::json text_or_null(const std::optional<std::string>& text);

// Rewrites every non-negative signed integer in `value` (at any depth) as an unsigned one.
void normalize_json_integers(nlohmann::json& value);

// Whether the value is a whole number (signed or unsigned) / a floating-point number.
bool json_is_integer(const nlohmann::json& value) noexcept;
bool json_is_float(const nlohmann::json& value) noexcept;

// The value when it is a whole number that fits the asked-for type; nullopt for any other kind
// (a float such as 1.0 included) or a number out of range.
std::optional<std::uint64_t> json_as_u64(const nlohmann::json& value) noexcept;
std::optional<std::int64_t> json_as_i64(const nlohmann::json& value) noexcept;
// The string, or null when the value is not a string.
const std::string* json_as_string(const nlohmann::json& value) noexcept;

// The kind of a value for messages: "null", "boolean", "integer", "float", "string", "array",
// "object".
std::string_view json_kind_name(const nlohmann::json& value) noexcept;

// The text of a number as the JSON writer writes it: whole numbers in decimal, floats in their
// shortest round-trip form (1.0, 0.1, 1e+16). Any other kind gives its compact JSON text.
std::string json_number_text(const nlohmann::json& value);

// The JSON string literal of `s`: between double quotes, '"' and '\\' escaped, \b \t \n \f \r, other
// characters below U+0020 as \u00xx (lower-case hex), everything else as it is ("/" and non-ASCII
// included). With `escape_line_separators`, U+2028 and U+2029 are written \u2028 and \u2029 too, so
// the literal can stand in a JavaScript line comment.
std::string json_string_literal(std::string_view s, bool escape_line_separators = false);

// JSON text written straight out, value by value, for a document too large to be built first (each
// member of a document of many thousand objects costs a node of a map). The text is compact and
// written as the JSON library writes a document it holds (`dump()`), when the members of each
// object are given in the byte order of their names, as that library keeps them.
class JsonTextWriter {
  public:
    // An object ('{') or a list ('[') begun, as the next value; ended.
    JsonTextWriter& open(char bracket);
    JsonTextWriter& close(char bracket);
    // The name of the next member of the object at hand.
    JsonTextWriter& key(std::string_view name);
    // The next value.
    JsonTextWriter& text(std::string_view value);
    JsonTextWriter& flag(bool value);
    JsonTextWriter& null();
    JsonTextWriter& number(std::int64_t value);
    JsonTextWriter& number(std::uint64_t value);
    // A list of texts, as the next value.
    JsonTextWriter& texts(const std::vector<std::string>& values);

    std::string take() && { return std::move(out_); }

  private:
    // Puts the comma before a value or a member that follows another.
    void next();

    std::string out_;
    bool follows_ = false;  // a value or a member came before in the object or list at hand
};

// The index of the last character of the first number outside strings too large for a double, or
// the end of the text: where the JSON library's "number overflow" lies.
std::size_t end_of_overflowing_number(std::string_view bytes);

// The reason in the message of one of the JSON library's parse errors, without the place the library
// puts before it: "[json.exception.parse_error.101] parse error at line 1, column 5: reason" gives
// "reason". A message without a place is given whole.
std::string_view json_parse_error_reason(std::string_view what) noexcept;

// One JSON value read by the JSON library from the whole of `text` (white space may surround it).
// The library's own `parse` takes a NUL byte outside a string for the end of its input, even when it
// is given the text's length, and reads what came before as the whole text. JSON never holds that
// byte raw, so here it fails the reading where it stands, as any other byte that cannot stand there
// (the library's message names it "<U+0000>"). Throws what `nlohmann::json::parse` throws.
nlohmann::json parse_json_text(std::string_view text);
// The same without exceptions: a discarded value (`is_discarded()`) when `text` is not one JSON value.
nlohmann::json parse_json_text_or_discarded(std::string_view text);

}  // namespace cv::core
