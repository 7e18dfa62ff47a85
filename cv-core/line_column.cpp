/*
 * Turns a byte offset into a line and column by scanning the text before it, so each call costs
 * time proportional to the offset.
 */
#include "cv-core/line_column.hpp"

#include <algorithm>

#include "cv-core/text.hpp"

namespace cv {

LineColumn line_column_at(std::string_view text, std::size_t offset) noexcept {
    std::size_t at = std::min(offset, text.size());
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    const std::string_view before = text.substr(0, at);
    LineColumn out;
    for (const char c : before)
        if (c == '\n') ++out.line;
    const std::size_t lf = before.rfind('\n');
    // In "ab\ncd", offset 4 leaves "c" after the line feed: column 2.
    out.column = code_point_count(lf == before.npos ? before : before.substr(lf + 1)) + 1;
    return out;
}

}  // namespace cv
