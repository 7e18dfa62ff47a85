#include "cv-runner/script_tokens.hpp"

#include "cv-core/text.hpp"

namespace cv::runner {
namespace {

using K = ScriptTokenKind;

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Letters and digits of words and numbers: ASCII ones, and alphabetic or numeric characters beyond.
bool is_word_char(char32_t c) {
    return is_unicode_alnum(c);
}

class Tokenizer {
  public:
    explicit Tokenizer(std::string_view s) : s_(s) {}

    std::variant<ScriptTokens, TokenizeError> run() {
        out_.reserve(s_.size() / 4);
        while (pos_ < s_.size()) {
            const char b = s_[pos_];
            if (b == '\n') {
                ++line_;
                ++pos_;
            } else if (b == ' ' || b == '\t' || b == '\r' || b == '\v' || b == '\f') {
                ++pos_;
            } else if (b == '"' || b == '\'') {
                if (!string_literal(b)) return TokenizeError{line_, "unterminated string"};
            } else if (b == '/' && next_is(1, '*')) {
                block_comment();
            } else if (b == '/' && next_is(1, '/')) {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else if (b == '/') {
                if (!regex_allowed()) {
                    punct(1);
                } else if (!regex_literal()) {
                    return TokenizeError{line_, "unterminated regular expression"};
                }
            } else if (b == '`' || (b == '}' && !templates_.empty() && templates_.back() == depth_)) {
                if (b == '}') templates_.pop_back();
                const std::uint32_t start_line = line_;
                ++pos_;
                if (!template_piece(start_line))
                    return TokenizeError{start_line, "unterminated template literal"};
            } else if (static_cast<unsigned char>(b) < 0x80) {
                if (is_ascii_letter(b) || b == '$' || b == '_') {
                    word();
                } else if (is_digit(b) || (b == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
                    ++pos_;
                    skip_word_chars("_.");
                    out_.push_back(ScriptToken{K::Other, {}, line_});
                } else if (b == '?' && next_is(1, '.') && !(pos_ + 2 < s_.size() && is_digit(s_[pos_ + 2]))) {
                    punct(2);
                } else {
                    punct(1);
                }
            } else {
                std::size_t next = pos_;
                const char32_t c = next_code_point(s_, next);
                if (is_unicode_space(c)) {
                    pos_ = next;
                } else if (c >= 0xAA && is_unicode_alphabetic(c)) {
                    word();
                } else {
                    punct(next - pos_);
                }
            }
        }
        return std::move(out_);
    }

  private:
    bool next_is(std::size_t ahead, char c) const {
        return pos_ + ahead < s_.size() && s_[pos_ + ahead] == c;
    }

    void skip_word_chars(std::string_view extra) {
        while (pos_ < s_.size()) {
            const char b = s_[pos_];
            if (static_cast<unsigned char>(b) < 0x80) {
                if (!is_ascii_letter(b) && !is_digit(b) && extra.find(b) == std::string_view::npos) return;
                ++pos_;
                continue;
            }
            std::size_t next = pos_;
            if (!is_word_char(next_code_point(s_, next))) return;
            pos_ = next;
        }
    }

    void word() {
        const std::size_t start = pos_;
        next_code_point(s_, pos_);
        skip_word_chars("_$");
        out_.push_back(ScriptToken{K::Word, std::string(s_.substr(start, pos_ - start)), line_});
    }

    void punct(std::size_t len) {
        const std::string_view text = s_.substr(pos_, len);
        pos_ += len;
        out_.push_back(ScriptToken{K::Punct, std::string(text), line_});
        if (text == "{") {
            ++depth_;
        } else if (text == "}" && depth_ > 0) {
            --depth_;
        }
    }

    bool regex_allowed() const {
        if (out_.empty()) return true;
        const ScriptToken& t = out_.back();
        switch (t.kind) {
            case K::Punct:
                return !(t.text == ")" || t.text == "]" || t.text == "}");
            case K::Word:
                for (std::string_view w : {"do", "in", "of", "new", "case", "else", "void", "throw", "return",
                                           "typeof", "delete"}) {
                    if (t.text == w) return true;
                }
                return false;
            default:
                return false;
        }
    }

    // False on a raw line feed (the line is then where it stands).
    bool string_literal(char quote) {
        const std::uint32_t start_line = line_;
        ++pos_;
        std::string value;
        std::uint32_t continuations = 0;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == quote) {
                ++pos_;
                break;
            }
            if (c == '\n') {
                line_ += continuations;
                return false;
            }
            if (c == '\\' && pos_ + 1 < s_.size()) {
                const char e = s_[pos_ + 1];
                pos_ += 2;
                if (e == 'n') {
                    value += '\n';
                } else if (e == 't') {
                    value += '\t';
                } else if (e == '\n') {
                    ++continuations;
                } else {
                    --pos_;
                    const std::size_t from = pos_;
                    next_code_point(s_, pos_);
                    value.append(s_.substr(from, pos_ - from));
                }
                continue;
            }
            value += c;
            ++pos_;
        }
        out_.push_back(ScriptToken{K::Str, std::move(value), start_line});
        line_ += continuations;
        return true;
    }

    void block_comment() {
        pos_ += 2;
        while (pos_ < s_.size()) {
            if (s_[pos_] == '*' && next_is(1, '/')) {
                pos_ += 2;
                return;
            }
            if (s_[pos_] == '\n') ++line_;
            ++pos_;
        }
    }

    // False on a raw line feed, with `line_` where it stands.
    bool regex_literal() {
        const std::uint32_t start_line = line_;
        ++pos_;
        bool in_class = false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '\n') return false;
            ++pos_;
            if (c == '\\') {
                if (pos_ < s_.size()) {
                    if (s_[pos_] == '\n') ++line_;
                    ++pos_;
                }
            } else if (c == '[') {
                in_class = true;
            } else if (c == ']') {
                in_class = false;
            } else if (c == '/' && !in_class) {
                break;
            }
        }
        skip_word_chars("");
        out_.push_back(ScriptToken{K::Other, {}, start_line});
        return true;
    }

    bool template_piece(std::uint32_t start_line) {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '\\') {
                if (next_is(1, '\n')) ++line_;
                pos_ += pos_ + 1 < s_.size() ? 2 : 1;
                continue;
            }
            if (c == '\n') ++line_;
            ++pos_;
            if (c == '`') {
                out_.push_back(ScriptToken{K::Other, {}, start_line});
                return true;
            }
            if (c == '$' && pos_ < s_.size() && s_[pos_] == '{') {
                ++pos_;
                templates_.push_back(depth_);
                out_.push_back(ScriptToken{K::Other, {}, start_line});
                return true;
            }
        }
        return false;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::size_t depth_ = 0;
    std::vector<std::size_t> templates_;
    ScriptTokens out_;
};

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
    std::size_t depth = 1;
    for (std::size_t k = opener + 1; k < tokens.size(); ++k) {
        const ScriptToken& t = tokens[k];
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
    return Tokenizer(script).run();
}

bool is_punct_at(const ScriptTokens& tokens, std::size_t i, std::string_view p) noexcept {
    return i < tokens.size() && tokens[i].kind == K::Punct && tokens[i].text == p;
}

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

bool Declarations::declared_before(std::size_t i, bool function_counts) const {
    if (i >= tokens_.size() || tokens_[i].kind != K::Word) return false;
    const auto v = by_variable_.find(tokens_[i].text);
    if (v != by_variable_.end() && v->second < i) return true;
    if (!function_counts) return false;
    const auto f = by_function_.find(tokens_[i].text);
    return f != by_function_.end() && f->second < i;
}

std::optional<std::size_t> find_matching_close(const ScriptTokens& tokens, std::size_t start) {
    if (start >= tokens.size()) return std::nullopt;
    if (is_closer(tokens[start])) return start;
    std::size_t depth = is_opener(tokens[start]) ? 1 : 0;
    for (std::size_t k = start + 1; k < tokens.size(); ++k) {
        if (is_opener(tokens[k])) {
            ++depth;
        } else if (is_closer(tokens[k])) {
            if (depth < 2) return k;
            --depth;
        }
    }
    return std::nullopt;
}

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
    return out;
}

std::vector<std::string> object_literal_keys(const ScriptTokens& tokens, std::size_t brace) {
    std::vector<std::string> keys;
    for_each_top_level(tokens, brace, [&](std::size_t k) {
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
        if (!is_punct_at(tokens, k, ",")) return true;
        const std::size_t a = k + 1;
        if (a < tokens.size() && tokens[a].kind == K::Str && ends_item(a + 1)) {
            out.push_back(tokens[a].text);
        } else if (is_punct_at(tokens, a, "[")) {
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
    if (first.kind == K::Punct) return first.text == "{";
    return (first.kind == K::Str || first.kind == K::Other) &&
           (is_punct_at(tokens, paren + 2, ",") || is_punct_at(tokens, paren + 2, ")"));
}

}  // namespace cv::runner
