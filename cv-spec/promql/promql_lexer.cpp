/*
 * Splits a PromQL expression into tokens, one for each call of next(), and words tokens, names and
 * characters for error messages in Go's quoting style. next() picks one of two scans by whether a
 * brace is open, because the same characters mean different things there. A scan moves pos_ over
 * one token, then emit() cuts out the text between start_ and pos_ and moves start_ up. The first
 * error or the end of input sets done_, and from then on only Eof comes out. unquote() runs later
 * on accepted string tokens and relies on the checks made while scanning them.
 */
#include "cv-spec/promql/promql_lexer.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "cv-core/text.hpp"

namespace cv::spec::promql {
namespace {

// Lies outside 0..255, so it can't be confused with a byte of input, not even 0xFF. peek() and
// get() go through unsigned char to keep it that way, and the character tests below take int so
// that they can be handed kEof and answer false.
constexpr int kEof = -1;

bool is_space(int c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}
// The underscore counts as a letter; bytes from 0x80 up do not, so a name ends at the first
// non-ASCII character.
bool is_alpha(int c) noexcept {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(int c) noexcept {
    return is_alpha(c) || is_digit(c);
}

// One spelling and its kind. The table is read both ways: identifier() looks up the kind of a
// lower-cased word, and token_name() looks up the spelling of a kind. A new entry must be written
// in lower case or identifier() can't match it.
struct Word {
    std::string_view text;
    Tok kind;
};

// Reserved words, matched without regard to case. "inf" and "nan" are numbers.
constexpr std::array kWords{
    Word{"and", Tok::Land},
    Word{"or", Tok::Lor},
    Word{"unless", Tok::Lunless},
    Word{"atan2", Tok::Atan2},
    Word{"sum", Tok::Sum},
    Word{"avg", Tok::Avg},
    Word{"count", Tok::Count},
    Word{"min", Tok::Min},
    Word{"max", Tok::Max},
    Word{"group", Tok::Group},
    Word{"stddev", Tok::Stddev},
    Word{"stdvar", Tok::Stdvar},
    Word{"topk", Tok::Topk},
    Word{"bottomk", Tok::Bottomk},
    Word{"count_values", Tok::CountValues},
    Word{"quantile", Tok::Quantile},
    Word{"offset", Tok::Offset},
    Word{"by", Tok::By},
    Word{"without", Tok::Without},
    Word{"on", Tok::On},
    Word{"ignoring", Tok::Ignoring},
    Word{"group_left", Tok::GroupLeft},
    Word{"group_right", Tok::GroupRight},
    Word{"bool", Tok::Bool},
    Word{"start", Tok::Start},
    Word{"end", Tok::End},
    Word{"inf", Tok::Number},
    Word{"nan", Tok::Number},
};

bool go_printable(char32_t c) noexcept {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_CONNECTOR_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL:
            return true;
        default:
            return false;
    }
}

// Appends one code point the way Go's %q writes it inside `quote` quotes.
void append_go_escaped(std::string& out, char32_t c, char quote) {
    // Just the quote in use is escaped: an apostrophe stays bare inside double quotes and gets a
    // backslash inside single ones. This has to come before the printable test, which would let
    // both the quote and the backslash through unescaped.
    if (c == static_cast<char32_t>(quote) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
        return;
    }
    if (go_printable(c)) {
        append_utf8(out, c);
        return;
    }
    // Only unprintable code points get this far. Those with a letter escape in Go use it; the rest
    // are written as hex digits below.
    switch (c) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
}

// Decodes one code point at `pos`; an invalid byte gives nullopt and advances by one.
bool decode_valid(std::string_view s, std::size_t& pos, char32_t& c) {
    // The answer is false for bad bytes, and pos has moved past them by then, so a caller can
    // still print the range from its old position to the new one. A U+FFFD really present in the
    // text (bytes EF BF BD) is accepted.
    const std::size_t before = pos;
    c = next_code_point(s, pos);
    if (c != 0xFFFD) return true;
    // next_code_point gives U+FFFD for bad bytes too; tell them apart by re-checking the bytes.
    return is_valid_utf8(s.substr(before, pos - before));
}

// Gives 16 for anything that is not a hex digit, kEof included. As 16 is not below either base in
// use (8 or 16), the single test dv >= base in string_token() rejects both non-digits and digits
// too large for the base.
int hex_value(int c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
}

// Stops after max_runes code points, not bytes, so a multi-byte character is never cut in half. A
// run of invalid bytes counts as one step and each of its bytes is printed as \x and two digits.
std::string go_quote_limited(std::string_view s, std::size_t max_runes) {
    std::string out = "\"";
    std::size_t pos = 0;
    for (std::size_t n = 0; pos < s.size() && n < max_runes; ++n) {
        const std::size_t before = pos;
        char32_t c = 0;
        if (decode_valid(s, pos, c)) {
            append_go_escaped(out, c, '"');
        } else {
            for (std::size_t i = before; i < pos; ++i)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
        }
    }
    out += '"';
    return out;
}

}  // namespace

// This test and the next two compare positions in the Tok enum, so the order of its members
// matters: a new kind must be placed inside its own group. The range from Add to Atan2 also takes
// in =~, !~, @ and the set operators, while a single = lies before it and counts as punctuation.
bool is_operator(Tok t) noexcept {
    return t >= Tok::Add && t <= Tok::Atan2;
}
bool is_aggregator(Tok t) noexcept {
    return t >= Tok::Avg && t <= Tok::Topk;
}
// Start and End come after Without and so are not keywords here, which makes describe() show them
// as quoted text.
bool is_keyword(Tok t) noexcept {
    return t >= Tok::Bool && t <= Tok::Without;
}
// Neq is also the kind that inside_braces() emits for a != label matcher, so a true answer alone
// doesn't prove that the token stands between two operands.
bool is_comparison(Tok t) noexcept {
    return t == Tok::Eqlc || t == Tok::Neq || t == Tok::Lss || t == Tok::Lte || t == Tok::Gtr ||
           t == Tok::Gte;
}
bool is_set_operator(Tok t) noexcept {
    return t == Tok::Land || t == Tok::Lor || t == Tok::Lunless;
}

std::string_view token_name(Tok t) noexcept {
    for (const Word& w : kWords) {
        // "inf" and "nan" share the kind Number with all other numbers. Without the second
        // condition the name of any number would come out as "inf".
        if (w.kind == t && t != Tok::Number) return w.text;
    }
    switch (t) {
        case Tok::LeftParen:
            return "(";
        case Tok::RightParen:
            return ")";
        case Tok::LeftBrace:
            return "{";
        case Tok::RightBrace:
            return "}";
        case Tok::LeftBracket:
            return "[";
        case Tok::RightBracket:
            return "]";
        case Tok::Comma:
            return ",";
        case Tok::Eql:
            return "=";
        case Tok::Colon:
            return ":";
        case Tok::Add:
            return "+";
        case Tok::Sub:
            return "-";
        case Tok::Mul:
            return "*";
        case Tok::Div:
            return "/";
        case Tok::Mod:
            return "%";
        case Tok::Pow:
            return "^";
        case Tok::Eqlc:
            return "==";
        case Tok::Neq:
            return "!=";
        case Tok::Lss:
            return "<";
        case Tok::Lte:
            return "<=";
        case Tok::Gtr:
            return ">";
        case Tok::Gte:
            return ">=";
        case Tok::EqlRegex:
            return "=~";
        case Tok::NeqRegex:
            return "!~";
        case Tok::At:
            return "@";
        // Kinds whose text varies, such as Identifier, String or Duration, have no fixed spelling
        // and give an empty view.
        default:
            return "";
    }
}

// A string never has more code points than bytes, so its size as the limit means that nothing is
// cut.
std::string go_quote(std::string_view s) {
    return go_quote_limited(s, s.size());
}

std::string go_quote_rune(char32_t c) {
    std::string out = "'";
    append_go_escaped(out, c, '\'');
    out += '\'';
    return out;
}

std::string go_unicode_rune(char32_t c) {
    std::string out = fmt::format("U+{:04X}", static_cast<unsigned>(c));
    if (go_printable(c)) {
        out += " '";
        append_utf8(out, c);
        out += '\'';
    }
    return out;
}

// Uses the token's source text, not token_name(), so the user's own case is kept: SUM is shown as
// <aggr:SUM>.
std::string describe(const Token& t) {
    switch (t.kind) {
        case Tok::Eof:
            return "end of input";
        case Tok::Error:
            return t.message;
        case Tok::Identifier:
            return "identifier " + go_quote(t.text);
        case Tok::MetricIdentifier:
            return "metric identifier " + go_quote(t.text);
        default:
            break;
    }
    if (is_keyword(t.kind)) return fmt::format("<{}>", t.text);
    if (is_operator(t.kind)) return fmt::format("<op:{}>", t.text);
    if (is_aggregator(t.kind)) return fmt::format("<aggr:{}>", t.text);
    // Punctuation and the @ preprocessors are shown by their text alone.
    std::string shown = t.text.size() > 10 ? go_quote_limited(t.text, 10) + "..." : go_quote(t.text);
    // Longer texts were cut above to ten code points with the dots outside the quotes: the number
    // 12345678901 appears as "1234567890"... in the message.
    switch (t.kind) {
        case Tok::Number:
            return "number " + shown;
        case Tok::String:
            return "string " + shown;
        case Tok::Duration:
            return "duration " + shown;
        default:
            return shown;
    }
}

// Expects a token that the scanner accepted. The body is indexed after a backslash without a
// bounds check, and digits are converted without a validity check, because string_token() has
// already refused unfinished and malformed escapes.
std::string unquote(std::string_view token) {
    std::string out;
    if (token.size() < 2) return out;
    const char quote = token.front();
    std::string_view body = token.substr(1, token.size() - 2);
    // Backslashes have no meaning between backticks, so the body is the value as it stands.
    if (quote == '`') return std::string(body);
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] != '\\') {
            out += body[i++];
            continue;
        }
        ++i;
        const char c = body[i++];
        if (const auto plain = one_char_escape(c, "abfnrtv")) {
            out += *plain;
            continue;
        }
        switch (c) {
            case 'x':
            case 'u':
            case 'U': {
                const int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
                std::uint32_t v = 0;
                for (int k = 0; k < n && i < body.size(); ++k) v = v * 16 + hex_value(body[i++]);
                if (c == 'x') {
                    out += static_cast<char>(v);
                } else {
                    append_utf8(out, v);
                }
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    // An octal escape has exactly three digits, the first of which is already in
                    // c. For \101 the value goes 1, then 8, then 65, which is the letter A.
                    std::uint32_t v = c - '0';
                    for (int k = 0; k < 2 && i < body.size(); ++k) v = v * 8 + (body[i++] - '0');
                    out += static_cast<char>(v);
                } else {
                    out += c;  // the quote itself or a backslash
                }
        }
    }
    return out;
}

// --- scanner -------------------------------------------------------------------------------

int Lexer::peek() const noexcept {
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : kEof;
}

int Lexer::get() noexcept {
    if (pos_ >= in_.size()) return kEof;
    return static_cast<unsigned char>(in_[pos_++]);
}

char32_t Lexer::get_rune() noexcept {
    return next_code_point(in_, pos_);
}

bool Lexer::accept(std::string_view set) noexcept {
    const int c = peek();
    // kEof is ruled out before the cast, since as a char it would turn into the byte 0xFF.
    if (c != kEof && set.find(static_cast<char>(c)) != std::string_view::npos) {
        ++pos_;
        return true;
    }
    return false;
}

bool Lexer::is_next(std::string_view set) const noexcept {
    const int c = peek();
    return c != kEof && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// The text is a view into the input, not a copy, so the input must outlive the token. Moving
// start_ here makes the next token begin where this one ended.
Token Lexer::emit(Tok kind) {
    Token t{kind, start_, in_.substr(start_, pos_ - start_), {}};
    start_ = pos_;
    return t;
}

// Reports the fault at the start of the current token. A bad escape deep inside a string is thus
// placed at the opening quote.
Token Lexer::error(std::string message) {
    return error_at(start_, std::move(message));
}

Token Lexer::error_at(std::size_t pos, std::string message) {
    // Scanning ends with the first fault; the next call of next() gives Eof placed at the end of
    // the input.
    done_ = true;
    return Token{Tok::Error, pos, {}, std::move(message)};
}

void Lexer::skip_blanks() noexcept {
    for (;;) {
        if (peek() == '#') {
            // A comment runs to the end of its line.
            while (pos_ < in_.size() && in_[pos_] != '\n' && in_[pos_] != '\r') ++pos_;
        } else if (is_space(peek())) {
            ++pos_;
        } else {
            break;
        }
    }
    // Blanks and comments must not become part of the next token's text or shift its position, so
    // the token starts only here.
    start_ = pos_;
}

Token Lexer::next() {
    if (done_) return Token{Tok::Eof, in_.size(), {}, {}};
    return brace_open_ ? inside_braces() : statements();
}

Token Lexer::statements() {
    skip_blanks();
    const int c = get();
    switch (c) {
        case kEof:
            // Parentheses are checked before brackets, so for "sum(x[5m" the message is about the
            // parenthesis. Either error points at the end of the input, not at the opening
            // character.
            if (paren_depth_ != 0) return error("unclosed left parenthesis");
            if (bracket_open_) return error("unclosed left bracket");
            done_ = true;
            return emit(Tok::Eof);
        case ',':
            return emit(Tok::Comma);
        case '*':
            return emit(Tok::Mul);
        case '/':
            return emit(Tok::Div);
        case '%':
            return emit(Tok::Mod);
        case '+':
            return emit(Tok::Add);
        case '-':
            return emit(Tok::Sub);
        case '^':
            return emit(Tok::Pow);
        case '@':
            return emit(Tok::At);
        case '=':
            if (peek() == '=') {
                ++pos_;
                return emit(Tok::Eqlc);
            }
            // The regex matchers exist only between braces. Here a tilde gets its own message
            // instead of a lone = followed by a puzzling second error.
            if (peek() == '~') return error("unexpected character after '=': '~'");
            return emit(Tok::Eql);
        case '!': {
            if (peek() == '=') {
                ++pos_;
                return emit(Tok::Neq);
            }
            // With nothing left to decode after the exclamation mark, the replacement character
            // stands in for the missing one in the message.
            const char32_t r = pos_ < in_.size() ? get_rune() : U'\uFFFD';
            return error("unexpected character after '!': " + go_quote_rune(r));
        }
        case '<':
            if (accept("=")) return emit(Tok::Lte);
            return emit(Tok::Lss);
        case '>':
            if (accept("=")) return emit(Tok::Gte);
            return emit(Tok::Gtr);
        case '"':
        case '\'':
            return string_token(static_cast<char>(c));
        case '`':
            return raw_string();
        case '(':
            ++paren_depth_;
            return emit(Tok::LeftParen);
        case ')': {
            // emit() has already moved start_ past the parenthesis, so when the depth drops below
            // zero the error is placed one byte after it.
            Token t = emit(Tok::RightParen);
            if (--paren_depth_ < 0) return error("unexpected right parenthesis ')'");
            return t;
        }
        case '{':
            // Takes effect at the next call of next(), which then goes to inside_braces() until
            // the closing brace clears the flag.
            brace_open_ = true;
            return emit(Tok::LeftBrace);
        case '[':
            if (bracket_open_) return error("unexpected left bracket '['");
            bracket_open_ = true;
            // Each bracket pair may hold one colon, as in [1h:5m], so the flag is cleared whenever
            // a new pair opens.
            got_colon_ = false;
            return emit(Tok::LeftBracket);
        case ']':
            if (!bracket_open_) return error("unexpected right bracket ']'");
            bracket_open_ = false;
            return emit(Tok::RightBracket);
        default:
            break;
    }
    // Comes before the bracket test so that the 5m in [5m] is scanned as a duration. A dot starts
    // a number only if a digit follows. The first character is handed back because
    // number_or_duration() scans from the start of the token.
    if (is_digit(c) || (c == '.' && is_digit(peek()))) {
        --pos_;
        return number_or_duration();
    }
    // Must precede the identifier test: a colon outside brackets can begin a metric name, but
    // within them it separates range from step. Names aren't allowed here at all, so x[foo] fails
    // at the f.
    if (bracket_open_) {
        if (c == ':') {
            if (got_colon_) return error("unexpected colon ':'");
            got_colon_ = true;
            return emit(Tok::Colon);
        }
        // c holds just the first byte of the character. Going back to the start of the token lets
        // get_rune() decode a multi-byte character whole for the message.
        pos_ = start_;
        return error("unexpected character in duration expression: " + go_quote_rune(get_rune()));
    }
    if (is_alpha(c) || c == ':') {
        --pos_;
        return identifier(true);
    }
    pos_ = start_;
    return error("unexpected character: " + go_quote_rune(get_rune()));
}

Token Lexer::inside_braces() {
    skip_blanks();
    const int c = get();
    if (c == kEof) return error("unexpected end of input inside braces");
    if (is_alpha(c)) {
        --pos_;
        // Words keep their plain meaning as label names here, so {by="x"} gives an Identifier and
        // not the keyword By.
        return identifier(false);
    }
    switch (c) {
        case ',':
            return emit(Tok::Comma);
        case '"':
        case '\'':
            return string_token(static_cast<char>(c));
        case '`':
            return raw_string();
        case '=':
            if (accept("~")) return emit(Tok::EqlRegex);
            return emit(Tok::Eql);
        case '!': {
            if (accept("~")) return emit(Tok::NeqRegex);
            if (accept("=")) return emit(Tok::Neq);
            const char32_t r = pos_ < in_.size() ? get_rune() : U'\uFFFD';
            return error("unexpected character after '!' inside braces: " + go_quote_rune(r));
        }
        case '{':
            return error("unexpected left brace '{'");
        case '}':
            brace_open_ = false;
            return emit(Tok::RightBrace);
        default:
            break;
    }
    pos_ = start_;
    return error("unexpected character inside braces: " + go_quote_rune(get_rune()));
}

// With `keywords` set, a colon may be part of the name and the word is looked up in the table;
// job:up:sum becomes a MetricIdentifier, up an Identifier and Inf a Number. The lookup uses a
// lower-case copy, but the token keeps the text as written.
Token Lexer::identifier(bool keywords) {
    bool colon = false;
    for (int c = peek(); is_alnum(c) || (keywords && c == ':'); c = peek()) {
        colon = colon || c == ':';
        ++pos_;
    }
    if (!keywords) return emit(Tok::Identifier);
    const std::string lower = ascii_lower(in_.substr(start_, pos_ - start_));
    for (const Word& w : kWords) {
        if (w.text == lower) return emit(w.kind);
    }
    return emit(colon ? Tok::MetricIdentifier : Tok::Identifier);
}

// Only validates: the escapes stay in the token's text and unquote() resolves them later. A raw
// line break ends the scan with an error.
Token Lexer::string_token(char quote) {
    for (;;) {
        const int c = peek();
        if (c == kEof || c == '\n') return error("unterminated quoted string");
        if (c == quote) {
            ++pos_;
            return emit(Tok::String);
        }
        if (c != '\\') {
            char32_t r = 0;
            if (!decode_valid(in_, pos_, r)) return error("invalid UTF-8 rune");
            continue;
        }
        ++pos_;
        const int e = peek();
        if (e == kEof) return error("escape sequence not terminated");
        int digits = 0;
        std::uint32_t base = 0, max = 0;
        switch (e) {
            case 'a':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
            case 'v':
            case '\\':
                ++pos_;
                continue;
            case 'x':
                digits = 2, base = 16, max = 255, ++pos_;
                break;
            case 'u':
                digits = 4, base = 16, max = 0x10FFFF, ++pos_;
                break;
            case 'U':
                digits = 8, base = 16, max = 0x10FFFF, ++pos_;
                break;
            default:
                if (e == quote) {
                    ++pos_;
                    continue;
                }
                if (e >= '0' && e <= '7') {
                    // Unlike x, u and U, the character in e is itself the first digit, so pos_
                    // stays on it and the loop below reads all three.
                    digits = 3, base = 8, max = 255;
                    break;
                }
                {
                    const char32_t r = get_rune();
                    return error("unknown escape sequence " + go_unicode_rune(r));
                }
        }
        // At most eight hex digits are read, which just fill 32 bits, so v can't overflow before
        // it is compared with max.
        std::uint32_t v = 0;
        for (; digits > 0; --digits) {
            const int d = peek();
            const auto dv = static_cast<std::uint32_t>(hex_value(d));
            if (d == kEof || dv >= base) {
                if (d == kEof) return error("escape sequence not terminated");
                const char32_t r = get_rune();
                return error("illegal character " + go_unicode_rune(r) + " in escape sequence");
            }
            ++pos_;
            v = v * base + dv;
        }
        if (v > max || (v >= 0xD800 && v < 0xE000)) {
            return error("escape sequence is an invalid Unicode code point");
        }
    }
}

// Line breaks are allowed and a backslash is an ordinary character, so a raw string can't contain
// a backtick.
Token Lexer::raw_string() {
    for (;;) {
        const int c = peek();
        if (c == kEof) return error("unterminated raw string");
        if (c == '`') {
            ++pos_;
            return emit(Tok::String);
        }
        char32_t r = 0;
        if (!decode_valid(in_, pos_, r)) return error("invalid UTF-8 rune");
    }
}

// On failure pos_ is left where the scan stopped, not put back. number_or_duration() depends on
// this: for 5m the scan reads the 5, fails because a letter follows, and
// accept_remaining_duration() goes on at the m.
bool Lexer::scan_number() noexcept {
    const std::size_t initial = pos_;
    std::string_view digits = "0123456789";
    if (accept("0") && accept("xX")) {
        accept("_");
        digits = "0123456789abcdefABCDEF";
    }
    const bool hex = digits.size() > 10;
    accept(".");
    accept(digits);
    bool dot = false, exponent = false;
    for (;;) {
        const int c = peek();
        const bool digit = c != kEof && digits.find(static_cast<char>(c)) != std::string_view::npos;
        if (!digit && c != '.' && c != '_' && c != 'e' && c != 'E') break;
        if (c == '.') {
            ++pos_;
            if (dot) return false;
            dot = true;
            if (accept("_.")) return false;
            if (hex) return false;
            continue;
        }
        // In a hex number e is a digit, so 0x1e5 has no exponent and is read by the digit loop
        // further down.
        if ((c == 'e' || c == 'E') && !hex) {
            ++pos_;
            if (exponent) return false;
            exponent = true;
            accept("+-");
            if (accept("._eE") || peek() == kEof) return false;
            continue;
        }
        if (c == '_') {
            ++pos_;
            if (accept("._eE") || peek() == kEof) return false;
            continue;
        }
        while (is_next(digits)) ++pos_;
    }
    if (pos_ == initial) return false;
    // A letter, digit or underscore directly after the number means that it is a duration or a
    // malformed word.
    return !is_alnum(peek());
}

// Reads the unit after the first digits and then further pairs of digits and unit, as in 1h30m.
// The optional s after a unit lets ms through. A year is accepted only as the first unit, so 1y2w
// passes and 2w1y does not.
bool Lexer::accept_remaining_duration() noexcept {
    if (!accept("smhdwy")) return false;
    accept("s");
    while (accept("0123456789")) {
        while (accept("0123456789")) {
        }
        if (!accept("smhdw")) return false;
        accept("s");
    }
    // The character after the duration must not continue a word.
    const int c = get();
    if (is_alnum(c)) return false;
    // At the end of input get() did not move, so there is nothing to hand back. A character that
    // continues the word stays consumed and appears in the error text: 5mx is quoted whole.
    if (c != kEof) --pos_;
    return true;
}

Token Lexer::number_or_duration() {
    if (scan_number()) return emit(Tok::Number);
    if (accept_remaining_duration()) return emit(Tok::Duration);
    return error("bad number or duration syntax: " + go_quote(in_.substr(start_, pos_ - start_)));
}

}  // namespace cv::spec::promql
