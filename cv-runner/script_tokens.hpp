// The flat token list of a test script, and the bracket-aware scans over it with which the script
// checker finds call arguments, object keys and string values. The tokens are those of
// cv-spec/javascript/js_tokens.hpp under its lenient rules: a test script is read as far as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "cv-core/large_memory.hpp"

namespace cv::runner {

enum class ScriptTokenKind : std::uint8_t { Word, Punct, Str, Other };

struct ScriptToken {
    ScriptTokenKind kind = ScriptTokenKind::Other;
    std::string text;  // empty for Other
    std::uint32_t line = 0;
    bool operator==(const ScriptToken&) const = default;
};

struct TokenizeError {
    std::uint32_t line = 0;
    std::string
        message;  // "unterminated string", "unterminated template literal", "unterminated regular expression"
    bool operator==(const TokenizeError&) const = default;
};

using ScriptTokens = LargeVector<ScriptToken>;

// The tokens of `script`, or its first error.
std::variant<ScriptTokens, TokenizeError> tokenize_script(std::string_view script);

// [start, end) token indexes.
using TokenRange = std::pair<std::size_t, std::size_t>;

// Whether the token at `i` is the punctuation `p` (false outside the list).
bool is_punct_at(const ScriptTokens& tokens, std::size_t i, std::string_view p) noexcept;

// Answers "is there an earlier `const|let|var X` (or `function X`) pair for the word at i" for every
// word of one token list, from one pass that records where each word is first declared.
class Declarations {
  public:
    explicit Declarations(const ScriptTokens& tokens);
    // Whether some j < i has tokens[j] a declaring word and tokens[j+1] the word tokens[i].
    bool declared_before(std::size_t i, bool function_counts) const;

  private:
    const ScriptTokens& tokens_;
    std::unordered_map<std::string_view, std::size_t> by_variable_;  // word -> first j of const/let/var
    std::unordered_map<std::string_view, std::size_t> by_function_;  // word -> first j of function
};

// The index of the closer ending the depth opened at `start` (`start` itself when it is a closer).
std::optional<std::size_t> find_matching_close(const ScriptTokens& tokens, std::size_t start);

// The non-empty top-level argument ranges of the call or array literal opened at `opener`.
std::vector<TokenRange> split_call_arguments(const ScriptTokens& tokens, std::size_t opener);

// The texts of the top-level keys of the object literal at `brace`, shorthand keys included.
std::vector<std::string> object_literal_keys(const ScriptTokens& tokens, std::size_t brace);

// The string value of `key` in the object literal at `brace`, when it is a string literal.
std::optional<std::string> object_string_value(const ScriptTokens& tokens, std::size_t brace,
                                               std::string_view key);

// The string literals of a call's second argument: one string, or the strings of an array literal.
std::vector<std::string> second_argument_strings(const ScriptTokens& tokens, std::size_t paren);

// Whether the call whose "(" is at `paren` has a literal first argument: a string, number, regular
// expression or template alone, or an object literal.
bool is_literal_condition(const ScriptTokens& tokens, std::size_t paren) noexcept;

}  // namespace cv::runner
