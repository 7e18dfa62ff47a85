/*
 * Checks, repairs, decodes, escapes, trims and case-maps UTF-8 text, and reads decimal integers.
 * The UTF-8 walks rest on valid_seq_len, which judges one sequence at a position: the validity
 * check, the repairing functions and the code point reader step by its result and differ in what
 * they do when it is 0. Character properties and case mappings beyond ASCII come from ICU. Nothing
 * is kept between calls, and the trimming functions return views into the caller's text, which
 * must outlive them.
 */
#include "cv-core/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace cv {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is not valid.
std::size_t valid_seq_len(std::string_view s, std::size_t pos) noexcept {
    // Bytes are read as unsigned because plain char may be signed, and 0xC2 would then compare as
    // negative. The caller must pass a `pos` inside `s`; `n` counts the bytes left, so a sequence
    // cut off by the end gives 0.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(pos);
    const std::size_t n = s.size() - pos;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(pos + 1) & 0xC0) == 0x80) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3) return 0;
        const unsigned char c1 = b(pos + 1);
        if ((c1 & 0xC0) != 0x80 || (b(pos + 2) & 0xC0) != 0x80) return 0;
        // The second byte's range closes the gaps that the lead byte leaves: E0 below A0 would be
        // an overlong form of something under U+0800, and ED from A0 up would be a surrogate (ED
        // A0 80 is U+D800).
        if (c == 0xE0 && c1 < 0xA0) return 0;
        if (c == 0xED && c1 >= 0xA0) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4) return 0;
        const unsigned char c1 = b(pos + 1);
        if ((c1 & 0xC0) != 0x80 || (b(pos + 2) & 0xC0) != 0x80 || (b(pos + 3) & 0xC0) != 0x80) return 0;
        // F0 below 90 would be overlong (F0 90 80 80 is U+10000, the first to need four bytes),
        // and F4 from 90 up would pass U+10FFFF.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// Length of the maximal prefix of an invalid sequence at `pos` (at least 1), as the
// Unicode "maximal subpart" rule counts it.
std::size_t invalid_prefix_len(std::string_view s, std::size_t pos) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(pos);
    std::size_t need;
    // Only the byte after the lead has a narrowed range, the same limits that valid_seq_len
    // applies; later ones need just the continuation bits. E2 82 followed by "A" gives 2, while ED
    // A0 80 gives 1, since A0 is already outside what ED allows.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t len = 1;
    for (std::size_t i = 0; i < need && pos + len < s.size(); ++i) {
        const unsigned char x = b(pos + len);
        if (i == 0 ? (x < lo || x > hi) : ((x & 0xC0) != 0x80)) break;
        ++len;
    }
    return len;
}

// Needs `len` as valid_seq_len returned it for this position, since nothing is checked again here.
// E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
char32_t decode_valid(std::string_view s, std::size_t pos, std::size_t len) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    switch (len) {
        case 1:
            return b(pos);
        case 2:
            return ((b(pos) & 0x1F) << 6) | (b(pos + 1) & 0x3F);
        case 3:
            return ((b(pos) & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
        default:
            return ((b(pos) & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                   (b(pos + 3) & 0x3F);
    }
}

bool needs_unicode_escape(char32_t c) {
    // The plain space is itself a space separator, so it has to be let through before the switch;
    // other separators, such as the no-break space, are escaped.
    if (c == U' ') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            break;
    }
    // A combining mark would attach itself to the character before it, possibly the opening quote,
    // and so be unreadable in a message.
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

void append_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\t':
            out += "\\t";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\0':
            out += "\\0";
            return;
        case U'\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    // Only the quote that encloses the text is escaped: an apostrophe stays as it is between
    // double quotes, and the other way round.
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (needs_unicode_escape(c)) {
        static const char* hex = "0123456789abcdef";
        std::string digits;
        char32_t v = c;
        do {
            digits.insert(digits.begin(), hex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += "\\u{";
        out += digits;
        out += '}';
        return;
    }
    append_utf8(out, c);
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII: eight bytes at a time while none has its top bit set, then byte by byte.
        while (s.size() - i >= 8) {
            // Copying into a word avoids an unaligned read, and byte order does not matter because
            // the mask treats the eight bytes alike.
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        // The eight-byte loop may have used up the text exactly, and reading s[i] would then go
        // past the end.
        if (i == s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = valid_seq_len(s, i);
        if (n == 0) return i;
        i += n;
    }
    return i;
}

bool is_valid_utf8(std::string_view s) noexcept {
    return valid_utf8_prefix(s) == s.size();
}

namespace {

// `s` with its valid UTF-8 sequences as they are and each run that is not handed to `invalid(at, out)`,
// which appends what stands for it and says how many bytes it took.
template <class Invalid>
std::string repaired_utf8(std::string_view s, const Invalid& invalid) {
    // Valid text is copied whole. Otherwise `invalid` must report at least one byte taken, or the
    // loop below would never advance.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 16);
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = valid_seq_len(s, i);
        if (n != 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            i += invalid(i, out);
        }
    }
    return out;
}

// A byte as "\x" and two lower-case hexadecimal digits.
void append_hex_escape(unsigned char b, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
    return repaired_utf8(s, [&](std::size_t at, std::string& out) {
        out += "\xEF\xBF\xBD";
        // One U+FFFD stands for the whole broken prefix, so E2 82 before "A" yields a single
        // replacement character, whereas escaped_utf8 would write both bytes out.
        return invalid_prefix_len(s, at);
    });
}

std::string escaped_utf8(std::string_view s) {
    return repaired_utf8(s, [&](std::size_t at, std::string& out) {
        append_hex_escape(static_cast<unsigned char>(s[at]), out);
        return std::size_t{1};
    });
}

std::string escaped_name(std::string_view s) {
    // A backslash is never part of a longer UTF-8 sequence: the pieces between backslashes escape
    // as they would in the whole.
    std::string out;
    for (;;) {
        const std::size_t slash = s.find('\\');
        // With no backslash left, `slash` is npos and substr takes the rest, so the last piece is
        // already appended when the function returns. "a\b" is built from "a", "\x5c" and "b".
        out += escaped_utf8(s.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        append_hex_escape('\\', out);
        s.remove_prefix(slash + 1);
    }
}

char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
    // `pos` must be inside `s`. It moves by at least one byte whatever is found, which is what
    // ends the callers' loops. A broken sequence is passed byte by byte here, so it can give more
    // U+FFFD than lossy_utf8 writes for it.
    const std::size_t n = valid_seq_len(s, pos);
    if (n == 0) {
        ++pos;
        return 0xFFFD;
    }
    const char32_t c = decode_valid(s, pos, n);
    pos += n;
    return c;
}

std::optional<char> one_char_escape(char c, std::string_view accepts) noexcept {
    // The list is consulted first, so "n" is a line feed only for a language that lists it, and
    // the default branch below is reached only by characters that were accepted.
    if (accepts.find(c) == std::string_view::npos) return std::nullopt;
    switch (c) {
        case 'a':
            return '\a';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case 'v':
            return '\v';
        case '0':
            return '\0';
        default:
            return c;
    }
}

// The range of `c` is not checked: a surrogate such as U+D800 would come out as ED A0 80, which
// is_valid_utf8 rejects. Callers must pass scalar values.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::size_t code_point_count(std::string_view s) noexcept {
    // Every byte that is not a continuation byte (10xxxxxx) counts; eight bytes at a time, the
    // continuation bytes marked in their top bits and those summed by one multiplication.
    constexpr std::uint64_t kTopBits = 0x8080808080808080u;
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        // Shifting left by one brings bit 6 of each byte under its bit 7, so the mask keeps the
        // top bit just where a byte starts with 10. What spills over from a neighbouring byte
        // lands in bit 0 and is masked away.
        const std::uint64_t continuation = word & ~(word << 1) & kTopBits;
        // After the shift each byte is 0 or 1, and multiplying by kOnes gathers their sum in the
        // top byte. The sum is at most 8, so it cannot overflow that byte.
        n -= static_cast<std::size_t>(((continuation >> 7) * kOnes) >> 56);
    }
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --n;
    }
    return n;
}

bool is_unicode_space(char32_t c) noexcept {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_unicode_start(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // A separate index is advanced so that `pos` still points at the first character that is
        // not white space when the loop stops.
        std::size_t next = pos;
        if (!is_unicode_space(next_code_point(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_unicode_end(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        // Steps back over up to three continuation bytes to find where the last character starts.
        // For "x" followed by E3 80 80 (U+3000) it stops at E3, and all three bytes go at once.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t p = start;
        const char32_t c = next_code_point(s, p);
        // The decoded character must end exactly at `end`. With "a" and a stray 0x80, decoding
        // from "a" stops one byte short, so the stray byte is kept and trimming ends.
        if (p != end || !is_unicode_space(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) noexcept {
    return trim_unicode_end(trim_unicode_start(s));
}

bool is_unicode_alphabetic(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_unicode_numeric(char32_t c) noexcept {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) append_escaped(out, next_code_point(s, pos), '"');
    out += '"';
    return out;
}

std::string quoted_char(char32_t c) {
    std::string out = "'";
    append_escaped(out, c, '\'');
    out += '\'';
    return out;
}

std::string shell_quoted(std::string_view s) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped quote
    // written and a new part opened: it's becomes 'it'\''s'.
    for (const char c : s) out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    return out + "'";
}

std::string shell_quoted_bytes(std::string_view s) {
    if (is_valid_utf8(s)) return shell_quoted(s);
    std::string out = "$'";
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = valid_seq_len(s, i);
        if (n > 1) {
            // Characters of several bytes stay readable. Single-byte ones are sorted below into
            // printable, quote or backslash, and controls including 0x7f.
            out.append(s.substr(i, n));
        } else if (n == 1 && s[i] != '\'' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20 &&
                   s[i] != 0x7f) {
            out += s[i];
        } else if (n == 1 && (s[i] == '\'' || s[i] == '\\')) {
            out += '\\';
            out += s[i];
        } else {
            // A byte no part of a character, or a control.
            append_hex_escape(static_cast<unsigned char>(s[i]), out);
        }
        i += n == 0 ? 1 : n;
    }
    return out + "'";
}

std::string shell_word(std::string_view s) {
    // An empty text must not count as plain: all_of is true for it, and an empty word would vanish
    // from the command line instead of being passed as ''.
    const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) ||
               std::string_view("-_.,/:=@%+").find(c) != std::string_view::npos;
    });
    return plain ? std::string(s) : shell_quoted(s);
}

std::string unicode_upper(std::string_view s) {
    // ASCII needs no case map: most headers and keys are ASCII.
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(s);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    // Repaired first, so that the ICU call works on valid text and the fallbacks below return
    // valid text too, merely not upper-cased.
    const std::string valid = lossy_utf8(s);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) return valid;
    // Full upper-casing grows a text at most threefold (one character to three).
    std::string out(valid.size() * 3 + 4, '\0');
    const int32_t n = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return valid;
    // The buffer was sized for the worst case; `n` is the length in bytes that was really written.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void append_unicode_lower(std::u32string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return;
    }
    UChar src[2] = {};
    int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
    UChar dest[8] = {};
    UErrorCode status = U_ZERO_ERROR;
    // The character is mapped without its neighbours, so rules that look at them, such as the one
    // for a sigma at the end of a word, do not apply. When the mapping fails, `c` is appended
    // unchanged.
    const int32_t n = u_strToLower(dest, 8, src, src_len, "", &status);
    if (U_FAILURE(status) || error) {
        out.push_back(c);
        return;
    }
    // The result is in UTF-16 and may hold several characters or surrogate pairs, so it is read
    // back by code point: U+0130 gives "i" and then U+0307.
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dest, i, n, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
}

std::string unicode_lower(std::string_view s) {
    std::u32string lowered;
    std::size_t pos = 0;
    while (pos < s.size()) append_unicode_lower(lowered, next_code_point(s, pos));
    std::string out;
    out.reserve(s.size());
    for (const char32_t c : lowered) append_utf8(out, c);
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) noexcept {
    if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it happens. For 18446744073709551615 the last step has v =
        // 1844674407370955161 and d = 5, which just passes; with d = 6 the limit is one lower and
        // the number is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) noexcept {
    bool neg = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // The sign is already removed and parse_u64 takes none by default, so "-+5" and a lone "-" are
    // both refused.
    const auto mag = parse_u64(s);
    if (!mag) return std::nullopt;
    if (neg) {
        // The negative range reaches one further than the positive: 9223372036854775808 is allowed
        // only with a minus. Negating while still unsigned avoids the signed overflow that this
        // value would cause.
        if (*mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - *mag);
    }
    if (*mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*mag);
}

}  // namespace cv
