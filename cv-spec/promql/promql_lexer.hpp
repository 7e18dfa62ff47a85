// Tokens of the PromQL expression language, and the scanner that produces them on demand.
//
// The scanner keeps the same small state as the Prometheus one (open parentheses, an open brace,
// an open bracket), because what a character means depends on it: inside braces keywords are
// plain label names, inside brackets a ':' separates a subquery's range from its step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cv::spec::promql {

enum class Tok {
    Eof,
    Error,
    Identifier,
    MetricIdentifier,
    Number,
    String,
    Duration,
    LeftParen,
    RightParen,
    LeftBrace,
    RightBrace,
    LeftBracket,
    RightBracket,
    Comma,
    Eql,
    Colon,
    // Operators.
    Add,
    Sub,
    Mul,
    Div,
    Mod,
    Pow,
    Eqlc,
    Neq,
    Lss,
    Lte,
    Gtr,
    Gte,
    EqlRegex,
    NeqRegex,
    At,
    Land,
    Lor,
    Lunless,
    Atan2,
    // Aggregation operators.
    Avg,
    Bottomk,
    Count,
    CountValues,
    Group,
    Max,
    Min,
    Quantile,
    Stddev,
    Stdvar,
    Sum,
    Topk,
    // Keywords.
    Bool,
    By,
    GroupLeft,
    GroupRight,
    Ignoring,
    Offset,
    On,
    Without,
    // The @ modifier's preprocessors.
    Start,
    End,
};

struct Token {
    Tok kind = Tok::Eof;
    std::size_t pos = 0;    // byte offset of the token (of the fault, for Error)
    std::string_view text;  // the token's source text
    std::string message;    // for Error: what is wrong
};

bool is_operator(Tok t) noexcept;
bool is_aggregator(Tok t) noexcept;
bool is_keyword(Tok t) noexcept;
bool is_comparison(Tok t) noexcept;
bool is_set_operator(Tok t) noexcept;
// The operator's or keyword's canonical spelling ("and", "+", "group_left").
std::string_view token_name(Tok t) noexcept;

// How a token is named in "unexpected ..." messages: `end of input`, `identifier "foo"`,
// `<op:+>`, `<aggr:sum>`, `<by>`, `")"`, `number "5"`.
std::string describe(const Token& t);

// Go-style quoting, as the messages of the expression language show names and characters.
std::string go_quote(std::string_view s);
std::string go_quote_rune(char32_t c);
// "U+0071 'q'" (the code point, then the character when it is printable).
std::string go_unicode_rune(char32_t c);

// The value of a string token that the scanner accepted (quotes removed, escapes resolved).
std::string unquote(std::string_view token);

class Lexer {
  public:
    explicit Lexer(std::string_view input) : in_(input) {}

    // The next token. After an Error or the end, keeps returning Eof.
    Token next();

  private:
    Token statements();
    Token inside_braces();
    Token number_or_duration();
    Token string_token(char quote);
    Token raw_string();
    Token identifier(bool keywords);

    Token emit(Tok kind);
    Token error(std::string message);
    Token error_at(std::size_t pos, std::string message);

    int peek() const noexcept;
    int get() noexcept;
    char32_t get_rune() noexcept;  // decodes one code point (U+FFFD for a bad byte)
    bool accept(std::string_view set) noexcept;
    bool is_next(std::string_view set) const noexcept;
    bool scan_number() noexcept;
    bool accept_remaining_duration() noexcept;
    void skip_blanks() noexcept;  // white space and # comments

    std::string_view in_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;
    int paren_depth_ = 0;
    bool brace_open_ = false;
    bool bracket_open_ = false;
    bool got_colon_ = false;
    bool done_ = false;
};

}  // namespace cv::spec::promql
