/*
 * Turns bytes into a JSON library value, accepting exactly one value, and places each refusal by
 * line and column. A byte order mark and excess nesting are checked on the raw text first, and
 * only then does the core parser run. The throwing readers translate the library's exceptions into
 * a positioned error; the non-throwing one runs the same two checks and gives nothing instead. The
 * reply decoders build on the latter, adding null for an empty body and, in the last resort, a
 * string of the text.
 */
#include "cv-commands/api/reply_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;

// Line and column (both from 1) of byte `offset`.
std::pair<std::size_t, std::size_t> line_column(std::string_view bytes, std::size_t offset) {
    offset = std::min(offset, bytes.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

Error positioned(std::string_view reason, std::string_view bytes, std::size_t offset) {
    const auto [line, column] = line_column(bytes, offset);
    return Error(fmt::format("{} at line {} column {}", reason, line, column));
}

// The first place where nesting passes the cap, or npos.
std::size_t find_excess_depth(std::string_view bytes, std::size_t max_depth = kMaxJsonDepth) noexcept {
    std::size_t depth = 0;
    return core::find_outside_strings(bytes, [&](std::size_t& i) {
        const char c = bytes[i];
        if (c == '[' || c == '{') return ++depth > max_depth;
        // The guard keeps an unmatched closer from wrapping the unsigned depth, which would make
        // the next text look too deep. Bracket kinds are not matched here; the parser does that.
        if ((c == ']' || c == '}') && depth > 0) --depth;
        return false;
    });
}

// The end of the one complete JSON value that starts after leading blanks (the text is known to hold
// a complete value there).
std::size_t end_of_first_value(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size() && core::is_json_blank(bytes[i])) ++i;
    if (i == bytes.size()) return i;
    const char first = bytes[i];
    if (first == '"') return core::end_of_json_string(bytes, i);
    if (first != '[' && first != '{') {
        // A number or literal ends at the first byte that could not belong to it: for "1,2" this
        // gives 1, the comma's offset.
        while (i < bytes.size() && !core::is_json_blank(bytes[i]) && bytes[i] != ',' && bytes[i] != ']' &&
               bytes[i] != '}' && bytes[i] != '[' && bytes[i] != '{' && bytes[i] != '"' && bytes[i] != ':' &&
               bytes[i] != '\0') {
            ++i;
        }
        return i;
    }
    // A container: it ends with the bracket that brings the nesting back to nothing.
    std::size_t depth = 0;
    const std::size_t close = core::find_outside_strings(bytes, [&](std::size_t at) {
        const char c = bytes[at];
        if (c == '[' || c == '{') ++depth;
        // The first byte is an opener, so depth is at least 1 at the first closer and the
        // decrement cannot wrap.
        return (c == ']' || c == '}') && --depth == 0;
    });
    return close == std::string_view::npos ? bytes.size() : close + 1;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

nlohmann::json json_from_slice(std::string_view bytes) {
    return json_from_slice_nested(bytes, kMaxJsonDepth, "recursion limit exceeded");
}

nlohmann::json json_from_slice_nested(std::string_view bytes, std::size_t max_depth,
                                      std::string_view too_deep) {
    // The library would skip a leading mark without complaint, so it has to be refused before
    // parsing.
    if (bytes.starts_with(kBom)) throw positioned("expected value", bytes, 0);
    // Runs before the parser, so too deep a text is reported as such even when it also has a
    // syntax error earlier on.
    if (const auto deep = find_excess_depth(bytes, max_depth); deep != std::string_view::npos) {
        throw positioned(too_deep, bytes, deep);
    }
    try {
        return core::parse_json_text(bytes);
    } catch (const json::parse_error& e) {
        const std::string reason(core::json_parse_error_reason(e.what()));
        // The parser wants the end of input only after a whole value, which is what
        // `end_of_first_value` relies on. For "1 2" it returns 1, the blank is skipped, and the
        // error names column 3.
        if (reason.find("expected end of input") != std::string::npos) {
            std::size_t at = end_of_first_value(bytes);
            while (at < bytes.size() && core::is_json_blank(bytes[at])) ++at;
            throw positioned("trailing characters", bytes, at);
        }
        // The library counts bytes from 1, and 0 means no position, hence the shift to an offset.
        throw positioned(reason, bytes, e.byte > 0 ? e.byte - 1 : 0);
    } catch (const json::out_of_range&) {
        // A number beyond the range of a double ("1e400").
        throw positioned("number out of range", bytes, core::end_of_overflowing_number(bytes));
    }
}

std::optional<nlohmann::json> try_json_from_slice(std::string_view bytes) {
    if (bytes.starts_with(kBom) || find_excess_depth(bytes) != std::string_view::npos) return std::nullopt;
    json value = core::parse_json_text_or_discarded(bytes);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<nlohmann::json> try_reply_json(std::string_view body) {
    if (body.empty()) return json(nullptr);
    return try_json_from_slice(body);
}

nlohmann::json decode_reply_body(std::string body) {
    if (auto value = try_reply_json(body)) return std::move(*value);
    // `body` is still intact here, since the attempt above only viewed it. A body nested too
    // deeply also ends up as a string.
    if (is_valid_utf8(body)) return json(std::move(body));
    return json(lossy_utf8(body));
}

}  // namespace cv::commands
