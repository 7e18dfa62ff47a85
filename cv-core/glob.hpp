// Shell-style wildcard patterns over Unicode characters.
//
// A pattern is compiled once into tokens; matching is anchored at both ends, works on code
// points (never single bytes of their encoding) and backtracks only to the most recent "*", so
// it runs in about (text length) x (token count) steps and allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv::core {

// An inclusive range of characters, low <= high.
struct GlobRange {
    char32_t low = 0;
    char32_t high = 0;
    bool operator==(const GlobRange&) const = default;
};

struct GlobToken {
    enum class Kind : std::uint8_t {
        Literal,  // `ch`
        AnyChar,  // "?"
        AnyRun,   // "*", never twice in a row
        Class,    // "[...]": one character inside `ranges` (outside all of them when `negated`)
    };
    Kind kind = Kind::Literal;
    char32_t ch = 0;
    bool negated = false;
    std::vector<GlobRange> ranges;
    bool operator==(const GlobToken&) const = default;
};

struct GlobPattern {
    std::string pattern;  // the text as given, for display
    std::vector<GlobToken> tokens;
    bool operator==(const GlobPattern&) const = default;
};

// Compiles `pattern`. "*" any run, "?" one character, "\x" the character x, "[...]" a class
// ("!" first negates; "]" first is a member; "a-z" ranges; "-" at either edge is a member).
// Throws cv::Error with "trailing backslash", "unterminated [" or "reversed range {}-{}".
GlobPattern compile_glob(std::string_view pattern);

// Whether the whole of `text` matches. With `fold_case`, ASCII letters match in either case
// (literals and class ranges); other characters are never folded.
bool glob_match(const std::vector<GlobToken>& tokens, std::string_view text, bool fold_case) noexcept;
inline bool glob_match(const GlobPattern& pattern, std::string_view text, bool fold_case = false) noexcept {
    return glob_match(pattern.tokens, text, fold_case);
}

}  // namespace cv::core
