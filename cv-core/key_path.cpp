/*
 * Turns dotted paths into segments and back. split_key_path walks the text once, gathering a
 * segment in `current` and pushing it at each dot outside quotes and once more at the end.
 * join_key_path quotes whatever is_bare_key_segment rejects. The two must agree on quoting and
 * escaping, or a joined path would read back as different segments.
 */
#include "cv-core/key_path.hpp"

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::core {

std::vector<std::string> split_key_path(std::string_view text) {
    std::vector<std::string> segments;
    std::string current;
    bool quoted_segment = false;  // the current segment was a quoted one, now closed
    std::size_t pos = 0;
    const auto empty_segment = [&] { return Error("empty segment in " + cv::quoted(text)); };
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '.') {
            // An empty `current` is an error only when no quotes produced it: `a..b` throws at the
            // second dot, while `"".b` gives an empty segment and then `b`.
            if (current.empty() && !quoted_segment) throw empty_segment();
            segments.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before the next
            // segment.
            current.clear();
            quoted_segment = false;
            ++pos;
            continue;
        }
        if (quoted_segment) {
            std::size_t at = pos;
            const char32_t cp = next_code_point(text, at);
            throw Error("unexpected " + quoted_char(cp) + " after quoted segment in " + cv::quoted(text));
        }
        // A quote opens a quoted segment only at the segment's start; in `a"b.c` it is an ordinary
        // character, giving `a"b` and `c`.
        if (c == '"' && current.empty()) {
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                const char q = text[pos];
                if (q == '\\') {
                    if (pos + 1 >= text.size()) throw Error("dangling escape");
                    current += text[pos + 1];
                    pos += 2;
                } else if (q == '"') {
                    ++pos;
                    closed = true;
                    break;
                } else {
                    current += q;
                    ++pos;
                }
            }
            if (!closed) throw Error("unterminated quote in " + cv::quoted(text));
            quoted_segment = true;
            continue;
        }
        current += c;
        ++pos;
    }
    // No dot follows the last segment, so it is checked here; this also rejects an empty text and
    // a trailing dot.
    if (current.empty() && !quoted_segment) throw empty_segment();
    segments.push_back(std::move(current));
    return segments;
}

bool is_bare_key_segment(std::string_view segment) noexcept {
    if (segment.empty()) return false;
    for (const char c : segment) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string join_key_path(const std::vector<std::string>& segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '.';
        if (is_bare_key_segment(segments[i])) {
            out += segments[i];
            continue;
        }
        // split_key_path takes the character after a backslash as it is, so only the quote and the
        // backslash are escaped: an escape such as \t would read back as the letter t.
        out += '"';
        // The segment `a"b.c` becomes `"a\"b.c"`: the dot needs no escape, since the quotes
        // already keep it from splitting.
        for (const char c : segments[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace cv::core
