/*
 * Builds request paths by encoding text byte by byte. One byte rule serves segments and queries
 * alike; only the replacement for a blank differs. The two id overloads check the id first, fail
 * in the way its source calls for, and then encode it like any other segment.
 */
#include "cv-commands/api/paths.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// The application/x-www-form-urlencoded byte rule: A-Z a-z 0-9 * - . _ pass, a blank becomes
// `blank`, every other byte %XX.
void append_form_encoded(std::string& out, std::string_view text, std::string_view blank) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // Unsigned, so that a byte above 0x7F shifts to a kHex index of 8 to 15, not a negative
        // one.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += blank;
        } else {
            out += '%';
            // High half first: byte 0xE9 gives indexes 14 and 9, so "%E9".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
    // A lone "." or ".." would be a dot segment of the URL path; keep it a plain name.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    std::string out;
    out.reserve(text.size());
    append_form_encoded(out, text, "%20");
    return out;
}

std::string id_segment(std::string_view id, TypedId source) {
    if (id.empty()) throw UsageError(fmt::format("{} must not be empty", source.value_name));
    return encode_path_segment(id);
}

std::string id_segment(const json& id, ReadId source) {
    // The kind is tested first, since get_ref throws on a value that is not a string.
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) throw Error(std::string(source.message));
    return encode_path_segment(id.get_ref<const std::string&>());
}

std::string path_with_query(std::string_view path, const std::vector<QueryPair>& query) {
    std::string q;
    for (const auto& [key, value] : query) {
        if (!value) continue;
        // Skipped pairs leave q untouched, so no stray "&" appears.
        if (!q.empty()) q += '&';
        append_form_encoded(q, key, "+");
        q += '=';
        append_form_encoded(q, *value, "+");
    }
    if (q.empty()) return std::string(path);
    return fmt::format("{}?{}", path, q);
}

}  // namespace cv::commands
