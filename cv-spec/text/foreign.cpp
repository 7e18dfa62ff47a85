/*
 * Turns TOML or JSON text into one JSON value type, and turns the parser exceptions it catches
 * into ParseError with the input's name. Each reader scans the raw text for excess nesting before
 * it parses. That order matters because toml_value recurses once per level of the parsed document.
 */
#include "cv-spec/text/foreign.hpp"

#include <toml++/toml.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cv-core/json_util.hpp"
#include "cv-spec/import/import_helpers.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {

namespace {

using nlohmann::json;

template <class T>
std::string toml_scalar_text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Has no depth check of its own, so the caller must bound the nesting first. Unlike toml_to_json,
// it sets no limit on keys or string sizes and lets nan and inf through as floats.
json toml_value(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return node.as_string()->get();
        case toml::node_type::integer:
            return core::json_int(node.as_integer()->get());
        case toml::node_type::floating_point:
            return node.as_floating_point()->get();
        case toml::node_type::boolean:
            return node.as_boolean()->get();
        case toml::node_type::date:
            return toml_scalar_text(node.as_date()->get());
        case toml::node_type::time:
            return toml_scalar_text(node.as_time()->get());
        case toml::node_type::date_time:
            return toml_scalar_text(node.as_date_time()->get());
        case toml::node_type::array: {
            json out = json::array();
            for (const toml::node& item : *node.as_array()) out.push_back(toml_value(item));
            return out;
        }
        case toml::node_type::table: {
            json out = json::object();
            for (const auto& [key, item] : *node.as_table()) out[std::string(key.str())] = toml_value(item);
            return out;
        }
        default:
            return nullptr;
    }
}

std::uint32_t line_of(std::string_view text, std::size_t offset) {
    std::uint32_t line = 1;
    for (std::size_t i = 0; i < std::min(offset, text.size()); ++i)
        if (text[i] == '\n') ++line;
    return line;
}

}  // namespace

// One pass with a counter, without recursion. Brackets need not match in kind and a closer at
// depth 0 is ignored, as judging syntax is left to the parser. With limit 2, "[[[" returns true at
// the third bracket.
bool json_nesting_exceeds(std::string_view text, std::size_t limit) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escaped quote must not end the string, or brackets after it would be counted.
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// Uses the TOML scan because dotted keys nest without brackets: a.b.c = 1 counts as three levels.
json read_foreign_toml(std::string_view name, std::string_view text) {
    if (nesting_certainly_exceeds(text, max_foreign_depth))
        throw ParseError(std::string(name) + ": not valid TOML: nesting deeper than 256 levels");
    try {
        return toml_value(toml::parse(text));
    } catch (const toml::parse_error& err) {
        const auto& begin = err.source().begin;
        const TomlErrorText message =
            begin.line > 0 ? toml_error_message_at(name, err.description(), begin.line, begin.column)
                           : toml_error_message(name, text, err.description(), std::nullopt);
        throw ParseError(message.message, message.line);
    }
}

namespace {

// The JSON library's message without its "[json.exception.parse_error.101] " prefix.
std::string library_reason(const json::exception& err) {
    std::string reason = err.what();
    // Without the prefix the message stays whole, even if it contains "] " further on.
    if (const std::size_t cut = reason.find("] ");
        reason.starts_with("[json.exception") && cut != reason.npos)
        reason = reason.substr(cut + 2);
    return reason;
}

}  // namespace

json read_foreign_json(std::string_view name, std::string_view text) {
    if (json_nesting_exceeds(text, max_foreign_depth))
        throw ParseError(std::string(name) + ": not valid JSON: nesting deeper than 256 levels");
    try {
        return core::parse_json_text(text);
    } catch (const json::parse_error& err) {
        std::string reason = library_reason(err);
        throw ParseError(std::string(name) + ": not valid JSON: " + reason,
                         line_of(text, err.byte > 0 ? err.byte - 1 : 0));
    } catch (const json::out_of_range& err) {
        // A number beyond the range of a double: "number overflow parsing '1e400'".
        std::string reason = library_reason(err);
        // Unlike parse_error, out_of_range carries no byte position, so the place is worked out
        // from the text.
        throw ParseError(std::string(name) + ": not valid JSON: " + reason,
                         line_of(text, core::end_of_overflowing_number(text)));
    }
}

}  // namespace cv::spec
