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

bool ident_continue(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
    return is_alphabetic(c) || is_numeric(c);
}

unsigned hex_value(char c) {
    if (is_digit(c)) return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

class Lexer {
  public:
    explicit Lexer(std::string_view text) : text_(text) {}

    AlloyLexed run() {
        AlloyLexed out;
        out.tokens.reserve(text_.size() / 4 + 1);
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
            if (pos_ >= n) {
                out.tokens.push_back({AlloyTokenKind::Eof, {}, n, n, true});
                return out;
            }
            if (pos_ + 1 < n && text_[pos_] == '/' && text_[pos_ + 1] == '/') {
                out.comments.push_back(line_comment());
                continue;
            }
            if (pos_ + 1 < n && text_[pos_] == '/' && text_[pos_ + 1] == '*') {
                block_comment();
                continue;
            }
            out.tokens.push_back(token());
        }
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

    AlloyToken make(AlloyTokenKind kind, std::string text, std::size_t start) {
        AlloyToken t{kind, std::move(text), start, pos_, pending_};
        pending_ = false;
        return t;
    }

    AlloyToken token() {
        const std::size_t start = pos_;
        const char b = text_[pos_];
        if (is_digit(b) || (b == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])))
            return number();
        if (b == '"') return quoted();
        if (b == '`') return raw();
        std::size_t next = pos_;
        const char32_t c = next_code_point(text_, next);
        if (ident_start(c)) {
            pos_ = next;
            while (pos_ < text_.size()) {
                std::size_t after = pos_;
                if (!ident_continue(next_code_point(text_, after))) break;
                pos_ = after;
            }
            return make(AlloyTokenKind::Ident, std::string(text_.substr(start, pos_ - start)), start);
        }
        if (pos_ + 1 < text_.size()) {
            const std::string_view two = text_.substr(pos_, 2);
            for (const char* op : {"==", "!=", "<=", ">=", "&&", "||"}) {
                if (two == op) {
                    pos_ += 2;
                    return make(AlloyTokenKind::Punct, std::string(two), start);
                }
            }
        }
        if (std::strchr("{}[]()=,.:<>!+-*/%^", b) != nullptr && b != '\0') {
            ++pos_;
            return make(AlloyTokenKind::Punct, std::string(1, b), start);
        }
        throw syntax_error_at(text_, start, "illegal character " + quoted_char(c));
    }

    void digits() {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }

    AlloyToken number() {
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
        return make(AlloyTokenKind::Number, std::string(text_.substr(start, pos_ - start)), start);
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

    AlloyToken quoted() {
        const std::size_t start = pos_;
        std::string value;
        ++pos_;
        for (;;) {
            std::size_t run = pos_;
            while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' && text_[run] != '\n') ++run;
            value.append(text_.substr(pos_, run - pos_));
            pos_ = run;
            if (pos_ >= text_.size() || text_[pos_] == '\n')
                throw syntax_error_at(text_, start, "string literal not terminated");
            if (text_[pos_] == '"') {
                ++pos_;
                return make(AlloyTokenKind::String, std::move(value), start);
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

    AlloyToken raw() {
        const std::size_t start = pos_;
        const std::size_t close = text_.find('`', pos_ + 1);
        if (close == text_.npos) throw syntax_error_at(text_, start, "raw string literal not terminated");
        const std::string_view body = text_.substr(pos_ + 1, close - pos_ - 1);
        std::string value;
        value.reserve(body.size());
        for (std::size_t from = 0;;) {
            const std::size_t cr = body.find('\r', from);
            value.append(body.substr(from, cr == body.npos ? body.npos : cr - from));
            if (cr == body.npos) break;
            from = cr + 1;
        }
        pos_ = close + 1;
        return make(AlloyTokenKind::String, std::move(value), start);
    }

    std::string_view text_;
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

int precedence(const AlloyToken& t) {
    if (t.kind != AlloyTokenKind::Punct) return 0;
    const std::string& s = t.text;
    if (s == "||") return 1;
    if (s == "&&") return 2;
    if (s == "==" || s == "!=" || s == "<" || s == "<=" || s == ">" || s == ">=") return 3;
    if (s == "+" || s == "-") return 4;
    if (s == "*" || s == "/" || s == "%") return 5;
    if (s == "^") return 6;
    return 0;
}

std::string describe_token(const AlloyToken& t) {
    switch (t.kind) {
        case AlloyTokenKind::Ident:
        case AlloyTokenKind::Punct:
            return "\"" + t.text + "\"";
        case AlloyTokenKind::String:
            return "a string";
        case AlloyTokenKind::Number:
            return t.text;
        case AlloyTokenKind::Eof:
            break;
    }
    return "end of file";
}

class Parser {
  public:
    Parser(std::string_view text, AlloyLexed lexed)
        : text_(text), tokens_(std::move(lexed.tokens)), comments_(std::move(lexed.comments)) {}

    AlloyDocument run() {
        AlloyDocument doc;
        const std::uint64_t first = tokens_.front().start;
        while (next_comment_ < comments_.size() &&
               (tokens_.front().kind == AlloyTokenKind::Eof || comments_[next_comment_].offset < first))
            doc.comments.push_back(std::move(comments_[next_comment_++].text));
        comment_cursor_ = first;
        doc.body = parse_body(false);
        return doc;
    }

  private:
    const AlloyToken& cur() const { return tokens_[pos_]; }
    bool at_punct(std::string_view p) const { return cur().kind == AlloyTokenKind::Punct && cur().text == p; }

    AlloyToken next_token() {
        AlloyToken t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }

    [[noreturn]] void fail(std::uint64_t at, std::string message) const {
        throw syntax_error_at(text_, at, std::move(message));
    }

    std::string expect_ident() {
        if (cur().kind != AlloyTokenKind::Ident)
            fail(cur().start, "expected an identifier, got " + describe_token(cur()));
        return next_token().text;
    }

    const AlloyToken& expect_punct(std::string_view p) {
        if (!at_punct(p)) fail(cur().start, "expected " + std::string(p) + ", got " + describe_token(cur()));
        last_ = next_token();
        return last_;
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

    std::vector<AlloyStatement> parse_body(bool in_block) {
        std::vector<AlloyStatement> out;
        for (;;) {
            const AlloyToken& t = cur();
            if (t.kind != AlloyTokenKind::Ident) {
                if (in_block && t.kind == AlloyTokenKind::Punct && t.text == "}") return out;
                if (t.kind == AlloyTokenKind::Eof) {
                    if (in_block) fail(t.start, "expected }, got end of file");
                    return out;
                }
                fail(t.start, "expected an attribute or a block, got " + describe_token(t));
            }
            if (!out.empty() && !t.newline_before) fail(t.start, "expected a newline between statements");
            const std::uint64_t first = t.start;
            std::vector<std::string> comments = take_comments(first);
            std::vector<std::string> name{expect_ident()};
            while (at_punct(".")) {
                next_token();
                name.push_back(expect_ident());
            }
            AlloyStatement st;
            if (at_punct("=")) {
                if (name.size() > 1) fail(first, "attribute names cannot contain dots");
                next_token();
                Expr e = parse_binary(0);
                st.kind = AlloyStatement::Kind::Attribute;
                st.name = std::move(name.front());
                if (e.value) {
                    st.value = std::move(*e.value);
                } else {
                    st.value.kind = AlloyValue::Kind::Raw;
                    st.value.text = std::string(text_.substr(e.start, e.end - e.start));
                    st.value.refs = std::move(e.refs);
                }
                out.push_back(std::move(st));
                continue;
            }
            st.kind = AlloyStatement::Kind::Block;
            if (cur().kind == AlloyTokenKind::String) {
                if (!is_valid_identifier(cur().text))
                    fail(cur().start,
                         "expected block label to be a valid identifier, but got " + quoted(cur().text));
                st.label = next_token().text;
            }
            const std::uint64_t open = cur().start;
            expect_punct("{");
            {
                Level level(*this, open);
                st.body = parse_body(true);
            }
            expect_punct("}");
            st.comments = std::move(comments);
            st.block_name = std::move(name);
            out.push_back(std::move(st));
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
            const AlloyToken op = next_token();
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
            const AlloyToken op = next_token();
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
                const AlloyToken open = next_token();
                Level level(*this, open.start);
                std::vector<AlloyPath> refs;
                if (!(e.value && e.value->kind == AlloyValue::Kind::Ref)) refs = expr_refs(e);
                while (!at_punct(")")) {
                    append_refs(refs, expr_refs(parse_binary(0)));
                    if (!at_punct(")")) expect_punct(",");
                }
                const AlloyToken close = next_token();
                e = non_literal(std::move(refs), e.start, close.end);
            } else if (at_punct("[")) {
                const AlloyToken open = next_token();
                Level level(*this, open.start);
                Expr index = parse_binary(0);
                const std::uint64_t end = expect_punct("]").end;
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
        const AlloyToken t = next_token();
        AlloyValue v;
        switch (t.kind) {
            case AlloyTokenKind::String:
                v.kind = AlloyValue::Kind::String;
                v.text = t.text;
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
                    v.path.push_back(t.text);
                }
                return Expr{std::move(v), {}, t.start, t.end};
            case AlloyTokenKind::Punct:
                if (t.text == "{") return parse_object(t);
                if (t.text == "[") return parse_array(t);
                if (t.text == "(") {
                    Level level(*this, t.start);
                    Expr inner = parse_binary(0);
                    const std::uint64_t end = expect_punct(")").end;
                    return non_literal(expr_refs(inner), t.start, end);
                }
                break;
            case AlloyTokenKind::Eof:
                break;
        }
        fail(t.start, "expected an expression, got " + describe_token(t));
    }

    Expr parse_object(const AlloyToken& open) {
        Level level(*this, open.start);
        AlloyValue v;
        v.kind = AlloyValue::Kind::Object;
        std::vector<AlloyPath> refs;
        bool literal = true;
        for (;;) {
            if (at_punct("}")) break;
            const AlloyToken key = next_token();
            if (key.kind != AlloyTokenKind::Ident && key.kind != AlloyTokenKind::String)
                fail(key.start, "expected an object key, got " + describe_token(key));
            expect_punct("=");
            Expr value = parse_binary(0);
            append_refs(refs, expr_refs(value));
            if (value.value && literal)
                v.entries.emplace_back(key.text, std::move(*value.value));
            else
                literal = false;
            if (!at_punct("}")) expect_punct(",");
        }
        const AlloyToken close = next_token();
        if (literal) return Expr{std::move(v), {}, open.start, close.end};
        return non_literal(std::move(refs), open.start, close.end);
    }

    Expr parse_array(const AlloyToken& open) {
        Level level(*this, open.start);
        AlloyValue v;
        v.kind = AlloyValue::Kind::Array;
        std::vector<AlloyPath> refs;
        bool literal = true;
        for (;;) {
            if (at_punct("]")) break;
            Expr item = parse_binary(0);
            append_refs(refs, expr_refs(item));
            if (item.value && literal)
                v.items.push_back(std::move(*item.value));
            else
                literal = false;
            if (!at_punct("]")) expect_punct(",");
        }
        const AlloyToken close = next_token();
        if (literal) return Expr{std::move(v), {}, open.start, close.end};
        return non_literal(std::move(refs), open.start, close.end);
    }

    std::string_view text_;
    std::vector<AlloyToken> tokens_;
    std::vector<AlloyComment> comments_;
    std::size_t pos_ = 0;
    std::size_t next_comment_ = 0;
    std::uint64_t comment_cursor_ = 0;
    std::size_t depth_ = 0;
    AlloyToken last_;
};

}  // namespace

AlloySyntaxError syntax_error_at(std::string_view text, std::uint64_t offset, std::string message) {
    const LineColumn at = line_column_at(text, offset);
    return AlloySyntaxError(std::move(message), at.line, at.column);
}

AlloyLexed lex_alloy(std::string_view text) {
    return Lexer(text).run();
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
    return Parser(text, lex_alloy(text)).run();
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
