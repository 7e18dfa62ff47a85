#include "cv-commands/base/terminal.hpp"

#include <unicode/uchar.h>

#include "cv-core/text.hpp"
#include "cv-core/unicode_data.hpp"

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
        // Standard error is where a failure would be told: one it refuses cannot be told anywhere.
    }
    try {
        ctx.err->write_all("\n");
    } catch (...) {
        // As above.
    }
}

namespace {

unsigned byte_at(std::string_view text, std::size_t i) noexcept {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
}

// The lead bytes of the UTF-8 forms of the characters from U+0080 up that a UTF-8 terminal is shown
// escaped: C1 controls (0xC2), U+061C (0xD8), U+180E (0xE1), U+200B to U+206F (0xE2), U+FEFF and
// U+FFF9 to U+FFFB (0xEF), the format controls of hieroglyphs, shorthand and music (0xF0) and the
// tag characters (0xF3). A character with any other lead byte passes.
constexpr bool may_escape_lead(unsigned c) noexcept {
    return c == 0xc2 || c == 0xd8 || c == 0xe1 || c == 0xe2 || c == 0xef || c == 0xf0 || c == 0xf3;
}

constexpr unsigned kZeroWidthJoiner = 0x200d;
constexpr std::string_view kJoinerBytes = "\xe2\x80\x8d";

// Controls, line and paragraph separators, and the format characters that draw nothing: all of
// general category Cf but the soft hyphen and the signs that stand before numbers.
bool hidden_char(char32_t c) noexcept {
    const auto uc = static_cast<UChar32>(c);
    switch (u_charType(uc)) {
        case U_CONTROL_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_FORMAT_CHAR:
            return c != 0xad && !u_hasBinaryProperty(uc, UCHAR_PREPENDED_CONCATENATION_MARK);
        default:
            return false;
    }
}

// Whether `c` has the emoji property `which`, read from ICU's data. A run that cannot load that
// data measures every character as the character it is, never as a picture.
bool emoji_property(char32_t c, UProperty which) noexcept {
    try {
        core::need_unicode_data();
    } catch (...) {
        return false;
    }
    return u_hasBinaryProperty(static_cast<UChar32>(c), which) != 0;
}

bool pictographic(char32_t c) noexcept {
    return emoji_property(c, UCHAR_EXTENDED_PICTOGRAPHIC);
}

constexpr bool regional_indicator(char32_t c) noexcept {
    return c >= 0x1f1e6 && c <= 0x1f1ff;
}

constexpr bool skin_tone(char32_t c) noexcept {
    return c >= 0x1f3fb && c <= 0x1f3ff;
}

// The marks and skin tones that stay with the character before them.
bool extends(char32_t c) noexcept {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
            return true;
        default:
            return skin_tone(c);
    }
}

// Whether the characters of `s` before `end`, past marks and skin tones, end in an emoji: 1 yes,
// 0 no, -1 when the start of `s` comes first.
int ends_in_pictograph(std::string_view s, std::size_t end) noexcept {
    for (int budget = 16; budget > 0; --budget) {
        if (end == 0) return -1;
        std::size_t start = end - 1;
        for (int k = 0; k < 3 && start > 0 && (byte_at(s, start) & 0xc0) == 0x80; ++k) --start;
        std::size_t pos = start;
        const char32_t c = next_code_point(s, pos);
        if (pos != end) return 0;  // no whole character
        if (pictographic(c)) return 1;
        if (!extends(c)) return 0;
        end = start;
    }
    return 0;
}

// Whether the zero-width joiner at `text[i]` stands between two emoji; `before` is the text that
// came before `text`.
bool joins_emoji(std::string_view text, std::size_t i, std::string_view before) noexcept {
    std::size_t next = i + kJoinerBytes.size();
    if (next >= text.size() || !pictographic(next_code_point(text, next))) return false;
    int found = ends_in_pictograph(text, i);
    if (found < 0) found = ends_in_pictograph(before, before.size());
    return found == 1;
}

// One character of the text (or one byte that is no character's) and whether it is shown escaped.
struct Step {
    std::size_t bytes = 1;
    char32_t code = 0;
    bool escape = false;
};

Step step_at(std::string_view text, std::size_t i, TerminalCharset charset,
             std::string_view before) noexcept {
    const unsigned c = byte_at(text, i);
    if (c < 0x80) return {1, c, c < 0x20 || c == 0x7f};
    const bool eight_bit = charset == TerminalCharset::eight_bit;
    std::size_t pos = i;
    const char32_t code = next_code_point(text, pos);
    const std::size_t n = pos - i;
    if (code == 0xfffd && n == 1) return {1, c, eight_bit && c <= 0x9f};  // a byte outside a character
    if (eight_bit) {
        for (std::size_t k = 1; k < n; ++k) {
            if (byte_at(text, i + k) <= 0x9f) return {n, code, true};
        }
    }
    if (!may_escape_lead(c) || !hidden_char(code)) return {n, code, false};
    if (code == kZeroWidthJoiner) return {n, code, !joins_emoji(text, i, before)};
    return {n, code, true};
}

// The length of the escaped form of `code`: "\x" and two digits up to U+00FF, "\u" and four up to
// U+FFFF, "\U" and eight above.
constexpr std::size_t escape_length(char32_t code) noexcept {
    return code < 0x100 ? 4 : code < 0x10000 ? 6 : 10;
}

void append_escape(char32_t code, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t length = escape_length(code);
    char shown[10] = {'\\', length == 4 ? 'x' : length == 6 ? 'u' : 'U'};
    for (std::size_t k = length - 1; k >= 2; --k) {
        shown[k] = kHex[code & 0xf];
        code >>= 4;
    }
    out.append(shown, length);
}

// Whether the line-laying control at `text[i]` passes as it is in running text: tab, line feed, and
// a carriage return right before a line feed.
inline bool lays_out_lines(std::string_view text, std::size_t i) noexcept {
    const char c = text[i];
    return c == '\t' || c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
}

// Appends `text` with what a terminal must not be given raw escaped; with `keep_line_layout`, the
// controls of `lays_out_lines` pass. Runs without an escape are appended whole.
void append_escaped(std::string_view text, bool keep_line_layout, TerminalCharset charset,
                    std::string_view before, std::string& out) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned c = byte_at(text, i);
        if (c >= 0x20 && c < 0x7f) {
            ++i;
            continue;
        }
        const Step step = step_at(text, i, charset, before);
        if (!step.escape || (keep_line_layout && lays_out_lines(text, i))) {
            i += step.bytes;
            continue;
        }
        out.append(text.substr(run, i - run));
        append_escape(step.code, out);
        i += step.bytes;
        run = i;
    }
    out.append(text.substr(run));
}

// The columns a terminal gives one character that is not escaped and begins a cluster: none for
// marks, two for East Asian wide and full-width characters and emoji shown as pictures, one for the
// rest.
std::size_t char_columns(char32_t c) noexcept {
    if (c < 0x300) return 1;
    const auto uc = static_cast<UChar32>(c);
    switch (u_charType(uc)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
            return 0;
        default:
            break;
    }
    // The vowels and final consonants of Hangul syllables written in letters join the letter before.
    const auto hangul = u_getIntPropertyValue(uc, UCHAR_HANGUL_SYLLABLE_TYPE);
    if (hangul == U_HST_VOWEL_JAMO || hangul == U_HST_TRAILING_JAMO) return 0;
    const auto east_asian = u_getIntPropertyValue(uc, UCHAR_EAST_ASIAN_WIDTH);
    if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
    return emoji_property(c, UCHAR_EMOJI_PRESENTATION) ? 2 : 1;
}

// The character cluster being measured: its first character and the columns it takes so far.
struct Cluster {
    char32_t base = 0;
    std::size_t width = 0;
    bool open_flag = false;  // a regional indicator that waits for its pair
    bool joined = false;     // a zero-width joiner came last
};

// The columns `c` adds to the line, given the cluster before it (which it continues or replaces).
std::size_t cluster_columns(Cluster& cluster, char32_t c) noexcept {
    if (cluster.joined) {
        cluster.joined = false;
        if (pictographic(c)) return 0;  // one picture with the emoji before the joiner
    }
    if (c == kZeroWidthJoiner) {
        cluster.joined = true;
        return 0;
    }
    if (c == 0xfe0f) {  // the emoji presentation selector makes an emoji a picture
        if (cluster.width != 1 || !emoji_property(cluster.base, UCHAR_EMOJI)) return 0;
        cluster.width = 2;
        return 1;
    }
    if (regional_indicator(c) && cluster.open_flag) {
        cluster.open_flag = false;
        return 0;
    }
    if (skin_tone(c) && emoji_property(cluster.base, UCHAR_EMOJI_MODIFIER_BASE)) return 0;
    const std::size_t width = char_columns(c);
    if (width == 0) {
        cluster.open_flag = false;
        return 0;
    }
    cluster = {c, width, regional_indicator(c), false};
    return width;
}

constexpr TerminalCharset charset_of(CellForm form) noexcept {
    return form == CellForm::eight_bit_terminal ? TerminalCharset::eight_bit : TerminalCharset::utf8;
}

}  // namespace

void append_terminal_safe(std::string_view text, std::string& out, TerminalCharset charset,
                          std::string_view before) {
    append_escaped(text, /*keep_line_layout=*/true, charset, before, out);
}

std::string terminal_safe_text(std::string_view text, TerminalCharset charset) {
    std::string out;
    out.reserve(text.size());
    append_terminal_safe(text, out, charset);
    return out;
}

bool terminal_safe_as_is(std::string_view text, TerminalCharset charset) noexcept {
    const bool eight_bit = charset == TerminalCharset::eight_bit;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f) continue;
        if (c == '\n' || c == '\t') continue;
        if (c >= 0x80 && !may_escape_lead(c) && !(eight_bit && c <= 0x9f)) continue;
        return false;
    }
    return true;
}

std::size_t unfinished_escape_bytes(std::string_view text, TerminalCharset charset) noexcept {
    const std::size_t n = text.size();
    if (n == 0) return 0;
    if (text.back() == '\r') return 1;
    const auto after_joiner = [&](std::size_t at) {
        return at >= kJoinerBytes.size() &&
               text.substr(at - kJoinerBytes.size(), kJoinerBytes.size()) == kJoinerBytes;
    };
    // The last character, when it is cut short: its form waits for the rest when it may be escaped,
    // on a terminal that takes bytes, or after a joiner (whose form waits for it).
    std::size_t start = n - 1;
    for (int k = 0; k < 3 && start > 0 && (byte_at(text, start) & 0xc0) == 0x80; ++k) --start;
    const unsigned lead = byte_at(text, start);
    const std::size_t whole = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (n - start < whole) {
        if (after_joiner(start)) return n - start + kJoinerBytes.size();
        if (may_escape_lead(lead) || charset == TerminalCharset::eight_bit) return n - start;
        return 0;
    }
    return after_joiner(n) ? kJoinerBytes.size() : 0;
}

TerminalCharset terminal_charset_of_locale(std::string_view locale) noexcept {
    const auto dot = locale.find('.');
    if (dot == std::string_view::npos) return TerminalCharset::eight_bit;
    std::string_view codeset = locale.substr(dot + 1);
    codeset = codeset.substr(0, codeset.find('@'));
    std::string lower;
    for (const char c : codeset) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "utf-8" || lower == "utf8" ? TerminalCharset::utf8 : TerminalCharset::eight_bit;
}

CellForm cell_form_for(bool is_terminal, TerminalCharset charset) noexcept {
    if (!is_terminal) return CellForm::bytes;
    return charset == TerminalCharset::utf8 ? CellForm::terminal : CellForm::eight_bit_terminal;
}

std::string_view arrow_text(CellForm form) noexcept {
    return form == CellForm::eight_bit_terminal ? "->" : "\u2192";
}

CellForm cell_form(const CommandContext& ctx) noexcept {
    return cell_form_for(ctx.stdout_is_terminal, ctx.terminal_charset);
}

CellForm error_cell_form(const CommandContext& ctx) noexcept {
    return cell_form_for(ctx.stderr_is_terminal, ctx.terminal_charset);
}

void append_cell(std::string_view cell, CellForm form, std::string& out) {
    if (form == CellForm::bytes) {
        out.append(cell);
    } else {
        append_escaped(cell, /*keep_line_layout=*/false, charset_of(form), {}, out);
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
    // One pass: printable ASCII one column each, an escaped character the characters of its escape,
    // a byte outside any character one, any other character what it adds to its cluster.
    const TerminalCharset charset = charset_of(form);
    std::size_t n = 0;
    Cluster cluster;
    for (std::size_t i = 0; i < cell.size();) {
        const unsigned c = byte_at(cell, i);
        if (c >= 0x20 && c < 0x7f) {
            ++n;
            ++i;
            cluster = {c, 1, false, false};
            continue;
        }
        const Step step = step_at(cell, i, charset, {});
        i += step.bytes;
        if (step.escape) {
            n += escape_length(step.code);
            cluster = {};
        } else if (step.bytes == 1) {
            ++n;
            cluster = {};
        } else {
            n += cluster_columns(cluster, step.code);
        }
    }
    return n;
}

}  // namespace cv::commands
