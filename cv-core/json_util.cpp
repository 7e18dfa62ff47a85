/*
 * Parses JSON through the nlohmann library, reads typed values out of the result, and writes
 * compact JSON text without building a tree. Text with NUL bytes is parsed from an altered copy,
 * and the error is then restated for the original. The integer helpers allow for the library
 * keeping signed and unsigned numbers as separate kinds. `JsonTextWriter` shares one flag,
 * `follows_`, among its methods to place commas, and takes its quoted strings from
 * `json_string_literal`.
 */
#include "cv-core/json_util.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

namespace cv::core {

using nlohmann::json;

namespace {

// `text` with every NUL byte outside strings replaced by U+0001, which the library refuses at the
// same place (a NUL byte inside a string it refuses itself); nothing when `text` holds no NUL byte.
std::optional<std::string> without_nul_outside_strings(std::string_view text) {
    // Text without a NUL byte is the usual case and costs no copy.
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    std::string copy(text);
    find_outside_strings(copy, [&](std::size_t i) {
        // One byte replaces one byte, so the offsets in the library's error hold for the original
        // text too.
        if (copy[i] == '\0') copy[i] = '\x01';
        return false;
    });
    return copy;
}

// The library's error `e` for the copy of `text` made above, the replaced byte named U+0000 again
// when it is the byte at fault.
json::parse_error error_for_original(const json::parse_error& e, std::string_view text) {
    // The library counts bytes from 1, so byte 3 is `text[2]`. An error at the end of the input
    // lies past the last byte and is returned unchanged below.
    const std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
    if (at >= text.size() || text[at] != '\0') return e;
    std::string reason(json_parse_error_reason(e.what()));
    // The last mention is the one to change, as the message may quote earlier text. Offset 6 in
    // "<U+0001>" is the final digit.
    if (const std::size_t soh = reason.rfind("<U+0001>"); soh != std::string::npos) reason[soh + 6] = '0';
    const std::string_view read = text.substr(0, e.byte);
    const std::size_t line_start = read.rfind('\n');
    nlohmann::detail::position_t position;
    // `create` writes the position into the message anew, which is why the reason was cut out
    // first. For an open brace, a newline and a NUL, `e.byte` is 3 and the newline is at 1, so the
    // column is 3 - 1 - 1 = 1, with one line read before it.
    position.chars_read_total = e.byte;
    position.chars_read_current_line =
        line_start == std::string_view::npos ? e.byte : e.byte - line_start - 1;
    position.lines_read = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    return json::parse_error::create(e.id, position, reason, nullptr);
}

}  // namespace

std::string_view json_parse_error_reason(std::string_view what) noexcept {
    const std::size_t column = what.find(", column ");
    if (column == std::string_view::npos) return what;
    const std::size_t colon = what.find(": ", column);
    if (colon == std::string_view::npos) return what;
    return what.substr(colon + 2);
}

// Looks for a number too large for a double, such as 1e999, which `strtod` turns into infinity.
// Gives the length of `bytes` when there is none.
std::size_t end_of_overflowing_number(std::string_view bytes) {
    const std::size_t at = core::find_outside_strings(bytes, [&](std::size_t& i) {
        if (bytes[i] != '-' && (bytes[i] < '0' || bytes[i] > '9')) return false;
        std::size_t end = i + 1;
        while (end < bytes.size() &&
               std::string_view("0123456789.eE+-").find(bytes[end]) != std::string_view::npos)
            ++end;
        // `strtod` needs a terminated string, which a view does not promise.
        const std::string number(bytes.substr(i, end - i));
        // Moves the scan to the number's last byte, so its remaining digits are not tried as
        // numbers of their own.
        i = end - 1;
        return std::isinf(std::strtod(number.c_str(), nullptr));
    });
    return at == std::string_view::npos ? bytes.size() : at;
}

json parse_json_text(std::string_view text) {
    const std::optional<std::string> copy = without_nul_outside_strings(text);
    if (!copy) return json::parse(text.begin(), text.end());
    try {
        return json::parse(copy->begin(), copy->end());
    } catch (const json::parse_error& e) {
        throw error_for_original(e, text);
    }
}

json parse_json_text_or_discarded(std::string_view text) {
    // JSON never holds a NUL byte raw, in a string or outside one.
    if (text.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
    // With exceptions off, a syntax error also gives a discarded value, which the caller must test
    // for.
    return json::parse(text.begin(), text.end(), nullptr, false);
}

json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Zero and above are stored as unsigned, the kind the parser gives them; negative values stay
// signed.
json json_int(std::int64_t value) {
    if (value >= 0) return json(static_cast<std::uint64_t>(value));
    return json(value);
}

// Rewrites the tree in place, giving non-negative signed integers the same kind as `json_int`
// does. It recurses once per level of nesting.
void normalize_json_integers(json& value) {
    switch (value.type()) {
        case json::value_t::number_integer: {
            const auto v = value.get<std::int64_t>();
            if (v >= 0) value = static_cast<std::uint64_t>(v);
            return;
        }
        case json::value_t::array:
            for (auto& item : value) normalize_json_integers(item);
            return;
        case json::value_t::object:
            for (auto& [key, item] : value.items()) normalize_json_integers(item);
            return;
        default:
            return;
    }
}

bool json_is_integer(const json& value) noexcept {
    return value.is_number_integer();  // signed or unsigned
}

bool json_is_float(const json& value) noexcept {
    return value.is_number_float();
}

std::optional<std::uint64_t> json_as_u64(const json& value) noexcept {
    // The unsigned kind is tested first because `is_number_integer` is true for it as well. Floats
    // give nothing, even 3.0.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::int64_t> json_as_i64(const json& value) noexcept {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // 9223372036854775808 is one past the largest signed value and gives nothing instead of
        // wrapping to a negative number.
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The pointer leads into `value` itself, so it lasts only while that string does.
const std::string* json_as_string(const json& value) noexcept {
    return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

std::string_view json_kind_name(const json& value) noexcept {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer";
        case json::value_t::number_float:
            return "float";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        default:
            return "binary";
    }
}

// An infinite or NaN float comes out as "null", since JSON has no form for it.
std::string json_number_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Called before each item. After `open('[')`, the first `text("a")` finds the flag clear and the
// second finds it set, giving ["a","a"]. Nesting is not checked: the caller balances the brackets
// and names each member of an object.
void JsonTextWriter::next() {
    if (follows_) out_ += ',';
    follows_ = true;
}

JsonTextWriter& JsonTextWriter::open(char bracket) {
    next();
    out_ += bracket;
    follows_ = false;
    return *this;
}

JsonTextWriter& JsonTextWriter::close(char bracket) {
    out_ += bracket;
    // No comma goes before a closing bracket, but the closed container counts as an item, even an
    // empty one, so a sibling gets its comma.
    follows_ = true;
    return *this;
}

JsonTextWriter& JsonTextWriter::key(std::string_view name) {
    next();
    out_ += json_string_literal(name);
    out_ += ':';
    // The member's value follows its name without a comma.
    follows_ = false;
    return *this;
}

JsonTextWriter& JsonTextWriter::text(std::string_view value) {
    next();
    out_ += json_string_literal(value);
    return *this;
}

JsonTextWriter& JsonTextWriter::flag(bool value) {
    next();
    out_ += value ? "true" : "false";
    return *this;
}

JsonTextWriter& JsonTextWriter::null() {
    next();
    out_ += "null";
    return *this;
}

JsonTextWriter& JsonTextWriter::number(std::int64_t value) {
    next();
    out_ += std::to_string(value);
    return *this;
}

JsonTextWriter& JsonTextWriter::number(std::uint64_t value) {
    next();
    out_ += std::to_string(value);
    return *this;
}

JsonTextWriter& JsonTextWriter::texts(const std::vector<std::string>& values) {
    open('[');
    for (const std::string& v : values) text(v);
    return close(']');
}

std::string json_string_literal(std::string_view s, bool escape_line_separators) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else if (escape_line_separators && c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
                           (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
                    // These three bytes are the UTF-8 form of U+2028 or U+2029. The loop's own
                    // step passes the first, the line below the other two.
                    out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    // Other bytes are copied unchecked, so the result is valid UTF-8 only when `s`
                    // is.
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace cv::core
