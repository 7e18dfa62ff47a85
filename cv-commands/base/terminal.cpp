#include "cv-commands/base/terminal.hpp"

#include <unicode/uchar.h>

#include "cv-core/text.hpp"

namespace cv::commands {

void write_output(const CommandContext& ctx, std::string_view text) {
    ctx.out->write_all(text);
}

void write_output_line(const CommandContext& ctx, std::string_view text) {
    ctx.out->write_all(text);
    ctx.out->write_all("\n");
}

void write_error_line(const CommandContext& ctx, std::string_view text) noexcept {
    if (!ctx.err) return;
    try {
        ctx.err->write_all(text);
    } catch (...) {
    }
    try {
        ctx.err->write_all("\n");
    } catch (...) {
    }
}

namespace {

// The character at `text[i]` that is shown escaped, with the bytes it takes; 0 bytes when there is
// none. C1 controls are U+0080 to U+009F, in UTF-8 the byte 0xC2 and a byte 0x80 to 0x9F. The
// characters that reorder text or hide themselves: the Arabic letter mark U+061C (0xD8 0x9C); U+200B
// to U+200F, U+2028 to U+202E, U+2060 and U+2066 to U+2069 (0xE2 0x80 or 0xE2 0x81 and one byte);
// U+FEFF (0xEF 0xBB 0xBF).
struct EscapeAt {
    unsigned code = 0;
    std::size_t bytes = 0;
};
inline EscapeAt escape_at(std::string_view text, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return {c, 1};
    if (c < 0xc2) return {};
    const auto byte = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    const unsigned b1 = byte(1);
    if (c == 0xc2) return b1 >= 0x80 && b1 <= 0x9f ? EscapeAt{b1, 2} : EscapeAt{};
    if (c == 0xd8) return b1 == 0x9c ? EscapeAt{0x61c, 2} : EscapeAt{};
    if (c == 0xef) return b1 == 0xbb && byte(2) == 0xbf ? EscapeAt{0xfeff, 3} : EscapeAt{};
    if (c != 0xe2 || (b1 != 0x80 && b1 != 0x81)) return {};
    const unsigned b2 = byte(2);
    if (b2 < 0x80 || b2 > 0xbf) return {};
    const unsigned code = 0x2000 | ((b1 & 0x3f) << 6) | (b2 & 0x3f);
    const bool hides = (code >= 0x200b && code <= 0x200f) || (code >= 0x2028 && code <= 0x202e) ||
                       code == 0x2060 || (code >= 0x2066 && code <= 0x2069);
    return hides ? EscapeAt{code, 3} : EscapeAt{};
}

// The length of the escaped form of the character with code point `code`: "\x" and two digits for
// the controls, "\u" and four for the others.
constexpr std::size_t escape_length(unsigned code) noexcept {
    return code < 0x100 ? 4 : 6;
}

// Whether the line-laying control at `text[i]` passes as it is in running text: tab, line feed, and
// a carriage return right before a line feed.
inline bool lays_out_lines(std::string_view text, std::size_t i) noexcept {
    const char c = text[i];
    return c == '\t' || c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
}

// Appends `text` with its controls and hiding characters escaped; with `keep_line_layout`, the
// controls of `lays_out_lines` pass. Runs without an escape are appended whole.
void append_escaped(std::string_view text, bool keep_line_layout, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const EscapeAt escape = escape_at(text, i);
        if (escape.bytes == 0 || (keep_line_layout && lays_out_lines(text, i))) continue;
        out.append(text.substr(run, i - run));
        const unsigned code = escape.code;
        if (escape_length(code) == 4) {
            const char shown[] = {'\\', 'x', kHex[code >> 4], kHex[code & 0xf]};
            out.append(shown, sizeof shown);
        } else {
            const char shown[] = {'\\',
                                  'u',
                                  kHex[code >> 12],
                                  kHex[(code >> 8) & 0xf],
                                  kHex[(code >> 4) & 0xf],
                                  kHex[code & 0xf]};
            out.append(shown, sizeof shown);
        }
        i += escape.bytes - 1;
        run = i + 1;
    }
    out.append(text.substr(run));
}

// The columns a terminal gives one character that is not escaped: none for combining marks and other
// format characters, two for East Asian wide and full-width characters and emoji shown as pictures,
// one for the rest.
std::size_t char_columns(char32_t c) noexcept {
    if (c < 0x300) return 1;
    const auto uc = static_cast<UChar32>(c);
    switch (u_charType(uc)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_FORMAT_CHAR:
            return 0;
        default:
            break;
    }
    // The vowels and final consonants of Hangul syllables written in letters join the letter before.
    const auto hangul = u_getIntPropertyValue(uc, UCHAR_HANGUL_SYLLABLE_TYPE);
    if (hangul == U_HST_VOWEL_JAMO || hangul == U_HST_TRAILING_JAMO) return 0;
    const auto east_asian = u_getIntPropertyValue(uc, UCHAR_EAST_ASIAN_WIDTH);
    if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
    return u_hasBinaryProperty(uc, UCHAR_EMOJI_PRESENTATION) ? 2 : 1;
}

}  // namespace

void append_terminal_safe(std::string_view text, std::string& out) {
    append_escaped(text, /*keep_line_layout=*/true, out);
}

std::string terminal_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_terminal_safe(text, out);
    return out;
}

bool terminal_safe_as_is(std::string_view text) noexcept {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f && c != 0xc2 && c != 0xd8 && c != 0xe2 && c != 0xef) continue;
        if (c == '\n' || c == '\t') continue;
        return false;
    }
    return true;
}

std::size_t unfinished_escape_bytes(std::string_view text) noexcept {
    const std::size_t n = text.size();
    const auto at = [&](std::size_t back) { return static_cast<unsigned char>(text[n - back]); };
    if (n >= 1) {
        const unsigned last = at(1);
        if (last == '\r' || last == 0xc2 || last == 0xd8 || last == 0xe2 || last == 0xef) return 1;
    }
    if (n >= 2) {
        const unsigned lead = at(2), next = at(1);
        if ((lead == 0xe2 && (next == 0x80 || next == 0x81)) || (lead == 0xef && next == 0xbb)) return 2;
    }
    return 0;
}

CellForm cell_form(const CommandContext& ctx) noexcept {
    return ctx.stdout_is_terminal ? CellForm::terminal : CellForm::bytes;
}

CellForm error_cell_form(const CommandContext& ctx) noexcept {
    return ctx.stderr_is_terminal ? CellForm::terminal : CellForm::bytes;
}

void append_cell(std::string_view cell, CellForm form, std::string& out) {
    if (form == CellForm::bytes) {
        out.append(cell);
    } else {
        append_escaped(cell, /*keep_line_layout=*/false, out);
    }
}

std::string cell_text(std::string_view cell, CellForm form) {
    std::string out;
    out.reserve(cell.size());
    append_cell(cell, form, out);
    return out;
}

std::size_t cell_width(std::string_view cell, CellForm form) noexcept {
    if (form == CellForm::bytes) return code_point_count(cell);
    // One pass: an escaped character counts the characters of its escape, printable ASCII one each,
    // any other character the columns a terminal gives it.
    std::size_t n = 0;
    for (std::size_t i = 0; i < cell.size();) {
        const auto c = static_cast<unsigned char>(cell[i]);
        if (c >= 0x20 && c < 0x7f) {
            ++n;
            ++i;
            continue;
        }
        if (const EscapeAt escape = escape_at(cell, i); escape.bytes != 0) {
            n += escape_length(escape.code);
            i += escape.bytes;
            continue;
        }
        n += char_columns(next_code_point(cell, i));
    }
    return n;
}

}  // namespace cv::commands
