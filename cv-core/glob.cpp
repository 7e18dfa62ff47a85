/*
 * Turns a wildcard pattern into tokens and tests text against them, decoding both with
 * `next_code_point`, which moves the position it is given. The compiler takes characters from a
 * `PatternReader` and leaves bracket classes to `read_class`. Malformed patterns throw while
 * compiling, so matching works on finished tokens and reports no errors. The matcher handles runs
 * itself and asks `token_matches` about single characters.
 */
#include "cv-core/glob.hpp"

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::core {

namespace {

// Reads characters of a pattern one at a time.
struct PatternReader {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const noexcept { return pos >= text.size(); }
    char32_t peek() const noexcept {
        std::size_t p = pos;
        return next_code_point(text, p);
    }
    // The character after the next one, or nothing.
    bool peek_second(char32_t& out) const noexcept {
        // The position is copied, so looking ahead consumes nothing.
        std::size_t p = pos;
        next_code_point(text, p);
        if (p >= text.size()) return false;
        out = next_code_point(text, p);
        return true;
    }
    char32_t take() noexcept { return next_code_point(text, pos); }
    // One character, or a backslash and the character it escapes.
    char32_t take_member() {
        // The first `take` is unchecked: callers test `at_end` before they call.
        char32_t c = take();
        if (c == U'\\') {
            if (at_end()) throw Error("trailing backslash");
            c = take();
        }
        return c;
    }
};

// Starts just after the "[" has been taken and returns with the closing "]" taken.
GlobToken read_class(PatternReader& in) {
    GlobToken token;
    token.kind = GlobToken::Kind::Class;
    if (!in.at_end() && in.peek() == U'!') {
        token.negated = true;
        in.take();
    }
    // Until one member has been read, "]" is a member and cannot close the class: "[]a]" holds "]"
    // and "a", while "[]" alone runs out of text and throws.
    bool first = true;
    for (;;) {
        if (in.at_end()) throw Error("unterminated [");
        if (!first && in.peek() == U']') {
            in.take();
            return token;
        }
        first = false;
        const char32_t low = in.take_member();
        char32_t after_dash = 0;
        // A dash makes a range only when something other than "]" follows it. "[a-z]" gives one
        // range, "[a-]" the two single members "a" and "-".
        if (!in.at_end() && in.peek() == U'-' && in.peek_second(after_dash) && after_dash != U']') {
            in.take();
            const char32_t high = in.take_member();
            if (high < low) {
                std::string msg = "reversed range ";
                append_utf8(msg, low);
                msg += '-';
                append_utf8(msg, high);
                throw Error(std::move(msg));
            }
            token.ranges.push_back({low, high});
        } else {
            token.ranges.push_back({low, low});
        }
    }
}

constexpr char32_t ascii_lower(char32_t c) noexcept {
    return c >= U'A' && c <= U'Z' ? c + 32 : c;
}
constexpr char32_t ascii_other_case(char32_t c) noexcept {
    if (c >= U'A' && c <= U'Z') return c + 32;
    if (c >= U'a' && c <= U'z') return c - 32;
    return c;
}

bool in_ranges(const std::vector<GlobRange>& ranges, char32_t c) noexcept {
    for (const GlobRange& r : ranges) {
        if (c >= r.low && c <= r.high) return true;
    }
    return false;
}

bool token_matches(const GlobToken& t, char32_t c, bool fold) noexcept {
    switch (t.kind) {
        case GlobToken::Kind::Literal:
            return fold ? ascii_lower(t.ch) == ascii_lower(c) : t.ch == c;
        case GlobToken::Kind::AnyChar:
            return true;
        // `glob_match` deals with runs before it calls here.
        case GlobToken::Kind::AnyRun:
            return false;
        case GlobToken::Kind::Class: {
            bool inside = in_ranges(t.ranges, c);
            // The character's case is switched, not the range's ends, since a range may span more
            // than letters. This comes before negation, so with folding "[!a]" refuses "A" as well
            // as "a".
            if (!inside && fold) {
                const char32_t other = ascii_other_case(c);
                inside = other != c && in_ranges(t.ranges, other);
            }
            return inside != t.negated;
        }
    }
    return false;
}

}  // namespace

GlobPattern compile_glob(std::string_view pattern) {
    GlobPattern out;
    out.pattern = std::string(pattern);
    PatternReader in{pattern};
    while (!in.at_end()) {
        const char32_t c = in.take();
        GlobToken token;
        switch (c) {
            case U'*':
                // `continue` goes on with the outer loop and skips the push, so "a**b" compiles to
                // three tokens.
                if (!out.tokens.empty() && out.tokens.back().kind == GlobToken::Kind::AnyRun) continue;
                token.kind = GlobToken::Kind::AnyRun;
                break;
            case U'?':
                token.kind = GlobToken::Kind::AnyChar;
                break;
            case U'\\':
                if (in.at_end()) throw Error("trailing backslash");
                token.ch = in.take();
                break;
            case U'[':
                token = read_class(in);
                break;
            default:
                token.ch = c;
                break;
        }
        out.tokens.push_back(std::move(token));
    }
    return out;
}

// Walks text and tokens together; on a mismatch the last run grows by one character and the tokens
// behind it start again. For "*ab" on "aab", the second "a" fails against "b", the run takes the
// first "a", and "ab" then matches from position 1.
bool glob_match(const std::vector<GlobToken>& tokens, std::string_view text, bool fold_case) noexcept {
    const std::size_t n = tokens.size();
    std::size_t ti = 0;
    std::size_t pos = 0;
    bool have_run = false;
    std::size_t run_token = 0;
    std::size_t run_start = 0;
    while (pos < text.size()) {
        if (ti < n && tokens[ti].kind == GlobToken::Kind::AnyRun) {
            have_run = true;
            run_token = ti;
            run_start = pos;
            ++ti;
            continue;
        }
        std::size_t next = pos;
        const char32_t c = next_code_point(text, next);
        if (ti < n && token_matches(tokens[ti], c, fold_case)) {
            pos = next;
            ++ti;
            continue;
        }
        // Reached on a mismatch, and also when the tokens are used up but text is left, as with
        // "a" on "ab".
        if (!have_run) return false;
        // The remembered run takes one more character.
        next_code_point(text, run_start);
        pos = run_start;
        ti = run_token + 1;
    }
    while (ti < n && tokens[ti].kind == GlobToken::Kind::AnyRun) ++ti;
    // A token still left here needs a character the text no longer has: "ab?" fails on "ab", but
    // "ab*" matches.
    return ti == n;
}

}  // namespace cv::core
