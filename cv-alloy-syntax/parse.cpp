#include "cv-alloy-syntax/parse.hpp"

#include <unicode/uchar.h>

#include <cstring>

#include "cv-core/line_column.hpp"
#include "cv-core/text.hpp"

namespace cv::alloy {

AlloySyntaxError::AlloySyntaxError(std::string message, std::uint64_t line, std::uint64_t column)
    : Error(std::to_string(line) + ":" + std::to_string(column) + ": " + message),
      reason_(std::move(message)),
      line_(line),
      column_(column) {}

namespace {

bool is_ascii_letter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) {
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool ident_start(char32_t c) {
    return is_ascii_letter(c) || c == '_' || (c >= 0x80 && is_alphabetic(c));
}

bool ascii_ident_continue(unsigned char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

bool ident_continue(char32_t c) {
    if (c < 0x80) return ascii_ident_continue(static_cast<unsigned char>(c));
    return is_alphabetic(c) || is_numeric(c);
}

unsigned hex_value(char c) {
    if (is_digit(c)) return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// A token while it is read. Its text is a view of the source, except for a string whose escapes or
// carriage returns had to be decoded: that one views the lexer's buffer, good until the next token.
struct Token {
    AlloyTokenKind kind = AlloyTokenKind::Eof;
    std::string_view text;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool newline_before = true;

    // Whether this is the punctuation `p` (one or two bytes).
    bool is_punct(std::string_view p) const noexcept {
        return kind == AlloyTokenKind::Punct && text.size() == p.size() && text[0] == p[0] &&
               (p.size() == 1 || text[1] == p[1]);
    }
};

class Lexer {
  public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The next token (Eof at the end, again on every later call); the comments passed on the way
    // are appended to `comments`.
    Token next(std::vector<AlloyComment>& comments) {
        const std::size_t n = text_.size();
        for (;;) {
            while (pos_ < n) {
                const char c = text_[pos_];
                if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
                    ++pos_;
                } else if (c == '\n') {
                    ++pos_;
                    pending_ = true;
                } else {
                    break;
                }
            }
            if (pos_ >= n) return {AlloyTokenKind::Eof, {}, n, n, true};
            if (pos_ + 1 < n && text_[pos_] == '/' && text_[pos_ + 1] == '/') {
                comments.push_back(line_comment());
                continue;
            }
            if (pos_ + 1 < n && text_[pos_] == '/' && text_[pos_ + 1] == '*') {
                block_comment();
                continue;
            }
            return token();
        }
    }

    // Lexes the rest of the text for its first fault only.
    void check_rest() {
        std::vector<AlloyComment> ignored;
        while (next(ignored).kind != AlloyTokenKind::Eof) ignored.clear();
    }

  private:
    AlloyComment line_comment() {
        const std::size_t start = pos_;
        const void* lf = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
        const std::size_t end = lf ? static_cast<const char*>(lf) - text_.data() : text_.size();
        std::string_view body = text_.substr(start + 2, end - start - 2);
        if (!body.empty() && body.front() == ' ') body.remove_prefix(1);
        pos_ = end;
        return {start, std::string(trim_unicode_end(body))};
    }

    void block_comment() {
        const std::size_t close = text_.find("*/", pos_ + 2);
        if (close == text_.npos) throw syntax_error_at(text_, pos_, "comment not terminated");
        if (std::memchr(text_.data() + pos_, '\n', close - pos_)) pending_ = true;
        pos_ = close + 2;
    }

    Token make(AlloyTokenKind kind, std::string_view text, std::size_t start) {
        Token t{kind, text, start, pos_, pending_};
        pending_ = false;
        return t;
    }

    Token token() {
        const std::size_t start = pos_;
        const char b = text_[pos_];
        if (is_digit(b) || (b == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])))
            return number();
        if (b == '"') return quoted();
        if (b == '`') return raw();
        std::size_t next = pos_;
        char32_t c = static_cast<unsigned char>(b);
        if (c < 0x80)
            ++next;
        else
            c = next_code_point(text_, next);
        if (ident_start(c)) {
            pos_ = next;
            while (pos_ < text_.size()) {
                const auto byte = static_cast<unsigned char>(text_[pos_]);
                if (byte < 0x80) {
                    if (!ascii_ident_continue(byte)) break;
                    ++pos_;
                    continue;
                }
                std::size_t after = pos_;
                if (!ident_continue(next_code_point(text_, after))) break;
                pos_ = after;
            }
            return make(AlloyTokenKind::Ident, text_.substr(start, pos_ - start), start);
        }
        if (pos_ + 1 < text_.size() && is_two_byte_operator(b, text_[pos_ + 1])) {
            pos_ += 2;
            return make(AlloyTokenKind::Punct, text_.substr(start, 2), start);
        }
        if (is_operator_byte(b)) {
            ++pos_;
            return make(AlloyTokenKind::Punct, text_.substr(start, 1), start);
        }
        throw syntax_error_at(text_, start, "illegal character " + quoted_char(c));
    }

    static bool is_two_byte_operator(char a, char b) {
        switch (a) {
            case '=':
            case '!':
            case '<':
            case '>':
                return b == '=';
            case '&':
            case '|':
                return b == a;
            default:
                return false;
        }
    }

    static bool is_operator_byte(char b) {
        switch (b) {
            case '{':
            case '}':
            case '[':
            case ']':
            case '(':
            case ')':
            case '=':
            case ',':
            case '.':
            case ':':
            case '<':
            case '>':
            case '!':
            case '+':
            case '-':
            case '*':
            case '/':
            case '%':
            case '^':
                return true;
            default:
                return false;
        }
    }

    void digits() {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }

    Token number() {
        const std::size_t start = pos_;
        digits();
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            digits();
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            const std::size_t before = pos_;
            digits();
            if (pos_ == before) throw syntax_error_at(text_, start, "exponent has no digits");
        }
        return make(AlloyTokenKind::Number, text_.substr(start, pos_ - start), start);
    }

    // Reads `count` digits of `radix` after the escape letter at `at`; nullopt when one is missing.
    std::optional<std::uint32_t> escape_digits(std::size_t at, int count, bool octal) const {
        std::uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            if (at + i >= text_.size()) return std::nullopt;
            const char d = text_[at + i];
            if (octal ? (d < '0' || d > '7') : !is_hex(d)) return std::nullopt;
            v = v * (octal ? 8 : 16) + hex_value(d);
        }
        return v;
    }

    // A string without escapes stays a view of the source.
    Token quoted() {
        const std::size_t start = pos_;
        std::string& value = decoded_;
        bool escaped = false;
        ++pos_;
        for (;;) {
            std::size_t run = pos_;
            while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' && text_[run] != '\n') ++run;
            if (escaped) value.append(text_.substr(pos_, run - pos_));
            pos_ = run;
            if (pos_ >= text_.size() || text_[pos_] == '\n')
                throw syntax_error_at(text_, start, "string literal not terminated");
            if (text_[pos_] == '"') {
                ++pos_;
                if (!escaped)
                    return make(AlloyTokenKind::String, text_.substr(start + 1, pos_ - start - 2), start);
                return make(AlloyTokenKind::String, value, start);
            }
            if (!escaped) {
                value.assign(text_.substr(start + 1, pos_ - start - 1));
                escaped = true;
            }
            escape(start, value);
        }
    }

    void escape(std::size_t start, std::string& value) {
        const std::size_t bs = pos_;
        if (bs + 1 >= text_.size()) throw syntax_error_at(text_, start, "string literal not terminated");
        const char e = text_[bs + 1];
        const auto simple = [&](char out) {
            value += out;
            pos_ = bs + 2;
        };
        switch (e) {
            case '"':
                return simple('"');
            case '\\':
                return simple('\\');
            case 'a':
                return simple('\a');
            case 'b':
                return simple('\b');
            case 'f':
                return simple('\f');
            case 'n':
                return simple('\n');
            case 'r':
                return simple('\r');
            case 't':
                return simple('\t');
            case 'v':
                return simple('\v');
            default:
                break;
        }
        int count = 0;
        std::size_t digits_at = bs + 2;
        bool octal = false, byte = false;
        if (e == 'x') {
            count = 2, byte = true;
        } else if (e == 'u') {
            count = 4;
        } else if (e == 'U') {
            count = 8;
        } else if (e >= '0' && e <= '7') {
            count = 3, octal = true, byte = true, digits_at = bs + 1;
        } else {
            throw syntax_error_at(text_, bs, "unknown escape sequence");
        }
        const auto v = escape_digits(digits_at, count, octal);
        if (!v) throw syntax_error_at(text_, bs, "illegal character in escape sequence");
        if (byte && *v > 0x7F) throw syntax_error_at(text_, bs, "byte escapes above 0x7f are not supported");
        if ((*v >= 0xD800 && *v <= 0xDFFF) || *v > 0x10FFFF)
            throw syntax_error_at(text_, bs, "escape sequence is invalid Unicode code point");
        append_utf8(value, static_cast<char32_t>(*v));
        pos_ = digits_at + count;
    }

    // Carriage returns are dropped from a raw string; one without them stays a view of the source.
    Token raw() {
        const std::size_t start = pos_;
        const std::size_t close = text_.find('`', pos_ + 1);
        if (close == text_.npos) throw syntax_error_at(text_, start, "raw string literal not terminated");
        const std::string_view body = text_.substr(pos_ + 1, close - pos_ - 1);
        if (body.find('\r') == body.npos) {
            pos_ = close + 1;
            return make(AlloyTokenKind::String, body, start);
        }
        std::string& value = decoded_;
        value.clear();
        for (std::size_t from = 0;;) {
            const std::size_t cr = body.find('\r', from);
            value.append(body.substr(from, cr == body.npos ? body.npos : cr - from));
            if (cr == body.npos) break;
            from = cr + 1;
        }
        pos_ = close + 1;
        return make(AlloyTokenKind::String, value, start);
    }

    std::string_view text_;
    std::string decoded_;  // the text of the last string token that needed decoding
    std::size_t pos_ = 0;
    bool pending_ = true;
};

// An expression while it is parsed: a literal value, or the span and references of anything else.
struct Expr {
    std::optional<AlloyValue> value;
    std::vector<AlloyPath> refs;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

std::vector<AlloyPath> expr_refs(const Expr& e) {
    if (!e.value) return e.refs;
    std::vector<AlloyPath> out;
    collect_refs(*e.value, out);
    return out;
}

void append_refs(std::vector<AlloyPath>& to, std::vector<AlloyPath> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

int precedence(const Token& t) {
    if (t.kind != AlloyTokenKind::Punct) return 0;
    const std::string_view s = t.text;
    switch (s[0]) {
        case '|':
            return 1;
        case '&':
            return 2;
        case '=':
        case '!':
            return s.size() == 2 ? 3 : 0;
        case '<':
        case '>':
            return 3;
        case '+':
        case '-':
            return 4;
        case '*':
        case '/':
        case '%':
            return 5;
        case '^':
            return 6;
        default:
            return 0;
    }
}

std::string describe_token(const Token& t) {
    switch (t.kind) {
        case AlloyTokenKind::Ident:
        case AlloyTokenKind::Punct:
            return "\"" + std::string(t.text) + "\"";
        case AlloyTokenKind::String:
            return "a string";
        case AlloyTokenKind::Number:
            return std::string(t.text);
        case AlloyTokenKind::Eof:
            break;
    }
    return "end of file";
}

class Parser {
  public:
    // Tokens are lexed one ahead of the parser, so that only the current one is held.
    explicit Parser(std::string_view text) : text_(text), lexer_(text), cur_(lexer_.next(comments_)) {}

    AlloyDocument run() {
        AlloyDocument doc;
        const std::uint64_t first = cur_.start;
        while (next_comment_ < comments_.size() &&
               (cur_.kind == AlloyTokenKind::Eof || comments_[next_comment_].offset < first))
            doc.comments.push_back(std::move(comments_[next_comment_++].text));
        comment_cursor_ = first;
        doc.body = parse_body(false);
        return doc;
    }

  private:
    const Token& cur() const { return cur_; }
    bool at_punct(std::string_view p) const { return cur_.is_punct(p); }

    // Moves on to the next token, returning the current one: the text of a decoded string is gone
    // by then, so such text is copied first.
    Token next_token() {
        const Token t = cur_;
        if (cur_.kind != AlloyTokenKind::Eof) cur_ = lexer_.next(comments_);
        return t;
    }

    // A fault of the lexer anywhere in the text comes before any fault of the parser.
    [[noreturn]] void fail(std::uint64_t at, std::string message) {
        if (cur_.kind != AlloyTokenKind::Eof) lexer_.check_rest();
        throw syntax_error_at(text_, at, std::move(message));
    }

    std::string expect_ident() {
        if (cur().kind != AlloyTokenKind::Ident)
            fail(cur().start, "expected an identifier, got " + describe_token(cur()));
        return std::string(next_token().text);
    }

    // The end offset of the punctuation read.
    std::uint64_t expect_punct(std::string_view p) {
        if (!at_punct(p)) fail(cur().start, "expected " + std::string(p) + ", got " + describe_token(cur()));
        const std::uint64_t end = cur_.end;
        next_token();
        return end;
    }

    // One nesting level, entered at `at`; the guard leaves it.
    struct Level {
        Parser& p;
        Level(Parser& parser, std::uint64_t at) : p(parser) {
            if (++p.depth_ > max_alloy_depth) p.fail(at, "nesting deeper than 256 levels");
        }
        ~Level() { --p.depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
    };

    std::vector<std::string> take_comments(std::uint64_t before) {
        std::vector<std::string> out;
        while (next_comment_ < comments_.size() && comments_[next_comment_].offset < comment_cursor_)
            ++next_comment_;
        while (next_comment_ < comments_.size() && comments_[next_comment_].offset < before)
            out.push_back(comments_[next_comment_++].text);
        comment_cursor_ = before;
        return out;
    }

    // The statements of a body are gathered on one stack shared by all levels (`stack_`), then
    // moved into a vector of their exact number: no vector grows statement by statement.
    std::vector<AlloyStatement> parse_body(bool in_block) {
        const std::size_t base = stack_.size();
        for (;;) {
            const Token& t = cur();
            if (t.kind != AlloyTokenKind::Ident) {
                if (t.kind == AlloyTokenKind::Eof) {
                    if (in_block) fail(t.start, "expected }, got end of file");
                    return take(stack_, base);
                }
                if (in_block && t.is_punct("}")) return take(stack_, base);
                fail(t.start, "expected an attribute or a block, got " + describe_token(t));
            }
            if (stack_.size() > base && !t.newline_before)
                fail(t.start, "expected a newline between statements");
            const std::uint64_t first = t.start;
            std::vector<std::string> comments = take_comments(first);
            std::string head = expect_ident();
            std::vector<std::string> name;
            if (at_punct(".")) {
                name.push_back(std::move(head));
                while (at_punct(".")) {
                    next_token();
                    name.push_back(expect_ident());
                }
            }
            AlloyStatement& st = stack_.emplace_back();
            if (at_punct("=")) {
                if (!name.empty()) fail(first, "attribute names cannot contain dots");
                next_token();
                Expr e = parse_binary(0);
                AlloyStatement& attr = stack_[stack_.size() - 1];
                attr.kind = AlloyStatement::Kind::Attribute;
                attr.name = std::move(head);
                if (e.value) {
                    attr.value = std::move(*e.value);
                } else {
                    attr.value.kind = AlloyValue::Kind::Raw;
                    attr.value.text = std::string(text_.substr(e.start, e.end - e.start));
                    attr.value.refs = std::move(e.refs);
                }
                continue;
            }
            st.kind = AlloyStatement::Kind::Block;
            st.comments = std::move(comments);
            st.block_name = name.empty() ? std::vector<std::string>{std::move(head)} : std::move(name);
            if (cur().kind == AlloyTokenKind::String) {
                if (!is_valid_identifier(cur().text))
                    fail(cur().start,
                         "expected block label to be a valid identifier, but got " + quoted(cur().text));
                st.label = std::string(cur().text);
                next_token();
            }
            const std::uint64_t open = cur().start;
            expect_punct("{");
            const std::size_t at = stack_.size() - 1;
            std::vector<AlloyStatement> body;
            {
                Level level(*this, open);
                body = parse_body(true);
            }
            stack_[at].body = std::move(body);
            expect_punct("}");
        }
    }

    static Expr non_literal(std::vector<AlloyPath> refs, std::uint64_t start, std::uint64_t end) {
        return Expr{std::nullopt, std::move(refs), start, end};
    }

    Expr parse_binary(int min) {
        Expr lhs = parse_unary();
        for (;;) {
            const int p = precedence(cur());
            if (p == 0 || p < min) return lhs;
            const Token op = next_token();
            Expr rhs;
            if (p == 6) {
                Level level(*this, op.start);
                rhs = parse_binary(p);
            } else {
                rhs = parse_binary(p + 1);
            }
            std::vector<AlloyPath> refs = expr_refs(lhs);
            append_refs(refs, expr_refs(rhs));
            lhs = non_literal(std::move(refs), lhs.start, rhs.end);
        }
    }

    Expr parse_unary() {
        if (at_punct("!") || at_punct("-")) {
            const Token op = next_token();
            Expr operand;
            {
                Level level(*this, op.start);
                operand = parse_unary();
            }
            if (op.text == "-" && operand.value && operand.value->kind == AlloyValue::Kind::Number &&
                !operand.value->text.starts_with('-')) {
                AlloyValue v;
                v.kind = AlloyValue::Kind::Number;
                v.text = "-" + operand.value->text;
                return Expr{std::move(v), {}, op.start, operand.end};
            }
            return non_literal(expr_refs(operand), op.start, operand.end);
        }
        Expr e = parse_primary();
        for (;;) {
            if (at_punct("(")) {
                const Token open = next_token();
                Level level(*this, open.start);
                std::vector<AlloyPath> refs;
                if (!(e.value && e.value->kind == AlloyValue::Kind::Ref)) refs = expr_refs(e);
                while (!at_punct(")")) {
                    append_refs(refs, expr_refs(parse_binary(0)));
                    if (!at_punct(")")) expect_punct(",");
                }
                const Token close = next_token();
                e = non_literal(std::move(refs), e.start, close.end);
            } else if (at_punct("[")) {
                const Token open = next_token();
                Level level(*this, open.start);
                Expr index = parse_binary(0);
                const std::uint64_t end = expect_punct("]");
                std::vector<AlloyPath> refs = expr_refs(e);
                append_refs(refs, expr_refs(index));
                e = non_literal(std::move(refs), e.start, end);
            } else if (at_punct(".")) {
                next_token();
                const std::uint64_t end = cur().end;
                std::string field = expect_ident();
                if (e.value && e.value->kind == AlloyValue::Kind::Ref) {
                    e.value->path.push_back(std::move(field));
                    e.end = end;
                } else {
                    e = non_literal(expr_refs(e), e.start, end);
                }
            } else {
                return e;
            }
        }
    }

    Expr parse_primary() {
        AlloyValue v;
        if (cur().kind == AlloyTokenKind::String) {
            v.kind = AlloyValue::Kind::String;
            v.text = cur().text;
        }
        const Token t = next_token();
        switch (t.kind) {
            case AlloyTokenKind::String:
                return Expr{std::move(v), {}, t.start, t.end};
            case AlloyTokenKind::Number:
                v.kind = AlloyValue::Kind::Number;
                v.text = t.text;
                return Expr{std::move(v), {}, t.start, t.end};
            case AlloyTokenKind::Ident:
                if (t.text == "null") {
                    v.kind = AlloyValue::Kind::Null;
                } else if (t.text == "true" || t.text == "false") {
                    v.kind = AlloyValue::Kind::Bool;
                    v.boolean = t.text == "true";
                } else {
                    v.kind = AlloyValue::Kind::Ref;
                    v.path.emplace_back(t.text);
                }
                return Expr{std::move(v), {}, t.start, t.end};
            case AlloyTokenKind::Punct:
                if (t.text == "{") return parse_object(t);
                if (t.text == "[") return parse_array(t);
                if (t.text == "(") {
                    Level level(*this, t.start);
                    Expr inner = parse_binary(0);
                    const std::uint64_t end = expect_punct(")");
                    return non_literal(expr_refs(inner), t.start, end);
                }
                break;
            case AlloyTokenKind::Eof:
                break;
        }
        fail(t.start, "expected an expression, got " + describe_token(t));
    }

    // Entries and items wait on stacks shared by all levels, like statements. The references of a
    // container are gathered only once it turns out not to be a literal.
    Expr parse_object(const Token& open) {
        Level level(*this, open.start);
        const std::size_t base = entries_.size();
        std::vector<AlloyPath> refs;
        bool literal = true;
        for (;;) {
            if (at_punct("}")) break;
            std::string name(cur().text);
            const Token key = next_token();
            if (key.kind != AlloyTokenKind::Ident && key.kind != AlloyTokenKind::String)
                fail(key.start, "expected an object key, got " + describe_token(key));
            expect_punct("=");
            Expr value = parse_binary(0);
            if (value.value && literal) {
                entries_.emplace_back(std::move(name), std::move(*value.value));
            } else {
                if (literal) {
                    for (std::size_t i = base; i < entries_.size(); ++i)
                        collect_refs(entries_[i].second, refs);
                    drop(entries_, base);
                    literal = false;
                }
                append_refs(refs, expr_refs(value));
            }
            if (!at_punct("}")) expect_punct(",");
        }
        const Token close = next_token();
        if (!literal) return non_literal(std::move(refs), open.start, close.end);
        AlloyValue v;
        v.kind = AlloyValue::Kind::Object;
        v.entries = take(entries_, base);
        return Expr{std::move(v), {}, open.start, close.end};
    }

    Expr parse_array(const Token& open) {
        Level level(*this, open.start);
        const std::size_t base = items_.size();
        std::vector<AlloyPath> refs;
        bool literal = true;
        for (;;) {
            if (at_punct("]")) break;
            Expr item = parse_binary(0);
            if (item.value && literal) {
                items_.push_back(std::move(*item.value));
            } else {
                if (literal) {
                    for (std::size_t i = base; i < items_.size(); ++i) collect_refs(items_[i], refs);
                    drop(items_, base);
                    literal = false;
                }
                append_refs(refs, expr_refs(item));
            }
            if (!at_punct("]")) expect_punct(",");
        }
        const Token close = next_token();
        if (!literal) return non_literal(std::move(refs), open.start, close.end);
        AlloyValue v;
        v.kind = AlloyValue::Kind::Array;
        v.items = take(items_, base);
        return Expr{std::move(v), {}, open.start, close.end};
    }

    // The elements of `stack` from `base` on, moved into a vector of their exact number.
    template <class T>
    static std::vector<T> take(std::vector<T>& stack, std::size_t base) {
        std::vector<T> out;
        out.reserve(stack.size() - base);
        const auto from = stack.begin() + static_cast<std::ptrdiff_t>(base);
        out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(stack.end()));
        drop(stack, base);
        return out;
    }

    template <class T>
    static void drop(std::vector<T>& stack, std::size_t base) {
        stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    }

    std::string_view text_;
    Lexer lexer_;
    std::vector<AlloyComment> comments_;
    Token cur_;
    std::vector<AlloyStatement> stack_;
    std::vector<std::pair<std::string, AlloyValue>> entries_;
    std::vector<AlloyValue> items_;
    std::size_t next_comment_ = 0;
    std::uint64_t comment_cursor_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

AlloySyntaxError syntax_error_at(std::string_view text, std::uint64_t offset, std::string message) {
    const LineColumn at = line_column_at(text, offset);
    return AlloySyntaxError(std::move(message), at.line, at.column);
}

AlloyLexed lex_alloy(std::string_view text) {
    Lexer lexer(text);
    AlloyLexed out;
    for (;;) {
        const Token t = lexer.next(out.comments);
        out.tokens.push_back({t.kind, std::string(t.text), t.start, t.end, t.newline_before});
        if (t.kind == AlloyTokenKind::Eof) return out;
    }
}

bool is_valid_identifier(std::string_view text) {
    if (text.empty()) return false;
    std::size_t pos = 0;
    if (!ident_start(next_code_point(text, pos))) return false;
    while (pos < text.size())
        if (!ident_continue(next_code_point(text, pos))) return false;
    return true;
}

AlloyDocument parse_alloy(std::string_view text) {
    return Parser(text).run();
}

void collect_refs(const AlloyValue& value, std::vector<AlloyPath>& out) {
    switch (value.kind) {
        case AlloyValue::Kind::Array:
            for (const AlloyValue& item : value.items) collect_refs(item, out);
            break;
        case AlloyValue::Kind::Object:
            for (const auto& entry : value.entries) collect_refs(entry.second, out);
            break;
        case AlloyValue::Kind::Ref:
            out.push_back(value.path);
            break;
        case AlloyValue::Kind::Raw:
            out.insert(out.end(), value.refs.begin(), value.refs.end());
            break;
        default:
            break;
    }
}

std::vector<const AlloyStatement*> import_statements(const AlloyDocument& document) {
    const std::vector<AlloyStatement>* body = &document.body;
    for (const AlloyStatement& st : document.body) {
        if (st.is_block() && st.block_name == std::vector<std::string>{"declare"} &&
            st.label == "corvalith") {
            body = &st.body;
            break;
        }
    }
    std::vector<const AlloyStatement*> out;
    for (const AlloyStatement& st : *body)
        if (st.is_block() && st.label) out.push_back(&st);
    return out;
}

}  // namespace cv::alloy
