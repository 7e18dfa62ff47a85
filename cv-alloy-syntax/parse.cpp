/*
 * Turns Alloy source text into a tree that views its own copy of that text. A lexer hands out
 * tokens one at a time and gathers line comments on the side; a recursive-descent parser holds the
 * current token, keeps unfinished parts on stacks shared by all nesting levels, and copies each
 * finished run into an arena owned by the document. Expressions that are not plain literals are
 * kept as raw source text plus the references found in them, in source order. Equality, reference
 * collection and the search for labelled blocks then work on the finished tree.
 */
#include "cv-alloy-syntax/parse.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "cv-core/line_column.hpp"
#include "cv-core/text.hpp"

namespace cv::alloy {

AlloySyntaxError::AlloySyntaxError(std::string message, std::uint64_t line, std::uint64_t column)
    : Error(std::to_string(line) + ":" + std::to_string(column) + ": " + message),
      reason_(std::move(message)),
      line_(line),
      column_(column) {}

namespace {

enum class AlloyTokenKind { Ident, String, Number, Punct, Eof };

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

// Covers three Unicode categories: decimal digits, letter-like numbers such as Roman numerals, and
// other numbers such as superscripts. These may continue an identifier but not begin one.
bool is_numeric(char32_t c) {
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// ASCII is settled by the first two tests, so the Unicode table is asked only about code points
// from 0x80 on.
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

// The caller must have checked `c` with `is_hex` or as an octal digit; anything else falls through
// to the upper-case formula and gives a meaningless number. 'F' gives 'F' - 'A' + 10 = 15.
unsigned hex_value(char c) {
    if (is_digit(c)) return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// A token while it is read. Its text is a view of the source, except for a string whose escapes or
// carriage returns had to be decoded (`decoded`): that one views the lexer's buffer, good until the
// next token.
struct Token {
    AlloyTokenKind kind = AlloyTokenKind::Eof;
    std::string_view text;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Set when a line break lies between this token and the one before it. The parser needs it
    // because statements are separated by line breaks, which are not tokens themselves.
    bool newline_before = true;
    bool decoded = false;

    // Whether this is the punctuation `p` (one or two bytes).
    bool is_punct(std::string_view p) const noexcept {
        // The sizes are compared before any byte is read, so "=" does not match the token "==",
        // and `text[1]` is read only when both have two bytes.
        return kind == AlloyTokenKind::Punct && text.size() == p.size() && text[0] == p[0] &&
               (p.size() == 1 || text[1] == p[1]);
    }
};

// A line comment while it is read: its text views the source.
struct Comment {
    std::uint64_t offset = 0;
    std::string_view text;
};

// Splits the text into tokens on demand, moving `pos_` forward only. Faults are thrown as syntax
// errors at their offset, so the first one met ends the lexing. The text must outlive the lexer
// and the tokens that view it.
class Lexer {
  public:
    // A byte-order mark that begins the text is passed over, as Alloy's scanner does (a file saved by
    // a Windows editor); anywhere else it is an illegal character.
    explicit Lexer(std::string_view text)
        : text_(text), pos_(text.size() - without_byte_order_mark(text).size()) {}

    // The next token (Eof at the end, again on every later call); the comments passed on the way
    // are appended to `comments`.
    Token next(std::vector<Comment>& comments) {
        const std::size_t n = text_.size();
        for (;;) {
            while (pos_ < n) {
                const char c = text_[pos_];
                if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
                    ++pos_;
                } else if (c == '\n') {
                    ++pos_;
                    // Remembered until the next token is made, so comments between the line break
                    // and that token do not lose it.
                    pending_ = true;
                } else {
                    break;
                }
            }
            // `pos_` stays at the end, which is why later calls give Eof again. Its empty span
            // sits at the text's size, so messages about a missing token point just past the last
            // byte.
            if (pos_ >= n) return {AlloyTokenKind::Eof, {}, n, n, true};
            // Both comment forms are tested before `token()`, which would otherwise read their "/"
            // as the division operator.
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
        std::vector<Comment> ignored;
        while (next(ignored).kind != AlloyTokenKind::Eof) ignored.clear();
    }

  private:
    // Stops on the line break without consuming it, so that `next` sees it and marks the following
    // token as starting a new line. Without a line break the comment runs to the end of the text.
    Comment line_comment() {
        const std::size_t start = pos_;
        const void* lf = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
        const std::size_t end = lf ? static_cast<const char*>(lf) - text_.data() : text_.size();
        std::string_view body = text_.substr(start + 2, end - start - 2);
        // Only one leading space goes, so deeper indentation inside a comment survives: "//   x"
        // is kept as two spaces and "x".
        if (!body.empty() && body.front() == ' ') body.remove_prefix(1);
        pos_ = end;
        return {start, trim_unicode_end(body)};
    }

    void block_comment() {
        const std::size_t close = text_.find("*/", pos_ + 2);
        if (close == text_.npos) throw syntax_error_at(text_, pos_, "comment not terminated");
        // A comment that spans lines separates statements just as a bare line break does.
        if (std::memchr(text_.data() + pos_, '\n', close - pos_)) pending_ = true;
        pos_ = close + 2;
    }

    // The token's end is taken from `pos_`, so a caller must move past the token before calling
    // this. Making a token also uses up the pending line break.
    Token make(AlloyTokenKind kind, std::string_view text, std::size_t start, bool decoded = false) {
        Token t{kind, text, start, pos_, pending_, decoded};
        pending_ = false;
        return t;
    }

    Token token() {
        const std::size_t start = pos_;
        const char b = text_[pos_];
        // Tested before the operators so that ".5" is one number rather than a dot and a 5. For
        // the same reason "a.5" is read as a name followed by the number ".5", not as a field.
        if (is_digit(b) || (b == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])))
            return number();
        if (b == '"') return quoted();
        if (b == '`') return raw();
        // The first character is decoded at a copy of the position, so `pos_` still marks the
        // token's start if the character turns out to begin no identifier.
        std::size_t next = pos_;
        char32_t c = static_cast<unsigned char>(b);
        if (c < 0x80)
            ++next;
        else
            c = next_code_point(text_, next);
        if (ident_start(c)) {
            pos_ = next;
            while (pos_ < text_.size()) {
                // Bytes below 0x80 are whole characters in UTF-8 and are judged without decoding;
                // only the others go through the code point reader.
                const auto byte = static_cast<unsigned char>(text_[pos_]);
                if (byte < 0x80) {
                    if (!ascii_ident_continue(byte)) break;
                    ++pos_;
                    continue;
                }
                // Again decoded at a copy, so a character that cannot continue the name is left
                // for the next token.
                std::size_t after = pos_;
                if (!ident_continue(next_code_point(text_, after))) break;
                pos_ = after;
            }
            return make(AlloyTokenKind::Ident, text_.substr(start, pos_ - start), start);
        }
        // Pairs are tried before single bytes, or "==" would come out as two "=" tokens.
        if (pos_ + 1 < text_.size() && is_two_byte_operator(b, text_[pos_ + 1])) {
            pos_ += 2;
            return make(AlloyTokenKind::Punct, text_.substr(start, 2), start);
        }
        if (is_operator_byte(b)) {
            ++pos_;
            return make(AlloyTokenKind::Punct, text_.substr(start, 1), start);
        }
        // No branch took the character. Single "&" and "|" end here too, since they are operators
        // only when doubled.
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

    // Accepts forms such as "12", "1.", ".5" and "2e-3", and keeps the text as written without
    // converting it. There is no hexadecimal form: "0x1F" is the number "0" followed by the name
    // "x1F".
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
            // An exponent must have at least one digit, so "1e+" is refused; the fault is placed
            // at the start of the number, not at the "e".
            if (pos_ == before) throw syntax_error_at(text_, start, "exponent has no digits");
        }
        return make(AlloyTokenKind::Number, text_.substr(start, pos_ - start), start);
    }

    // Reads `count` digits of `radix` after the escape letter at `at`; nullopt when one is missing.
    std::optional<std::uint32_t> escape_digits(std::size_t at, int count, bool octal) const {
        // Eight hexadecimal digits, the most any escape asks for, fill exactly 32 bits, so the
        // value cannot overflow before the caller checks its range.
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
        // Reads runs of ordinary bytes up to a quote, a backslash or a line break. At the first
        // backslash the text so far is copied to `decoded_`, and from then on runs and escapes are
        // appended there. In `"ab\tc"` the buffer receives "ab", then a tab, then "c".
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
                return make(AlloyTokenKind::String, value, start, true);
            }
            // `assign` replaces what an earlier token left in the shared buffer, so it needs no
            // clearing at the start of a string.
            if (!escaped) {
                value.assign(text_.substr(start + 1, pos_ - start - 1));
                escaped = true;
            }
            escape(start, value);
        }
    }

    // Expects `pos_` on the backslash and leaves it after the last byte of the escape. `start` is
    // the opening quote, used when the text ends right after the backslash; other faults are
    // reported at the backslash.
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
        // The numeric escapes take a fixed number of digits: two after "x", four after "u", eight
        // after "U", and three for octal.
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
            // An octal escape has no letter: its first digit is the byte already in `e`, so the
            // digits begin one byte earlier. `\101` reads 1, 0, 1 and gives 65, the letter A.
            count = 3, octal = true, byte = true, digits_at = bs + 1;
        } else {
            throw syntax_error_at(text_, bs, "unknown escape sequence");
        }
        const auto v = escape_digits(digits_at, count, octal);
        if (!v) throw syntax_error_at(text_, bs, "illegal character in escape sequence");
        if (byte && *v > 0x7F) throw syntax_error_at(text_, bs, "byte escapes above 0x7f are not supported");
        // Surrogates (0xD800 to 0xDFFF) and values past 0x10FFFF have no UTF-8 encoding, so they
        // must be refused before the append below.
        if ((*v >= 0xD800 && *v <= 0xDFFF) || *v > 0x10FFFF)
            throw syntax_error_at(text_, bs, "escape sequence is invalid Unicode code point");
        append_utf8(value, static_cast<char32_t>(*v));
        pos_ = digits_at + count;
    }

    // Carriage returns are dropped from a raw string; one without them stays a view of the source.
    Token raw() {
        // Between backquotes a backslash has no special meaning and line breaks are allowed, so
        // the next backquote always closes the string.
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
        // Copies the stretches between carriage returns, so a body of "a", CR, LF, "b" becomes
        // "a", LF, "b". The last stretch has no carriage return after it and runs to the end of
        // the body.
        for (std::size_t from = 0;;) {
            const std::size_t cr = body.find('\r', from);
            value.append(body.substr(from, cr == body.npos ? body.npos : cr - from));
            if (cr == body.npos) break;
            from = cr + 1;
        }
        pos_ = close + 1;
        return make(AlloyTokenKind::String, value, start, true);
    }

    std::string_view text_;
    std::string decoded_;  // the text of the last string token that needed decoding
    std::size_t pos_ = 0;
    // Whether a line break was seen since the last token. It starts true, so the first token
    // counts as beginning a line.
    bool pending_ = true;
};

// Gives the binding strength of a binary operator, from 1 for "||" up to 6 for "^", or 0 for a
// token that is none. The first byte is enough except for "=" and "!", which are comparisons only
// as "==" and "!=".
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

// Strings are named without their content, so a message repeats neither long text nor a value from
// the source.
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

}  // namespace

// What a document's views and spans point into: the copy of the source text and the pieces of the
// arena. Nodes are trivially destructible, so freeing the pieces is all the clean-up there is.
struct AlloyDocument::Storage {
    std::unique_ptr<char[]> source;
    // Growing this vector moves only the owning pointers; the pieces stay where they are, so views
    // into them remain valid.
    std::vector<std::unique_ptr<std::byte[]>> pieces;
};

namespace {

// Bump allocation of the tree's arrays and decoded texts in a few large pieces of the storage.
class Arena {
  public:
    Arena(AlloyDocument::Storage& storage, std::size_t first_piece)
        : storage_(storage), next_size_(first_piece) {}

    template <class T>
    std::span<const T> copy(std::span<const T> items) {
        // The storage frees raw bytes and runs no destructors, so only types that need none may be
        // placed in it.
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        if (items.empty()) return {};
        T* out = static_cast<T*>(allocate(items.size_bytes(), alignof(T)));
        std::uninitialized_copy(items.begin(), items.end(), out);
        return {out, items.size()};
    }

    std::string_view copy(std::string_view text) {
        if (text.empty()) return {};
        char* out = static_cast<char*>(allocate(text.size(), 1));
        std::memcpy(out, text.data(), text.size());
        return {out, text.size()};
    }

    // A copy of `item` that lives as long as the arena.
    template <class T>
    const T& keep(const T& item) {
        return copy(std::span<const T>(&item, 1)).front();
    }

    // Room for `count` objects of T, to be constructed by the caller.
    template <class T>
    T* room(std::size_t count) {
        return static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
    }

  private:
    // Rounds the used offset up to the alignment, a power of two: 13 used bytes with alignment 8
    // give (13 + 7) & ~7 = 16. If the request does not fit, a new piece is begun and the tail of
    // the old one stays unused; nothing already handed out moves.
    void* allocate(std::size_t bytes, std::size_t align) {
        std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (!piece_ || at + bytes > size_) {
            // An oversized request gets a piece of its own size, and the next size doubles from
            // there. With 8192 planned, a request of 20000 bytes allocates 20000 and plans 40000.
            size_ = std::max(next_size_, bytes);
            next_size_ = size_ * 2;
            // The bytes are left uninitialised, so a large piece costs no clearing.
            storage_.pieces.emplace_back(new std::byte[size_]);
            piece_ = storage_.pieces.back().get();
            at = 0;
        }
        used_ = at + bytes;
        return piece_ + at;
    }

    AlloyDocument::Storage& storage_;
    std::byte* piece_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    std::size_t next_size_;
};

// An expression while it is parsed. A literal has its value. Any other expression has the span of
// its source text and its references, which wait on the parser's reference stack from `from` to
// its top. A reference still being read (a name and its field chain) is `pending`: its parts wait
// on the parser's part stack from `from`, until the chain ends or turns out to be a call.
struct Expr {
    // Meaningful only while `literal` is true and `pending` is false; a pending reference gets its
    // value in `Parser::settle`.
    AlloyValue value;
    // An index into the reference stack or, while `pending`, into the part stack. An index stays
    // good when those vectors grow, which a pointer would not.
    std::size_t from = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool literal = true;
    bool pending = false;
};

// Recursive descent over the lexer's tokens, with precedence climbing for binary operators. Each
// stack is used in strict last-in, first-out order: a level notes the size on entry and takes or
// drops everything above it before it ends, so an outer level finds its own items untouched. A
// parser serves one run, which gives its storage away to the document.
class Parser {
  public:
    // Tokens are lexed one ahead of the parser, so that only the current one is held. The tree
    // views a copy of the text that its storage keeps.
    explicit Parser(std::string_view text)
        : storage_(std::make_shared<AlloyDocument::Storage>()),
          text_(copy_source(*storage_, text)),
          arena_(*storage_, first_piece(text.size())),
          lexer_(text_),
          cur_(lexer_.next(comments_)) {}

    // Comments ahead of the first token belong to the document, not to the first statement, so in
    // "// a" followed by `foo {}` the block gets none. A text of comments alone gives them all to
    // the document.
    AlloyDocument run() {
        const std::uint64_t first = cur_.start;
        std::size_t n = 0;
        while (n < comments_.size() && (cur_.kind == AlloyTokenKind::Eof || comments_[n].offset < first)) ++n;
        const auto comments = comment_texts(0, n);
        next_comment_ = n;
        comment_cursor_ = first;
        const auto body = parse_body(false);
        return AlloyDocument(std::move(storage_), comments, body);
    }

  private:
    static std::string_view copy_source(AlloyDocument::Storage& storage, std::string_view text) {
        storage.source.reset(new char[text.size() + 1]);
        std::memcpy(storage.source.get(), text.data(), text.size());
        return {storage.source.get(), text.size()};
    }

    // Enough for the tree of most texts of `size` bytes (dense ones take about 2.5 bytes a byte);
    // pages of it that the tree does not reach are never touched. Larger trees take more pieces.
    static std::size_t first_piece(std::size_t size) {
        // For example, 100 bytes of text get the minimum of 4096, 10,000 bytes get 30,000, and
        // very large texts stop at 64 MiB.
        return std::clamp<std::size_t>(size * 3, 4096, std::size_t{64} << 20);
    }

    const Token& cur() const { return cur_; }
    bool at_punct(std::string_view p) const { return cur_.is_punct(p); }

    // Moves on to the next token, returning the current one: the text of a decoded string is gone
    // by then (see `stable_text`).
    Token next_token() {
        // Copied first, since `cur_` is overwritten by the lexer. At Eof nothing moves, so it can
        // be asked for repeatedly.
        const Token t = cur_;
        if (cur_.kind != AlloyTokenKind::Eof) cur_ = lexer_.next(comments_);
        return t;
    }

    // The current token's text as the tree keeps it: a view of the source, or a decoded string
    // copied into the arena.
    std::string_view stable_text() { return cur_.decoded ? arena_.copy(cur_.text) : cur_.text; }

    // A fault of the lexer anywhere in the text comes before any fault of the parser.
    [[noreturn]] void fail(std::uint64_t at, std::string message) {
        // Lexing the rest throws if it meets a fault, and then that one is reported instead.
        // `message` already owns its text, so it does not matter that this overwrites the buffer
        // for decoded strings.
        if (cur_.kind != AlloyTokenKind::Eof) lexer_.check_rest();
        throw syntax_error_at(text_, at, std::move(message));
    }

    // The returned name stays valid after moving on, because identifiers are never decoded and
    // always view the source copy.
    std::string_view expect_ident() {
        if (cur().kind != AlloyTokenKind::Ident)
            fail(cur().start, "expected an identifier, got " + describe_token(cur()));
        return next_token().text;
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
        // Bounds the recursion, so deeply nested input ends in a syntax error rather than an
        // exhausted stack. A depth equal to the limit still passes. When the constructor throws,
        // the destructor does not run and the count stays raised, which no longer matters because
        // the parse is over.
        Parser& p;
        Level(Parser& parser, std::uint64_t at) : p(parser) {
            if (++p.depth_ > max_alloy_depth) p.fail(at, "nesting deeper than 256 levels");
        }
        ~Level() { --p.depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
    };

    // Takes indices into `comments_`, not iterators, because that vector keeps growing while a
    // block's body is parsed. Only the texts go into the tree; the offsets are dropped.
    std::span<const std::string_view> comment_texts(std::size_t from, std::size_t to) {
        if (from == to) return {};
        std::string_view* out = arena_.room<std::string_view>(to - from);
        for (std::size_t i = from; i < to; ++i) out[i - from] = comments_[i].text;
        return {out, to - from};
    }

    // The comments from the cursor up to `before`, as the next block would keep them: the cursor
    // moves at every statement.
    std::pair<std::size_t, std::size_t> take_comments(std::uint64_t before) {
        // Every statement calls this, but only a block keeps the result, so a comment ahead of an
        // attribute is used up there. One that follows an attribute's start, as in `a = 1 // x`,
        // goes to the next statement, and so does one left after the last statement inside a
        // block.
        while (next_comment_ < comments_.size() && comments_[next_comment_].offset < comment_cursor_)
            ++next_comment_;
        const std::size_t from = next_comment_;
        while (next_comment_ < comments_.size() && comments_[next_comment_].offset < before) ++next_comment_;
        comment_cursor_ = before;
        return {from, next_comment_};
    }

    // The elements of `stack` from `base` on, copied into the arena and dropped from the stack.
    template <class T>
    std::span<const T> take(std::vector<T>& stack, std::size_t base) {
        // Copies before shrinking the stack. With four elements and a base of 2, the last two are
        // returned and the first two remain for the outer level.
        const auto out = arena_.copy(std::span<const T>(stack).subspan(base));
        stack.resize(base);
        return out;
    }

    // The statements of a body are gathered on one stack shared by all levels (`statements_`),
    // then copied into the arena: a block's statement is pushed once its body is complete.
    std::span<const AlloyStatement> parse_body(bool in_block) {
        const std::size_t base = statements_.size();
        for (;;) {
            const Token& t = cur();
            if (t.kind != AlloyTokenKind::Ident) {
                if (t.kind == AlloyTokenKind::Eof) {
                    if (in_block) fail(t.start, "expected }, got end of file");
                    return take(statements_, base);
                }
                if (in_block && t.is_punct("}")) return take(statements_, base);
                fail(t.start, "expected an attribute or a block, got " + describe_token(t));
            }
            // The first statement of a body is exempt, so `a { b = 1 }` may stand on one line,
            // while `b = 1 c = 2` may not.
            if (statements_.size() > base && !t.newline_before)
                fail(t.start, "expected a newline between statements");
            // `t` refers to the parser's current token and changes with the next read, so the
            // offset is copied before the name is consumed.
            const std::uint64_t first = t.start;
            const auto [comments_from, comments_to] = take_comments(first);
            const std::size_t name_base = parts_.size();
            parts_.push_back(expect_ident());
            while (at_punct(".")) {
                next_token();
                parts_.push_back(expect_ident());
            }
            if (at_punct("=")) {
                if (parts_.size() - name_base > 1) fail(first, "attribute names cannot contain dots");
                // The view points into the source copy, so it survives the pop, which must come
                // before the value is parsed because references use the same stack.
                const std::string_view name = parts_.back();
                parts_.pop_back();
                next_token();
                const Expr e = parse_binary(0);
                AlloyValue value = e.value;
                // A literal is stored as a value; anything else keeps its source text and
                // references. `x = 1 + a.b` stores the text "1 + a.b" with the one reference a.b,
                // and nothing is calculated.
                if (!e.literal)
                    value = AlloyValue::raw(arena_.keep(
                        AlloyRawParts{text_.substr(e.start, e.end - e.start), take(refs_, e.from)}));
                statements_.push_back(AlloyStatement::attribute(name, value));
                continue;
            }
            // Takes the name off the part stack before the body is parsed, since nested statements
            // push their own names there.
            const auto name = take(parts_, name_base);
            std::optional<std::string_view> label;
            if (cur().kind == AlloyTokenKind::String) {
                if (!is_valid_identifier(cur().text))
                    fail(cur().start,
                         "expected block label to be a valid identifier, but got " + quoted(cur().text));
                // Must come before `next_token`, which may overwrite the buffer a decoded label
                // views.
                label = stable_text();
                next_token();
            }
            const std::uint64_t open = cur().start;
            expect_punct("{");
            std::span<const AlloyStatement> body;
            {
                // The guard covers the body only and is left before the closing brace is read.
                Level level(*this, open);
                body = parse_body(true);
            }
            expect_punct("}");
            const AlloyBlockParts& parts =
                arena_.keep(AlloyBlockParts{name, comment_texts(comments_from, comments_to)});
            // Pushed only now: the body's statements have left the shared stack, so this block
            // lands directly after its earlier siblings.
            statements_.push_back(AlloyStatement::block(parts, body, label));
        }
    }

    // Puts the references of `e` on the reference stack (a literal's are collected now) and returns
    // where they begin.
    std::size_t refs_of(const Expr& e) {
        // A non-literal's references are on the stack already, so only literals add any here.
        // Callers must call this in source order, before parsing what follows, or the references
        // of two operands would swap places.
        if (!e.literal) return e.from;
        const std::size_t from = refs_.size();
        collect_refs(e.value, refs_);
        return from;
    }

    static Expr literal_expr(AlloyValue value, std::uint64_t start, std::uint64_t end) {
        Expr e;
        e.value = value;
        e.start = start;
        e.end = end;
        return e;
    }

    static Expr non_literal(std::size_t from, std::uint64_t start, std::uint64_t end) {
        Expr e;
        e.from = from;
        e.start = start;
        e.end = end;
        e.literal = false;
        return e;
    }

    // A pending reference becomes the literal Ref of its parts.
    void settle(Expr& e) {
        // Must run before anything else pushes parts, since it takes everything from `e.from` to
        // the top of the part stack.
        if (!e.pending) return;
        e.value = AlloyValue::ref(take(parts_, e.from));
        e.pending = false;
    }

    // Precedence climbing: reads operators at least as strong as `min`. In `a + b * c` the right
    // side of "+" is read with minimum 5, so it takes "*" as well; in `a - b - c` it stops at the
    // second "-", which this loop then applies to the result so far.
    Expr parse_binary(int min) {
        Expr lhs = parse_unary();
        for (;;) {
            const int p = precedence(cur());
            // The test for 0 is needed apart from the other, because with `min` at 0 a token that
            // is no operator would not be below it.
            if (p == 0 || p < min) return lhs;
            const Token op = next_token();
            // The left side's references go on the stack before the right side is parsed, which
            // keeps them in source order.
            const std::size_t from = refs_of(lhs);
            Expr rhs;
            if (p == 6) {
                // "^" groups to the right by accepting its own strength again, so a chain such as
                // `a ^ b ^ c` recurses once per operator and has to be counted as nesting. The
                // other operators loop instead.
                Level level(*this, op.start);
                rhs = parse_binary(p);
            } else {
                rhs = parse_binary(p + 1);
            }
            refs_of(rhs);
            lhs = non_literal(from, lhs.start, rhs.end);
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
            // A minus before a plain number is folded into a literal, so `-5` stays a value and
            // does not become raw text. The check for an existing sign leaves `--5` alone: the
            // inner part folds to "-5" and the outer minus makes it non-literal, as parentheses do
            // in `-(5)`.
            if (op.text == "-" && operand.literal && operand.value.kind() == AlloyValue::Kind::Number &&
                !operand.value.text().starts_with('-')) {
                Expr folded = operand;
                folded.start = op.start;
                const std::string_view digits = operand.value.text();
                // When the digits follow the minus directly, one view of the source covers both.
                // With a gap, as in `- 5`, the text "-5" is put together in the arena instead.
                if (operand.start == op.end) {
                    folded.value = AlloyValue::number(text_.substr(op.start, operand.end - op.start));
                } else {
                    char* out = arena_.room<char>(digits.size() + 1);
                    out[0] = '-';
                    std::memcpy(out + 1, digits.data(), digits.size());
                    folded.value = AlloyValue::number({out, digits.size() + 1});
                }
                return folded;
            }
            return non_literal(refs_of(operand), op.start, operand.end);
        }
        Expr e = parse_primary();
        // Calls, indexing and field access repeat in any order, each wrapping what was read so
        // far. A name with plain fields stays pending throughout; every way out of the loop
        // settles it, so no caller sees a pending expression.
        for (;;) {
            if (at_punct("(")) {
                const Token open = next_token();
                Level level(*this, open.start);
                std::size_t from;
                // In `f.g(a.b)` the parts f and g are dropped and only a.b is recorded.
                if (e.pending) {  // the called function's name is no reference
                    parts_.resize(e.from);
                    from = refs_.size();
                } else {
                    from = refs_of(e);
                }
                while (!at_punct(")")) {
                    refs_of(parse_binary(0));
                    // A comma is required between arguments and allowed after the last, because
                    // the loop tests for the closing parenthesis again.
                    if (!at_punct(")")) expect_punct(",");
                }
                const Token close = next_token();
                e = non_literal(from, e.start, close.end);
            } else if (at_punct("[")) {
                const Token open = next_token();
                Level level(*this, open.start);
                // Settled before the index is parsed, as that may push parts of its own. In
                // `a.b[c]` both a.b and c are recorded.
                settle(e);
                const std::size_t from = refs_of(e);
                refs_of(parse_binary(0));
                const std::uint64_t end = expect_punct("]");
                e = non_literal(from, e.start, end);
            } else if (at_punct(".")) {
                next_token();
                const std::uint64_t end = cur().end;
                const std::string_view field = expect_ident();
                if (e.pending) {
                    parts_.push_back(field);
                    e.end = end;
                } else {
                    // A field of something other than a plain name, such as a call's result, adds
                    // no reference; the span merely grows to include it.
                    e = non_literal(refs_of(e), e.start, end);
                }
            } else {
                settle(e);
                return e;
            }
        }
    }

    Expr parse_primary() {
        Expr e;
        e.start = cur().start;
        e.end = cur().end;
        // A decoded string has to be copied before the next line moves on and the lexer reuses its
        // buffer.
        if (cur().kind == AlloyTokenKind::String) e.value = AlloyValue::string(stable_text());
        const Token t = next_token();
        switch (t.kind) {
            case AlloyTokenKind::String:
                return e;
            case AlloyTokenKind::Number:
                e.value = AlloyValue::number(t.text);
                return e;
            case AlloyTokenKind::Ident:
                // These three words are special only where a value is expected; the lexer gives
                // them out as ordinary identifiers.
                if (t.text == "null") {
                    e.value = AlloyValue::null();
                } else if (t.text == "true" || t.text == "false") {
                    e.value = AlloyValue::boolean_value(t.text == "true");
                } else {
                    e.pending = true;
                    e.from = parts_.size();
                    parts_.push_back(t.text);
                }
                return e;
            case AlloyTokenKind::Punct:
                if (t.text == "{") return parse_object(t);
                if (t.text == "[") return parse_array(t);
                if (t.text == "(") {
                    Level level(*this, t.start);
                    const Expr inner = parse_binary(0);
                    const std::uint64_t end = expect_punct(")");
                    // Parentheses make even `(1)` a non-literal, and the span includes both of
                    // them, so the raw text keeps the grouping as written.
                    return non_literal(refs_of(inner), t.start, end);
                }
                break;
            case AlloyTokenKind::Eof:
                break;
        }
        fail(t.start, "expected an expression, got " + describe_token(t));
    }

    // A container whose items were literal until `item`, which is not: the references of the
    // earlier items go on the reference stack before those of `item`, which are already there.
    template <class T>
    void stop_literal(std::vector<T>& stack, std::size_t base, std::size_t refs_base, auto&& value_of) {
        // Up to `mid` the stack holds the new item's references; the loop adds those of the
        // earlier items behind them, and the rotation swaps the two groups. For `[a, f(b)]` the
        // stack goes from b to b, a and then to a, b.
        const std::size_t mid = refs_.size();
        for (std::size_t i = base; i < stack.size(); ++i) collect_refs(value_of(stack[i]), refs_);
        stack.resize(base);
        std::rotate(refs_.begin() + static_cast<std::ptrdiff_t>(refs_base),
                    refs_.begin() + static_cast<std::ptrdiff_t>(mid), refs_.end());
    }

    // Entries and items wait on stacks shared by all levels, like statements. The references of a
    // container are gathered only once it turns out not to be a literal.
    Expr parse_object(const Token& open) {
        // Keys may be names or strings, and duplicates are kept as separate entries. Once one
        // value is not a literal, keys and values are no longer stored, only the references; the
        // source span then stands for the whole object.
        Level level(*this, open.start);
        const std::size_t base = entries_.size();
        const std::size_t refs_base = refs_.size();
        bool literal = true;
        for (;;) {
            if (at_punct("}")) break;
            // Read before the key is checked or passed, because a string key with escapes would
            // lose its text in `next_token`.
            const std::string_view name = stable_text();
            const Token key = next_token();
            if (key.kind != AlloyTokenKind::Ident && key.kind != AlloyTokenKind::String)
                fail(key.start, "expected an object key, got " + describe_token(key));
            expect_punct("=");
            const Expr value = parse_binary(0);
            if (value.literal && literal) {
                entries_.push_back({name, value.value});
            } else {
                if (literal) {
                    stop_literal(entries_, base, refs_base, [](const AlloyEntry& e) { return e.value; });
                    literal = false;
                }
                // A later literal still adds its references here, so those after the first
                // non-literal value are not missed.
                refs_of(value);
            }
            if (!at_punct("}")) expect_punct(",");
        }
        const Token close = next_token();
        if (!literal) return non_literal(refs_base, open.start, close.end);
        return literal_expr(AlloyValue::object(take(entries_, base)), open.start, close.end);
    }

    Expr parse_array(const Token& open) {
        // Works as `parse_object` does, without keys. `[1, "x"]` becomes an array value, while
        // `[1, 2 + 3]` becomes raw text; a comma may follow the last item.
        Level level(*this, open.start);
        const std::size_t base = items_.size();
        const std::size_t refs_base = refs_.size();
        bool literal = true;
        for (;;) {
            if (at_punct("]")) break;
            const Expr item = parse_binary(0);
            if (item.literal && literal) {
                items_.push_back(item.value);
            } else {
                if (literal) {
                    stop_literal(items_, base, refs_base, [](const AlloyValue& v) { return v; });
                    literal = false;
                }
                refs_of(item);
            }
            if (!at_punct("]")) expect_punct(",");
        }
        const Token close = next_token();
        if (!literal) return non_literal(refs_base, open.start, close.end);
        return literal_expr(AlloyValue::array(take(items_, base)), open.start, close.end);
    }

    // Members are initialised in this order, and it matters: `text_` views the copy in `storage_`,
    // the arena writes to the same storage, the lexer reads `text_`, and `cur_` is filled by a
    // call that uses both `lexer_` and `comments_`.
    std::shared_ptr<AlloyDocument::Storage> storage_;
    std::string_view text_;
    Arena arena_;
    Lexer lexer_;
    std::vector<Comment> comments_;
    Token cur_;
    std::vector<AlloyStatement> statements_;
    std::vector<AlloyEntry> entries_;
    std::vector<AlloyValue> items_;
    std::vector<std::string_view> parts_;  // block names and references being read
    std::vector<AlloyPath> refs_;          // references of the expressions being read
    // Index of the first comment not yet passed by a statement.
    std::size_t next_comment_ = 0;
    std::uint64_t comment_cursor_ = 0;
    std::size_t depth_ = 0;
};

bool equal_lists(auto a, auto b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool operator==(const AlloyValue& a, const AlloyValue& b) {
    // Numbers are compared by their text, so 1 and 1.0 are not equal. Kinds without a list are
    // settled by this line; the others compare their elements pairwise, in order.
    if (a.kind() != b.kind() || a.boolean() != b.boolean() || a.text() != b.text()) return false;
    switch (a.kind()) {
        case AlloyValue::Kind::Array:
            return equal_lists(a.items(), b.items());
        case AlloyValue::Kind::Object:
            return equal_lists(a.entries(), b.entries());
        case AlloyValue::Kind::Ref:
            return equal_lists(a.path(), b.path());
        case AlloyValue::Kind::Raw:
            return std::equal(a.refs().begin(), a.refs().end(), b.refs().begin(), b.refs().end(),
                              [](AlloyPath x, AlloyPath y) { return equal_lists(x, y); });
        default:
            return true;
    }
}

bool operator==(const AlloyStatement& a, const AlloyStatement& b) {
    if (a.kind() != b.kind()) return false;
    // Comments count for blocks but not for attributes, so two blocks that differ only in a kept
    // comment are unequal. Positions in the source play no part.
    if (!a.is_block()) return a.name() == b.name() && a.value() == b.value();
    return equal_lists(a.comments(), b.comments()) && equal_lists(a.block_name(), b.block_name()) &&
           a.label() == b.label() && equal_lists(a.body(), b.body());
}

AlloySyntaxError syntax_error_at(std::string_view text, std::uint64_t offset, std::string message) {
    const LineColumn at = line_column_at(text, offset);
    // The byte-order mark the lexer passes over takes no column.
    const bool after_mark = at.line == 1 && without_byte_order_mark(text).size() < text.size();
    // The mark takes up one column on the first line only, so column 5 there is reported as 4, and
    // later lines are left as they are. A fault at column 1 is not moved to 0.
    return AlloySyntaxError(std::move(message), at.line, at.column - (after_mark && at.column > 1 ? 1 : 0));
}

// Applies the lexer's own rules for names to the whole text. The empty text is refused first,
// since the code point reader below needs a character to read.
bool is_valid_identifier(std::string_view text) {
    if (text.empty()) return false;
    std::size_t pos = 0;
    if (!ident_start(next_code_point(text, pos))) return false;
    while (pos < text.size())
        if (!ident_continue(next_code_point(text, pos))) return false;
    return true;
}

std::string_view without_byte_order_mark(std::string_view text) {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    // Drops one mark at most and returns a view of the same text, so the difference in size tells
    // callers whether there was one.
    return text.starts_with(mark) ? text.substr(mark.size()) : text;
}

AlloyDocument parse_alloy(std::string_view text) {
    // The document shares ownership of the storage with no reference to `text`, so the caller may
    // free its text once this returns.
    return Parser(text).run();
}

// Appends to `out` without clearing it, walking depth first so that the paths come in source
// order. Duplicates are kept, and each path is a view into the document's storage, which must
// outlive `out`.
void collect_refs(const AlloyValue& value, std::vector<AlloyPath>& out) {
    switch (value.kind()) {
        case AlloyValue::Kind::Array:
            for (const AlloyValue& item : value.items()) collect_refs(item, out);
            break;
        case AlloyValue::Kind::Object:
            for (const AlloyEntry& entry : value.entries()) collect_refs(entry.value, out);
            break;
        case AlloyValue::Kind::Ref:
            out.push_back(value.path());
            break;
        case AlloyValue::Kind::Raw:
            out.insert(out.end(), value.refs().begin(), value.refs().end());
            break;
        default:
            break;
    }
}

std::vector<const AlloyStatement*> import_statements(const AlloyDocument& document) {
    // Starts with the document's top level; the first `declare "corvalith"` block, if there is
    // one, replaces it with its own body, and statements outside that block are then not looked
    // at.
    std::span<const AlloyStatement> body = document.body();
    for (const AlloyStatement& st : document.body()) {
        if (st.is_block() && st.block_name().size() == 1 && st.block_name()[0] == "declare" &&
            st.label() == "corvalith") {
            body = st.body();
            break;
        }
    }
    // Blocks without a label and attributes are passed over, and nested bodies are not searched.
    // The pointers lead into the document's tree, so they are good only while its storage lives.
    std::vector<const AlloyStatement*> out;
    for (const AlloyStatement& st : body)
        if (st.is_block() && st.label()) out.push_back(&st);
    return out;
}

}  // namespace cv::alloy
