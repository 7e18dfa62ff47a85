/*
 * Turns JavaScript text into a flat list of tokens in one pass, without building a tree. A single
 * loop looks at the next byte and hands over to a routine for that kind of lexeme, which moves the
 * shared position past it, counts the line feeds inside it and appends a token; white space and
 * comments leave none. The count of open braces carries over between tokens, as does a stack of
 * the counts at which open template substitutions began. The last token written decides whether a
 * slash divides or opens a regular expression. The first problem ends the run.
 */
#include "cv-spec/javascript/js_tokens.hpp"

#include <vector>

#include "cv-core/text.hpp"

namespace cv::spec::js {
namespace {

// One object serves one run: pos_, line_ and depth_ start at the beginning of the text and run()
// does not reset them.
class Lexer {
  public:
    Lexer(std::string_view text, const TokenRules& rules) : s_(text), rules_(rules) {}

    // Each branch must move pos_ forward, or the loop would not end. On a problem the tokens found
    // so far stay in `out`.
    std::optional<TokenProblem> run(LargeVector<Token>& out, std::deque<std::string>& arena) {
        out_ = &out;
        arena_ = &arena;
        while (pos_ < s_.size()) {
            const std::size_t at = pos_;
            const unsigned char b = static_cast<unsigned char>(s_[pos_]);
            if (b == '\n') {
                ++line_;
                ++pos_;
                continue;
            }
            if (b == ' ' || b == '\t' || b == '\r' || b == '\v' || b == '\f') {
                ++pos_;
                continue;
            }
            if (b == '"' || b == '\'') {
                if (auto p = string_literal(static_cast<char>(b))) return p;
                continue;
            }
            if (b == '/') {
                const char n = at + 1 < s_.size() ? s_[at + 1] : '\0';
                if (n == '*') {
                    if (auto p = block_comment()) return p;
                    continue;
                }
                if (n == '/') {
                    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
                    continue;
                }
                // Comments are ruled out by now, so the token before the slash decides: in `a / b`
                // it divides, in `= /b/` it opens a regular expression.
                if (regex_allowed()) {
                    if (auto p = regex_literal()) return p;
                } else {
                    punct(1);
                }
                continue;
            }
            if (b == '`') {
                ++pos_;
                if (auto p = template_piece(at, line_)) return p;
                continue;
            }
            // This "}" ends a template substitution only at the brace count stored for it. In `${
            // {x:1} }` the count is 0 at the "${" and 1 inside the object, so the first "}" is
            // punctuation and the second resumes the literal text.
            if (b == '}' && !templates_.empty() && templates_.back() == depth_) {
                templates_.pop_back();
                ++pos_;
                if (auto p = template_piece(at, line_)) return p;
                continue;
            }
            if (b < 0x80) {
                if (is_ascii_letter(b) || b == '$' || b == '_') {
                    identifier();
                } else if (is_digit(b) || (b == '.' && at + 1 < s_.size() && is_digit(s_[at + 1]))) {
                    number();
                } else if (rules_.spread && b == '.' && s_.substr(at, 3) == "...") {
                    punct(3);
                } else if (b == '?' && at + 1 < s_.size() && s_[at + 1] == '.' &&
                           !(at + 2 < s_.size() && is_digit(s_[at + 2]))) {
                    // `?.` is one token except before a digit: `a?.5:1` is a conditional with the
                    // number .5, so there the "?" stands alone.
                    punct(2);
                } else {
                    punct(1);
                }
                continue;
            }
            std::size_t next = pos_;
            // The whole code point is decoded before it is classified, so a multi-byte symbol
            // becomes one Punct token. Nothing from U+0080 to U+00A9 is alphabetic, hence the
            // comparison with 0xAA.
            const char32_t c = next_code_point(s_, next);
            if (is_unicode_space(c)) {
                pos_ = next;
            } else if (c >= 0xAA && is_unicode_alphabetic(c)) {
                identifier();
            } else {
                punct(next - pos_);
            }
        }
        // Text that ends inside a substitution leaves an entry on the stack. Text that ends in the
        // literal part of a template is a problem under either setting, raised by template_piece.
        if (rules_.strict && !templates_.empty()) return TokenProblem{"unterminated template literal", line_};
        return std::nullopt;
    }

  private:
    static bool is_ascii_letter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
    static bool is_digit(char b) { return b >= '0' && b <= '9'; }

    // Advances over characters that are alphanumeric or one of `extra`.
    void skip_word_chars(std::string_view extra) {
        while (pos_ < s_.size()) {
            const unsigned char b = static_cast<unsigned char>(s_[pos_]);
            if (b < 0x80) {
                if (is_ascii_letter(b) || is_digit(static_cast<char>(b)) ||
                    extra.find(static_cast<char>(b)) != extra.npos) {
                    ++pos_;
                    continue;
                }
                return;
            }
            std::size_t next = pos_;
            if (!is_unicode_alnum(next_code_point(s_, next))) return;
            pos_ = next;
        }
    }

    void push(TokenKind kind, std::size_t start, std::string_view text, std::uint32_t line) {
        // The end and the depth come from the current state, so callers move pos_ past the token
        // first and change depth_ only afterwards.
        out_->push_back(Token{kind, text, start, pos_, depth_, line});
    }

    void identifier() {
        const std::size_t start = pos_;
        // The first character is taken unchecked because run() has already accepted it; digits may
        // follow from the second on.
        std::size_t next = pos_;
        next_code_point(s_, next);
        pos_ = next;
        skip_word_chars("_$");
        push(TokenKind::Identifier, start, s_.substr(start, pos_ - start), line_);
    }

    void number() {
        const std::size_t start = pos_;
        ++pos_;
        skip_word_chars("_.");
        push(TokenKind::Other, start, {}, line_);
    }

    void punct(std::size_t len) {
        const std::size_t start = pos_;
        pos_ += len;
        const std::string_view text = s_.substr(start, len);
        // Pushed before the count changes: in `{a}` the "{" has depth 0, while the a and the "}"
        // have depth 1.
        push(TokenKind::Punct, start, text, line_);
        if (text == "{") {
            ++depth_;
        } else if (text == "}" && depth_ > 0) {
            // A stray "}" at depth 0 still becomes a token, but the unsigned count stays at 0
            // instead of wrapping.
            --depth_;
        }
    }

    bool regex_allowed() const {
        if (out_->empty()) return true;
        const Token& t = out_->back();
        switch (t.kind) {
            case TokenKind::Identifier:
                // An operand follows these keywords, so `return /x/` holds a regular expression;
                // after an ordinary name, as in `x / y`, the slash divides.
                for (std::string_view w : {"do", "in", "of", "new", "case", "else", "void", "throw", "return",
                                           "typeof", "delete"}) {
                    if (t.text == w) return true;
                }
                return rules_.default_before_regex && t.text == "default";
            case TokenKind::String:
            case TokenKind::Other:
                return false;
            case TokenKind::Punct:
                return !(t.text == ")" || t.text == "]" || t.text == "}");
        }
        return false;
    }

    std::optional<TokenProblem> string_literal(char quote) {
        // A string without escapes is a view into the source. The first backslash copies what
        // precedes it into the arena, and later characters are appended there.
        const std::size_t start = pos_;
        const std::uint32_t start_line = line_;
        ++pos_;
        const std::size_t body = pos_;
        std::string* decoded = nullptr;  // made at the first escape
        while (true) {
            if (pos_ >= s_.size()) {
                if (rules_.strict) return TokenProblem{"unterminated string", start_line};
                break;
            }
            const char c = s_[pos_];
            if (c == quote) break;
            // A bare line feed is a problem with or without strict rules. It is reported where it
            // stands, which is not start_line once a continuation has been passed.
            if (c == '\n') return TokenProblem{"unterminated string", line_};
            if (c == '\\') {
                if (decoded == nullptr) decoded = &arena_->emplace_back(s_.substr(body, pos_ - body));
                if (pos_ + 1 >= s_.size()) {
                    if (rules_.strict) return TokenProblem{"unterminated string", start_line};
                    *decoded += c;  // a backslash ending the text stands for itself
                    ++pos_;
                    break;
                }
                ++pos_;
                const char e = s_[pos_];
                switch (e) {
                    case 'n':
                        *decoded += '\n';
                        break;
                    case 'r':
                        *decoded += rules_.strict ? '\r' : 'r';
                        break;
                    case 't':
                        *decoded += '\t';
                        break;
                    case '\n':
                        // A backslash before a line feed joins two lines: the line is counted and
                        // the value gains nothing.
                        ++line_;
                        break;
                    default: {
                        // Another escaped character stands for itself, so an escaped quote does
                        // not end the string. `continue` skips the shared step below because pos_
                        // has already moved.
                        std::size_t next = pos_;
                        next_code_point(s_, next);
                        decoded->append(s_.substr(pos_, next - pos_));
                        pos_ = next;
                        continue;
                    }
                }
                ++pos_;
                continue;
            }
            if (decoded != nullptr) *decoded += c;
            ++pos_;
        }
        const std::string_view value =
            decoded != nullptr ? std::string_view(*decoded) : s_.substr(body, pos_ - body);
        if (pos_ < s_.size()) ++pos_;  // the closing quote
        push(TokenKind::String, start, value, start_line);
        return std::nullopt;
    }

    std::optional<TokenProblem> block_comment() {
        pos_ += 2;
        while (pos_ < s_.size()) {
            if (s_[pos_] == '\n') {
                ++line_;
            } else if (s_[pos_] == '*' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
                pos_ += 2;
                return std::nullopt;
            }
            ++pos_;
        }
        if (rules_.strict) return TokenProblem{"unterminated block comment", line_};
        return std::nullopt;
    }

    std::optional<TokenProblem> regex_literal() {
        const std::size_t start = pos_;
        const std::uint32_t start_line = line_;
        ++pos_;
        bool in_class = false;
        // Under strict rules the loop goes on at the end of the text so that the test below can
        // report it.
        while (pos_ < s_.size() || rules_.strict) {
            if (pos_ >= s_.size()) return TokenProblem{"unterminated regular expression", start_line};
            const char c = s_[pos_];
            if (c == '\n')
                return TokenProblem{"unterminated regular expression", rules_.strict ? start_line : line_};
            ++pos_;
            // The escaped character is skipped, so `\/` does not end the expression and `\[` opens
            // no class.
            if (c == '\\') {
                if (pos_ >= s_.size()) {
                    if (rules_.strict) return TokenProblem{"unterminated regular expression", start_line};
                    break;
                }
                if (s_[pos_] == '\n') ++line_;
                ++pos_;
            } else if (c == '[') {
                // Inside a class a slash is an ordinary character: `/[/]/` ends at its last slash.
                in_class = true;
            } else if (c == ']') {
                in_class = false;
            } else if (c == '/' && !in_class) {
                break;
            }
        }
        // Takes flags, as in `/a/gi`, into the same token.
        skip_word_chars("");
        push(TokenKind::Other, start, {}, start_line);
        return std::nullopt;
    }

    // A piece of a template literal, `pos_` just after its opening backtick or "}".
    std::optional<TokenProblem> template_piece(std::size_t start, std::uint32_t start_line) {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '\\') {
                ++pos_;
                if (pos_ < s_.size()) {
                    if (s_[pos_] == '\n') ++line_;
                    ++pos_;
                }
                continue;
            }
            if (c == '\n') ++line_;
            if (c == '`') {
                ++pos_;
                push(TokenKind::Other, start, {}, start_line);
                return std::nullopt;
            }
            if (c == '$' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{') {
                pos_ += 2;
                push(TokenKind::Other, start, {}, start_line);
                // The "${" is not counted in depth_; the count is stored so that run() can
                // recognise the matching "}".
                templates_.push_back(depth_);
                return std::nullopt;
            }
            ++pos_;
        }
        return TokenProblem{"unterminated template literal", start_line};
    }

    std::string_view s_;
    TokenRules rules_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::size_t depth_ = 0;
    std::vector<std::size_t> templates_;
    LargeVector<Token>* out_ = nullptr;
    std::deque<std::string>* arena_ = nullptr;
};

}  // namespace

std::optional<TokenProblem> tokenize(std::string_view text, const TokenRules& rules, LargeVector<Token>& out,
                                     std::deque<std::string>& arena) {
    // Tokens hold views into `text` and `arena`, so both must outlive them.
    return Lexer(text, rules).run(out, arena);
}

}  // namespace cv::spec::js
