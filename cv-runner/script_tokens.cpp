/*
 * Turns a script into a flat list of tokens and answers questions about it by counting brackets,
 * without building a syntax tree. tokenize_script comes first; the other functions take its list,
 * mostly with the index of an opening bracket that the caller has already found. Object keys,
 * string values and second arguments are read through for_each_top_level, while
 * find_matching_close and split_call_arguments keep their own depth. The three bracket kinds share
 * one count, so a closer is not checked against the kind of its opener. Where brackets never
 * close, the scans stop at the end of the list.
 */
#include "cv-runner/script_tokens.hpp"

#include <deque>

#include "cv-spec/javascript/js_tokens.hpp"

namespace cv::runner {
namespace {

using K = ScriptTokenKind;

// The kind test matters: a string literal whose text is "(" must not change the depth.
bool is_opener(const ScriptToken& t) {
    return t.kind == K::Punct && (t.text == "(" || t.text == "[" || t.text == "{");
}
bool is_closer(const ScriptToken& t) {
    return t.kind == K::Punct && (t.text == ")" || t.text == "]" || t.text == "}");
}
bool is_key_kind(const ScriptToken& t) {
    return t.kind == K::Word || t.kind == K::Str;
}

// Walks the direct members of the bracket opened at `opener`: calls `f(k)` for each token at
// depth 1 (commas included) until the closer of that depth, or the end of the tokens.
template <class F>
void for_each_top_level(const ScriptTokens& tokens, std::size_t opener, F&& f) {
    // The opener counts as already read. `f` returns true to go on and false to stop the walk.
    std::size_t depth = 1;
    for (std::size_t k = opener + 1; k < tokens.size(); ++k) {
        const ScriptToken& t = tokens[k];
        // Nested brackets change the depth without being passed to `f`, even those that open at
        // depth 1. A callback that cares about one has to look at the neighbouring index, as
        // second_argument_strings does.
        if (is_opener(t)) {
            ++depth;
            continue;
        }
        if (is_closer(t)) {
            if (depth <= 1) return;
            --depth;
            continue;
        }
        if (depth == 1 && !f(k)) return;
    }
}

}  // namespace

std::variant<ScriptTokens, TokenizeError> tokenize_script(std::string_view script) {
    LargeVector<spec::js::Token> tokens;
    tokens.reserve(script.size() / 4);
    // A deque does not move its strings as it grows at the end, so views into it stay valid. The
    // loop below copies each text, so the result depends on neither this nor `tokens` once the
    // call returns.
    std::deque<std::string> arena;
    // On an error the tokens read so far are dropped and only the problem is returned.
    if (const auto problem = spec::js::tokenize(script, {}, tokens, arena))
        return TokenizeError{problem->line, problem->message};
    ScriptTokens out;
    out.reserve(tokens.size());
    for (const spec::js::Token& t : tokens) {
        switch (t.kind) {
            case spec::js::TokenKind::Identifier:
                out.push_back(ScriptToken{K::Word, std::string(t.text), t.line});
                break;
            case spec::js::TokenKind::String:
                out.push_back(ScriptToken{K::Str, std::string(t.text), t.line});
                break;
            case spec::js::TokenKind::Punct:
                out.push_back(ScriptToken{K::Punct, std::string(t.text), t.line});
                break;
            case spec::js::TokenKind::Other:
                // Only the kind and line are kept, so later scans cannot compare the text of such
                // a token.
                out.push_back(ScriptToken{K::Other, {}, t.line});
                break;
        }
    }
    return out;
}

// The bounds test also covers callers that pass k - 1: for k = 0 the index wraps to the largest
// value and the answer is false.
bool is_punct_at(const ScriptTokens& tokens, std::size_t i, std::string_view p) noexcept {
    return i < tokens.size() && tokens[i].kind == K::Punct && tokens[i].text == p;
}

// The maps hold views into the token texts and the object holds a reference to the list, so the
// list must outlive it unchanged. try_emplace keeps the first position of each word. Only a word
// directly after the keyword is recorded, so `const {a}` adds nothing.
Declarations::Declarations(const ScriptTokens& tokens) : tokens_(tokens) {
    for (std::size_t j = 0; j + 1 < tokens.size(); ++j) {
        const ScriptToken& t = tokens[j];
        if (t.kind != K::Word || tokens[j + 1].kind != K::Word) continue;
        if (t.text == "const" || t.text == "let" || t.text == "var") {
            by_variable_.try_emplace(tokens[j + 1].text, j);
        } else if (t.text == "function") {
            by_function_.try_emplace(tokens[j + 1].text, j);
        }
    }
}

// Comparing with the first declaration is enough: if that one is not before `i`, no later one is.
// The name inside its own declaration counts as declared, since in `const x` the keyword is at 0
// and `x` at 1.
bool Declarations::declared_before(std::size_t i, bool function_counts) const {
    if (i >= tokens_.size() || tokens_[i].kind != K::Word) return false;
    const auto v = by_variable_.find(tokens_[i].text);
    if (v != by_variable_.end() && v->second < i) return true;
    if (!function_counts) return false;
    const auto f = by_function_.find(tokens_[i].text);
    return f != by_function_.end() && f->second < i;
}

// For `f(a[0])` started at the "(" of index 1, the "[" raises the depth to 2, the "]" lowers it to
// 1, and the ")" at index 6 is returned.
std::optional<std::size_t> find_matching_close(const ScriptTokens& tokens, std::size_t start) {
    if (start >= tokens.size()) return std::nullopt;
    if (is_closer(tokens[start])) return start;
    std::size_t depth = is_opener(tokens[start]) ? 1 : 0;
    for (std::size_t k = start + 1; k < tokens.size(); ++k) {
        if (is_opener(tokens[k])) {
            ++depth;
        } else if (is_closer(tokens[k])) {
            // Covers both ways of starting: depth 1 from an opener, and depth 0 from an ordinary
            // token, where the first unmatched closer ends the enclosing bracket.
            if (depth < 2) return k;
            --depth;
        }
    }
    return std::nullopt;
}

// For `f(a, [b, c],)` with the opener at 1 the ranges are [2, 4) less its comma, that is [2, 3),
// and [4, 9). The inner comma is at depth 2 and does not split, and the trailing comma leaves an
// empty range that is dropped.
std::vector<TokenRange> split_call_arguments(const ScriptTokens& tokens, std::size_t opener) {
    std::vector<TokenRange> out;
    std::size_t depth = 0;
    std::size_t begin = opener + 1;
    auto close = [&](std::size_t end) {
        if (end > begin) out.emplace_back(begin, end);
    };
    for (std::size_t k = opener; k < tokens.size(); ++k) {
        const ScriptToken& t = tokens[k];
        if (is_opener(t)) {
            ++depth;
        } else if (is_closer(t)) {
            if (depth <= 1) {
                close(k);
                return out;
            }
            --depth;
        } else if (depth == 1 && t.kind == K::Punct && t.text == ",") {
            close(k);
            begin = k + 1;
        }
    }
    // Reached when the bracket never closes: the arguments ended by a comma are returned, the
    // unfinished last one is not.
    return out;
}

std::vector<std::string> object_literal_keys(const ScriptTokens& tokens, std::size_t brace) {
    std::vector<std::string> keys;
    for_each_top_level(tokens, brace, [&](std::size_t k) {
        // Both neighbours are needed to tell a key from a value. In `{a: b, c, 'd': 1, e() {}}`
        // the keys are a, c and d: b follows a colon, and e is followed by "(". Repeated keys are
        // listed each time.
        if (is_key_kind(tokens[k]) && (is_punct_at(tokens, k - 1, "{") || is_punct_at(tokens, k - 1, ",")) &&
            (is_punct_at(tokens, k + 1, ",") || is_punct_at(tokens, k + 1, ":") ||
             is_punct_at(tokens, k + 1, "}"))) {
            keys.push_back(tokens[k].text);
        }
        return true;
    });
    return keys;
}

std::optional<std::string> object_string_value(const ScriptTokens& tokens, std::size_t brace,
                                               std::string_view key) {
    std::optional<std::string> value;
    for_each_top_level(tokens, brace, [&](std::size_t k) {
        // The token after the string must end the entry, so `{name: 'x' + y}` gives nothing. The
        // first entry that fits stops the walk; one with the right key but another kind of value
        // does not.
        if (is_key_kind(tokens[k]) && tokens[k].text == key &&
            (is_punct_at(tokens, k - 1, "{") || is_punct_at(tokens, k - 1, ",")) &&
            is_punct_at(tokens, k + 1, ":") && k + 2 < tokens.size() && tokens[k + 2].kind == K::Str &&
            (is_punct_at(tokens, k + 3, ",") || is_punct_at(tokens, k + 3, "}"))) {
            value = tokens[k + 2].text;
            return false;
        }
        return true;
    });
    return value;
}

std::vector<std::string> second_argument_strings(const ScriptTokens& tokens, std::size_t paren) {
    std::vector<std::string> out;
    auto ends_item = [&](std::size_t k) {
        return is_punct_at(tokens, k, ")") || is_punct_at(tokens, k, ",") || is_punct_at(tokens, k, "]");
    };
    for_each_top_level(tokens, paren, [&](std::size_t k) {
        // The first comma at depth 1 ends the first argument, and returning false below stops
        // there. So `f(a, 'x', 'y')` gives only x.
        if (!is_punct_at(tokens, k, ",")) return true;
        const std::size_t a = k + 1;
        if (a < tokens.size() && tokens[a].kind == K::Str && ends_item(a + 1)) {
            out.push_back(tokens[a].text);
        } else if (is_punct_at(tokens, a, "[")) {
            // A second walk inside the array picks the elements that are a string alone: `f(a,
            // ['x', y, 'z' + w])` gives only x.
            for_each_top_level(tokens, a, [&](std::size_t e) {
                if (tokens[e].kind == K::Str &&
                    (is_punct_at(tokens, e - 1, "[") || is_punct_at(tokens, e - 1, ",")) &&
                    ends_item(e + 1)) {
                    out.push_back(tokens[e].text);
                }
                return true;
            });
        }
        return false;
    });
    return out;
}

bool is_literal_condition(const ScriptTokens& tokens, std::size_t paren) noexcept {
    if (!is_punct_at(tokens, paren, "(") || paren + 1 >= tokens.size()) return false;
    const ScriptToken& first = tokens[paren + 1];
    // An opening brace is accepted without looking at what follows the object. Any other
    // punctuation is refused, including the ")" of a call without arguments.
    if (first.kind == K::Punct) return first.text == "{";
    // The literal must be the whole argument, so `'a' + x` is refused. Words are neither kind, so
    // `true` or a variable name is refused as well.
    return (first.kind == K::Str || first.kind == K::Other) &&
           (is_punct_at(tokens, paren + 2, ",") || is_punct_at(tokens, paren + 2, ")"));
}

}  // namespace cv::runner
