// The JavaScript tokenizer that the module scanner (js_module.hpp) and the test-script checker
// (cv-runner/script_tokens.hpp) share. Not a parser: it knows just enough to keep strings,
// comments, regular expressions and template literals from being read as code, and to tell where a
// regular expression may start. The two readers differ in a few rules, which TokenRules names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "cv-core/large_memory.hpp"

namespace cv::spec::js {

enum class TokenKind : std::uint8_t { Identifier, String, Punct, Other };

struct Token {
    TokenKind kind = TokenKind::Other;
    std::string_view text;  // an identifier's or punctuation's slice, a string's decoded value; else empty
    std::size_t start = 0;  // byte offset of the token (of its opening quote, slash or backtick)
    std::size_t end = 0;    // byte offset after it
    std::size_t depth = 0;  // the braces open before it
    std::uint32_t line = 0;
};

struct TokenRules {
    // A whole module is read strictly: a string, block comment or regular expression that runs to
    // the end of the text is a problem, "\r" in a string is a carriage return, and a regular
    // expression cut by a line feed is reported on its first line. Otherwise such a string, comment
    // or expression ends with the text, "\r" is an "r", and the line feed's line is reported.
    bool strict = false;
    // "..." is one token rather than three "." tokens.
    bool spread = false;
    // "default" may come just before a regular expression.
    bool default_before_regex = false;
};

// What ends the tokenizing: "unterminated string", "unterminated block comment", "unterminated
// regular expression" or "unterminated template literal", and its line.
struct TokenProblem {
    const char* message;
    std::uint32_t line;
};

// Appends the tokens of `text` to `out`, or returns its first problem. Decoded string values that
// differ from their source slice are kept in `arena` (a deque: the views into it stay valid).
std::optional<TokenProblem> tokenize(std::string_view text, const TokenRules& rules, LargeVector<Token>& out,
                                     std::deque<std::string>& arena);

}  // namespace cv::spec::js
