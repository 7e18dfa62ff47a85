/*
 * Reads the JSON of a base file into a BaseInfo, writes it back as text, and builds a json value
 * from a ChangeSetRef. Parsing is a recursive descent over one cursor: read_base_info opens the
 * outer record, each_member or each_field walks its entries, and the scalar readers move the
 * cursor past what they take. A record may be an object with named members or an array with its
 * fields in fixed order. The first failure throws an Error with a line and column, so no partial
 * result comes back. Neither cursor nor depth is reset, so a reader serves one document.
 */
#include "cv-commands/workcopy/base_info.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;

// Counts containers open at once, typed records and skipped values together: 128 may nest, the
// 129th fails. Because skip_value calls itself for nested values, this also bounds the stack an
// input can use.
constexpr std::size_t kMaxDepth = 128;

// One number as it stands in the text.
struct Number {
    // Says which one of the fields below holds the number: 7 goes to u, -7 to i, and 7.0 to f. The
    // other two fields keep their zeros.
    enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// What stands at a place where a typed value was expected, for "invalid type" messages.
std::string float_text(double f) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, ec == std::errc() ? end : buf);
    // to_chars writes 2.0 as "2", which would read as an integer in a message, so it becomes
    // "2.0". Texts such as "2.5" or "1e+300" already show what they are and stay unchanged.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// A strict reader of the base file's JSON with the positions of its failures. It reads exactly
// the records of the base file and skips unknown members as well-formed JSON.
class BaseInfoReader {
  public:
    explicit BaseInfoReader(std::string_view text) : text_(text) {}

    BaseInfo read_document() {
        BaseInfo info = read_base_info();
        skip_blanks();
        if (pos_ < text_.size()) fail_at_next("trailing characters");
        return info;
    }

  private:
    // A view, not a copy: the bytes must outlive the reader. Strings are returned as their own
    // copies, so a finished BaseInfo does not point into it.
    std::string_view text_;
    // Both the index of the next byte and the count of bytes consumed, never beyond text_.size().
    // As a count it is also the 1-based position of the byte just read, which the error positions
    // rely on.
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t key_end_ = 0;  // just after the closing quote of the last member name

    [[noreturn]] void fail_at(std::size_t consumed, std::string_view message) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        throw Error(fmt::format("{} at line {} column {}", message, line, consumed - line_start));
    }
    // A failure at the byte just read.
    [[noreturn]] void fail(std::string_view message) const { fail_at(pos_, message); }
    // A failure at the next byte, not read yet.
    [[noreturn]] void fail_at_next(std::string_view message) const {
        // At the end of the text there is no next byte to point at, so the position stays on the
        // last one.
        fail_at(pos_ < text_.size() ? pos_ + 1 : pos_, message);
    }

    void skip_blanks() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // The next byte after blanks, or kEnd at the end (a NUL byte is a byte like any other).
    static constexpr int kEnd = -1;
    int peek() {
        skip_blanks();
        // The cast keeps bytes from 0x80 up positive; as a plain signed char, 0xFF would equal
        // kEnd and look like the end of the text.
        return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
    }
    bool at_end() {
        skip_blanks();
        return pos_ >= text_.size();
    }

    // Pairs with the leave() that each_entry makes at the closing bracket, so whoever calls this
    // must go on to each_entry, directly or through each_member or each_field. Otherwise the depth
    // would stay raised for the rest of the document.
    void enter() {
        if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
    }
    void leave() { --depth_; }

    // ---- scalars ----

    void expect_literal(std::string_view word) {
        // What follows the word is not looked at here. In [truex] the literal passes and the x
        // then fails in each_entry as a missing comma or bracket.
        for (char c : word) {
            if (pos_ >= text_.size()) fail("EOF while parsing a value");
            if (text_[pos_] != c) fail_at_next("expected ident");
            ++pos_;
        }
    }

    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            const char c = text_[pos_++];
            // Each digit adds four low bits, so "00e9" gives 0xE9. Exactly four digits are taken,
            // and a fifth is ordinary text of the string.
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail("invalid escape");
            }
        }
        return v;
    }

    // Reads a string whose opening quote is next.
    std::string read_string() {
        ++pos_;  // '"'
        std::string out;
        // Start of the raw bytes not yet copied to out. Plain bytes are copied a run at a time, at
        // an escape or at the closing quote.
        std::size_t run = pos_;
        auto flush_run = [&](std::size_t end) {
            const std::string_view raw = text_.substr(run, end - run);
            // Checking run by run misses nothing: a quote or backslash is ASCII and cannot lie
            // inside a multi-byte character, so a character cut by one is invalid anyway.
            if (!is_valid_utf8(raw)) fail("invalid unicode code point");
            out.append(raw);
        };
        while (true) {
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                flush_run(pos_);
                ++pos_;
                return out;
            }
            if (c < 0x20) {
                // Step over the byte first, so that the reported position is that of the control
                // character itself.
                ++pos_;
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                ++pos_;
                continue;
            }
            // The run must be copied before the escape is decoded, or the decoded character would
            // land ahead of the text in front of it.
            flush_run(pos_);
            ++pos_;
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    // The second half of a surrogate pair cannot come first. Letting it through
                    // would ask append_utf8 for a code point that UTF-8 does not allow.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                            fail("unexpected end of hex escape");
                        }
                        pos_ += 2;
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    fail("invalid escape");
            }
            // The next run starts after the whole escape, including the second half of a pair, so
            // its source bytes are not copied as text.
            run = pos_;
        }
    }

    // Reads a number whose first byte ('-' or a digit) is next.
    Number read_number() {
        const std::size_t start = pos_;
        const bool negative = text_[pos_] == '-';
        if (negative) ++pos_;
        auto is_digit = [&](std::size_t p) { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; };
        if (!is_digit(pos_)) {
            if (pos_ >= text_.size()) fail("EOF while parsing a value");
            fail_at_next("invalid number");
        }
        // A leading zero must stand alone before any fraction or exponent: 0 and 0.5 pass, 01
        // fails at the 1.
        if (text_[pos_] == '0') {
            ++pos_;
            if (is_digit(pos_)) fail_at_next("invalid number");
        } else {
            while (is_digit(pos_)) ++pos_;
        }
        bool integral = true;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (!is_digit(pos_)) fail_at_next("invalid number");
            while (is_digit(pos_)) ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!is_digit(pos_)) fail_at_next("invalid number");
            while (is_digit(pos_)) ++pos_;
        }
        const std::string_view digits = text_.substr(start, pos_ - start);
        Number n;
        if (integral) {
            // A whole number that does not fit falls through to floating point instead of failing.
            // 18446744073709551616, one above the unsigned maximum, takes that way.
            if (!negative) {
                if (auto u = parse_u64(digits)) {
                    n.kind = Number::Kind::unsigned_int;
                    n.u = *u;
                    return n;
                }
            } else if (auto i = parse_i64(digits)) {
                n.kind = Number::Kind::signed_int;
                n.i = *i;
                return n;
            }
        }
        // Fractions, exponents and whole numbers beyond 64 bits are floating point.
        n.kind = Number::Kind::floating;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.f);
        // A number too large for a double, such as 1e999, is an error and does not become
        // infinity.
        if (ec == std::errc::result_out_of_range) fail("number out of range");
        (void)end;
        return n;
    }

    // ---- skipping unknown values ----

    void skip_value() {
        // Skipped values get the same checks as wanted ones: bad UTF-8, a bad escape or a number
        // out of range in an unknown member still fails the document.
        const int c = peek();
        switch (c) {
            case kEnd:
                fail("EOF while parsing a value");
            case 'n':
                expect_literal("null");
                return;
            case 't':
                expect_literal("true");
                return;
            case 'f':
                expect_literal("false");
                return;
            case '"':
                read_string();
                return;
            case '[':
                enter();
                ++pos_;
                // The opening bracket must already be consumed and counted, since each_entry
                // starts at the first entry and undoes the count at the end.
                each_entry(false, [&](std::size_t) { skip_value(); });
                return;
            case '{':
                enter();
                ++pos_;
                each_entry(true, [&](std::size_t) {
                    read_key();
                    skip_value();
                });
                return;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    read_number();
                    return;
                }
                fail_at_next("expected value");
        }
    }

    // Reads a member name and the colon after it.
    std::string read_key() {
        const int c = peek();
        if (c == kEnd) fail("EOF while parsing an object");
        if (c != '"') fail_at_next("key must be a string");
        std::string key = read_string();
        // Taken before the colon is read, so that a duplicate error points at the name's closing
        // quote. Names inside the member's value overwrite it, so duplicate() has to run before
        // that value is read.
        key_end_ = pos_;
        const int colon = peek();
        if (colon == kEnd) fail("EOF while parsing an object");
        if (colon != ':') fail_at_next("expected `:`");
        ++pos_;
        return key;
    }

    // ---- typed values ----

    // The text of an unexpected value for "invalid type" messages; the value is read.
    std::string unexpected_here() {
        const int c = peek();
        switch (c) {
            case 'n':
                expect_literal("null");
                return "null";
            case 't':
                expect_literal("true");
                return "boolean `true`";
            case 'f':
                expect_literal("false");
                return "boolean `false`";
            case '"':
                // Dumping as JSON quotes and escapes the string, so a newline in it cannot break
                // the message apart.
                return fmt::format("string {}",
                                   json(read_string()).dump(-1, ' ', false, json::error_handler_t::replace));
            case '[':
                skip_value();
                return "sequence";
            case '{':
                skip_value();
                return "map";
            default:
                skip_value();
                return "value";
        }
    }

    [[noreturn]] void invalid_type(std::string_view unexpected, std::string_view expected) {
        fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
    }

    std::int64_t read_i64() {
        const int c = peek();
        if (c == kEnd) fail("EOF while parsing a value");
        if (c == '-' || (c >= '0' && c <= '9')) {
            const Number n = read_number();
            switch (n.kind) {
                case Number::Kind::signed_int:
                    return n.i;
                case Number::Kind::unsigned_int:
                    // Values from 9223372036854775808 up to the unsigned maximum parse as integers
                    // but do not fit the result, so they fail as an invalid value. Larger ones
                    // arrive as floating and fail as an invalid type, as does 1.0.
                    if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
                        fail(fmt::format("invalid value: integer `{}`, expected i64", n.u));
                    }
                    return static_cast<std::int64_t>(n.u);
                case Number::Kind::floating:
                    invalid_type(fmt::format("floating point `{}`", float_text(n.f)), "i64");
            }
        }
        // A byte that starts no JSON value is a syntax error, not a type error, and nothing is
        // consumed for it.
        if (c != 'n' && c != 't' && c != 'f' && c != '"' && c != '[' && c != '{')
            fail_at_next("expected value");
        invalid_type(unexpected_here(), "i64");
    }

    std::string read_text() {
        const int c = peek();
        if (c == kEnd) fail("EOF while parsing a value");
        if (c == '"') return read_string();
        if (c == '-' || (c >= '0' && c <= '9')) {
            const Number n = read_number();
            switch (n.kind) {
                case Number::Kind::unsigned_int:
                    invalid_type(fmt::format("integer `{}`", n.u), "a string");
                case Number::Kind::signed_int:
                    invalid_type(fmt::format("integer `{}`", n.i), "a string");
                case Number::Kind::floating:
                    invalid_type(fmt::format("floating point `{}`", float_text(n.f)), "a string");
            }
        }
        if (c != 'n' && c != 't' && c != 'f' && c != '[' && c != '{') fail_at_next("expected value");
        invalid_type(unexpected_here(), "a string");
    }

    // null gives none.
    bool next_is_null() {
        // An n commits to null, because no other JSON value starts with it; "nil" therefore fails
        // here. For any other byte just the blanks are consumed, and the caller can still read the
        // value.
        if (peek() != 'n') return false;
        expect_literal("null");
        return true;
    }

    std::optional<std::string> read_optional_text() {
        if (next_is_null()) return std::nullopt;
        return read_text();
    }

    // The struct's opening: '{' or '['; anything else is an invalid type.
    char open_struct(std::string_view name) {
        const int c = peek();
        if (c == kEnd) fail("EOF while parsing a value");
        if (c == '{' || c == '[') {
            enter();
            ++pos_;
            return static_cast<char>(c);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const Number n = read_number();
            const std::string what = n.kind == Number::Kind::unsigned_int ? fmt::format("integer `{}`", n.u)
                                     : n.kind == Number::Kind::signed_int
                                         ? fmt::format("integer `{}`", n.i)
                                         : fmt::format("floating point `{}`", float_text(n.f));
            invalid_type(what, fmt::format("struct {}", name));
        }
        if (c != 'n' && c != 't' && c != 'f' && c != '"') fail_at_next("expected value");
        invalid_type(unexpected_here(), fmt::format("struct {}", name));
    }

    // Walks the entries of an array or object whose opening bracket was read, through its closing
    // bracket, calling `entry(index)` to read each entry.
    template <class F>
    void each_entry(bool object, F&& entry) {
        const char close = object ? '}' : ']';
        for (std::size_t i = 0;; ++i) {
            const int d = peek();
            if (d == kEnd) fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
            // Tested before the comma, so an empty container ends here without a call to entry,
            // and the last entry needs nothing after it.
            if (d == close) {
                ++pos_;
                leave();
                return;
            }
            if (i > 0) {
                if (d != ',') fail_at_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
                ++pos_;
                // A comma promises another entry, so [1,] fails at the bracket. If the text ends
                // after the comma, the entry reader reports that.
                if (peek() == close) fail_at_next("trailing comma");
            }
            entry(i);
        }
    }

    // Walks the members of an object whose '{' was read, calling `member(key)` for each; the
    // callback reads the value, or returns false to have it skipped.
    template <class F>
    void each_member(F&& member) {
        each_entry(true, [&](std::size_t) {
            const std::string key = read_key();
            // A callback that returns false must leave the value unread; had it taken any of it,
            // skip_value would start in the wrong place.
            if (!member(key)) skip_value();
        });
    }

    // The fields of an array form, read by `field(index)`; more elements than `fields` fail, fewer
    // than `required` fail with an invalid length expecting `expected`.
    template <class F>
    void each_field(std::size_t fields, std::size_t required, std::string_view expected, F&& field) {
        std::size_t count = 0;
        each_entry(false, [&](std::size_t i) {
            peek();
            // Fails at the first surplus element, before it is read, so its content does not
            // matter.
            if (i >= fields) fail_at_next("trailing characters");
            field(i);
            count = i + 1;
        });
        // Checked after the closing bracket is consumed. For BaseInfo, [5] is enough, while []
        // gives "invalid length 0, expected struct BaseInfo with 2 elements".
        if (count < required) fail(fmt::format("invalid length {}, expected {}", count, expected));
    }

    [[noreturn]] void duplicate(std::string_view field) {
        fail_at(key_end_, fmt::format("duplicate field `{}`", field));
    }
    [[noreturn]] void missing(std::string_view field) { fail(fmt::format("missing field `{}`", field)); }

    ChangeSetRef read_change_set_ref() {
        ChangeSetRef ref;
        if (open_struct("ChangeSetRef") == '[') {
            each_field(3, 2, "struct ChangeSetRef with 3 elements", [&](std::size_t i) {
                if (i == 0) ref.id = read_text();
                if (i == 1) ref.number = read_i64();
                if (i == 2) ref.state = read_optional_text();
            });
            return ref;
        }
        // Separate flags are needed because the values cannot tell: a null state leaves the
        // optional empty, yet a second state after it is still a duplicate.
        bool has_id = false, has_number = false, has_state = false;
        each_member([&](const std::string& key) {
            if (key == "id") {
                if (has_id) duplicate("id");
                ref.id = read_text();
                has_id = true;
            } else if (key == "number") {
                if (has_number) duplicate("number");
                ref.number = read_i64();
                has_number = true;
            } else if (key == "state") {
                if (has_state) duplicate("state");
                ref.state = read_optional_text();
                has_state = true;
            } else {
                return false;
            }
            return true;
        });
        // Members may come in any order, so absence is known only once the closing brace is read.
        // A missing state is accepted and leaves the optional as it was.
        if (!has_id) missing("id");
        if (!has_number) missing("number");
        return ref;
    }

    std::optional<ChangeSetRef> read_optional_change_set() {
        if (next_is_null()) return std::nullopt;
        return read_change_set_ref();
    }

    BaseInfo read_base_info() {
        BaseInfo info;
        if (open_struct("BaseInfo") == '[') {
            each_field(2, 1, "struct BaseInfo with 2 elements", [&](std::size_t i) {
                if (i == 0) info.revision = read_i64();
                if (i == 1) info.change_set = read_optional_change_set();
            });
            return info;
        }
        bool has_revision = false, has_change_set = false;
        each_member([&](const std::string& key) {
            if (key == "revision") {
                if (has_revision) duplicate("revision");
                info.revision = read_i64();
                has_revision = true;
            } else if (key == "change_set") {
                if (has_change_set) duplicate("change_set");
                // A null change_set and an absent one are both accepted; revision alone is
                // required.
                info.change_set = read_optional_change_set();
                has_change_set = true;
            } else {
                return false;
            }
            return true;
        });
        if (!has_revision) missing("revision");
        return info;
    }
};

std::string json_string_text(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

BaseInfo base_info_from_slice(std::string_view bytes) {
    return BaseInfoReader(bytes).read_document();
}

// Lays the text out directly, with revision first and two-space indents; a json object would sort
// its keys and put change_set first. Doubled braces are fmt's way to write a single one. An absent
// change set or state is left out, not written as null, and no newline follows the last brace.
std::string base_info_json_text(const BaseInfo& info) {
    std::string out = fmt::format("{{\n  \"revision\": {}", info.revision);
    if (info.change_set) {
        const ChangeSetRef& cs = *info.change_set;
        out += fmt::format(",\n  \"change_set\": {{\n    \"id\": {},\n    \"number\": {}",
                           json_string_text(cs.id), cs.number);
        if (cs.state) out += fmt::format(",\n    \"state\": {}", json_string_text(*cs.state));
        out += "\n  }";
    }
    out += "\n}";
    return out;
}

json change_set_ref_to_value(const ChangeSetRef& ref) {
    // The nested braces become an object, not an array, because each inner list is a pair that
    // starts with a string.
    json value = {{"id", ref.id}, {"number", core::json_int(ref.number)}};
    if (ref.state) value["state"] = *ref.state;
    return value;
}

}  // namespace cv::commands
