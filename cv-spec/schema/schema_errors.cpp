/*
 * Turns a failed read into the text a user sees. One group of functions builds the fixed messages,
 * and the texts they quote come from describe_json_value for the value found and from the struct
 * and name-list helpers for what was expected. The messages share two private helpers, so wording
 * and punctuation stay the same across them. SchemaReadError::rendered then puts the formatted
 * path in front of the finished message. The functions share no state, and each depends only on
 * its arguments or on the error object.
 */
#include "cv-spec/schema/schema_errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cv-core/text.hpp"

namespace cv::spec {

// The flag is cleared after an index too, so a key that follows a leading index still gets its
// dot: index 1 then key name gives [1].name, while key stages then index 0 gives stages[0].
std::string format_error_path(const ErrorPath& path) {
    if (path.empty()) return ".";
    std::string out;
    bool first = true;
    for (const PathSegment& seg : path) {
        if (seg.kind == PathSegment::Kind::Index) {
            out += '[';
            out += std::to_string(seg.index);
            out += ']';
        } else {
            if (!first) out += '.';
            if (seg.kind == PathSegment::Kind::Unknown) {
                out += '?';
            } else {
                out += seg.text;
            }
        }
        first = false;
    }
    return out;
}

// Compares the formatted text with "." instead of testing for an empty path. For path stages[0]
// and a missing name the result is "stages[0]: missing field `name`".
std::string SchemaReadError::rendered() const {
    std::string path = format_error_path(path_);
    if (path == ".") return message();
    path += ": ";
    path += message();
    return path;
}

std::string format_json_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss. After
    // this step the value is not negative, so the digits below carry no sign.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    // Zero has to leave here, since scientific form would give it as 0e+00 and the fixed branch
    // would print a bare digit.
    if (value == 0.0) return out + "0.0";
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[64];
    // A double needs at most 17 significant digits in shortest form, so the buffer has room to
    // spare. to_chars writes no terminating zero, hence the length taken from res.ptr. For 8080.0
    // the text is 8.08e+03, which gives digits 808 and exponent 3.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    // The exponent is copied into a std::string because atoi needs a terminated text; it accepts
    // the leading sign and zeros, so +03 becomes 3.
    const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    const int n = static_cast<int>(digits.size());
    if (exp >= -5 && exp <= 15) {
        // The first digit stands -exp places after the point: 0.00001 has digit 1 and exponent -5,
        // so four zeros go in between.
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            // More digits than integer places means a real fraction: 12.5 has digits 125 and
            // exponent 1, so two digits go before the point and one after.
            out += digits;
        } else if (n > exp + 1) {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp + 1));
        } else {
            // A whole number is padded to exp + 1 digits: 808 with exponent 3 gets one zero and
            // becomes 8080.0. The trailing .0 keeps it distinct from an integer.
            out += digits;
            out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            out += ".0";
        }
        return out;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
}

// get_ref throws when the requested type is not the stored one, so each case asks for exactly its
// own. Signed and unsigned integers need separate cases, which also keeps values above the int64_t
// range intact.
std::string describe_json_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return value.get_ref<const bool&>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(value.get_ref<const std::int64_t&>()) + "`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get_ref<const std::uint64_t&>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + format_json_float(value.get_ref<const double&>()) + "`";
        case nlohmann::json::value_t::string:
            return "string " + cv::quoted(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "bytes";
    }
}

// An empty list would give "one of " with nothing after it; unknown_name_text handles that case
// before calling.
std::string format_expected_names(std::span<const std::string_view> names) {
    std::string out;
    auto tick = [&out](std::string_view name) {
        out += '`';
        out += name;
        out += '`';
    };
    if (names.size() == 1) {
        tick(names[0]);
    } else if (names.size() == 2) {
        tick(names[0]);
        out += " or ";
        tick(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += ", ";
            tick(names[i]);
        }
    }
    return out;
}

namespace {

// "{head}{middle}, expected {expected}".
std::string expected_text(std::string_view head, std::string_view middle, std::string_view expected) {
    std::string out(head);
    out += middle;
    out += ", expected ";
    out += expected;
    return out;
}

// "{head}`{name}`, expected {names}", or "{head}`{name}`, {none}" for an empty list.
std::string unknown_name_text(std::string_view head, std::string_view name,
                              std::span<const std::string_view> names, std::string_view none) {
    std::string ticked = "`";
    ticked += name;
    ticked += '`';
    if (names.empty()) return std::string(head) + ticked + ", " + std::string(none);
    return expected_text(head, ticked, format_expected_names(names));
}

}  // namespace

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    return expected_text("invalid type: ", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
    return expected_text("invalid value: ", found, expected);
}

// Unlike the type and value texts, the head has no colon: "invalid length 3, expected struct
// Window with 4 elements".
std::string invalid_length_text(std::uint64_t count, std::string_view expected) {
    return expected_text("invalid length ", std::to_string(count), expected);
}

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names) {
    return unknown_name_text("unknown field ", key, names, "there are no fields");
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
    return unknown_name_text("unknown variant ", name, names, "there are no variants");
}

std::string missing_field_text(std::string_view key) {
    std::string out = "missing field `";
    out += key;
    out += '`';
    return out;
}

std::string struct_expected_text(std::string_view name) {
    std::string out = "struct ";
    out += name;
    return out;
}

std::string struct_array_expected_text(std::string_view name, std::size_t fields) {
    std::string out = struct_expected_text(name);
    out += " with ";
    out += std::to_string(fields);
    out += fields == 1 ? " element" : " elements";
    return out;
}

}  // namespace cv::spec
