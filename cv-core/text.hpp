// UTF-8 and Unicode text helpers shared by every component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// The length of the longest well-formed UTF-8 prefix of `s` (`s.size()` when all of it is).
std::size_t valid_utf8_prefix(std::string_view s) noexcept;

// `s` with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// `s` with each byte that is not part of a valid UTF-8 sequence written as "\x" and two lower-case
// hexadecimal digits ("x\xff.toml"): two names that differ only in such bytes stay two texts.
std::string escaped_utf8(std::string_view s);
// `escaped_utf8` with each backslash written as "\x5c" too, so that every backslash of the text begins
// an escape and no name's text reads as another's ("x\xff" of a name with a byte 0xff is never the
// text of a name spelt with a backslash, which is "x\x5cxff").
std::string escaped_name(std::string_view s);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`. Invalid input yields
// U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// What the one-character escape "\\c" of a quoted string stands for, when `c` is one of the escape
// letters a language `accepts`: the C letters a b f n r t v stand for their control characters, 0
// for NUL, and any other accepted character (a quote, a backslash, "/") for itself. Nothing when
// `c` is not accepted.
std::optional<char> one_char_escape(char c, std::string_view accepts) noexcept;

// Number of Unicode scalar values in valid UTF-8 (invalid bytes count one each).
std::size_t code_point_count(std::string_view s) noexcept;

// The Unicode White_Space property (25 code points), as ICU knows it.
bool is_unicode_space(char32_t c) noexcept;

// The Unicode Alphabetic property.
bool is_unicode_alphabetic(char32_t c) noexcept;

// A numeric character: general category Nd, Nl or No.
bool is_unicode_numeric(char32_t c) noexcept;

// ASCII letters and digits only, whatever the locale (names and keys of the grammars).
inline bool is_ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Alphabetic or numeric, with an ASCII fast path (the identifier and flag characters of scripts).
inline bool is_unicode_alnum(char32_t c) noexcept {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    return is_unicode_alphabetic(c) || is_unicode_numeric(c);
}

// `s` without leading/trailing Unicode white space.
std::string_view trim_unicode(std::string_view s) noexcept;
std::string_view trim_unicode_end(std::string_view s) noexcept;
std::string_view trim_unicode_start(std::string_view s) noexcept;

// The quoted form of a value in messages: between double quotes; backslash before '"' and '\\';
// \t \r \n \0; other control, non-printable and grapheme-extending characters as \u{x};
// everything else as it is.
std::string quoted(std::string_view s);
// The quoted form of one character: between single quotes, '\'' escaped, '"' as it is.
std::string quoted_char(char32_t c);

// `s` as a POSIX shell reads it back as one word: between single quotes, a single quote in it
// written '\''.
std::string shell_quoted(std::string_view s);
// `s`, whose bytes need not be UTF-8, as a POSIX shell reads it back as one word: `shell_quoted` where
// it is UTF-8, else between $' and ' (bash, zsh, ksh and dash from 0.5.12 read it so), each byte that
// is no part of a character written as \x and two hexadecimal digits, a quote or backslash escaped.
std::string shell_quoted_bytes(std::string_view s);
// `s` as it is where it holds only letters, digits and signs no shell treats specially (-_.,/:=@%+),
// else `shell_quoted`.
std::string shell_word(std::string_view s);

// Full Unicode upper case (root locale, one character may become several: "ß" -> "SS"). Invalid
// UTF-8 is replaced by U+FFFD first.
std::string unicode_upper(std::string_view s);

// The full Unicode lower-case mapping of one character (root locale; one character may become
// several), appended to `out`.
void append_unicode_lower(std::u32string& out, char32_t c);

// `s` in lower case by the full Unicode mapping ("KENNWORT" -> "kennwort", "İ" -> "i̇").
std::string unicode_lower(std::string_view s);

// ASCII-only lower case.
std::string ascii_lower(std::string_view s);

// Strict decimal reading of an unsigned/signed integer: optional sign only where allowed,
// digits only, no blanks, no leading "+" unless `allow_plus`; nullopt on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus = false) noexcept;
std::optional<std::int64_t> parse_i64(std::string_view s) noexcept;

}  // namespace cv
