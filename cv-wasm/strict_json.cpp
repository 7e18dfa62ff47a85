// The strict JSON reader: a parser that writes a flat tape of slots over the text (positions
// worked out from offsets only when a message needs them), and the typed accessors the reply
// records are read with, which count what they build.
#include "cv-wasm/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::wasm::strict_json {

namespace {

std::string at_text(uint32_t line, uint32_t column) {
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string too_large() {
    return "reply too large to read: more than " + std::to_string(max_held) + " bytes";
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether the JSON number `literal`, which a double cannot hold, is too small for one rather than too
// large: whether its first digit that is not zero stands below the units, the exponent applied.
bool underflows(std::string_view literal) {
    size_t i = literal.front() == '-' ? 1 : 0;
    const size_t point = literal.find_first_of(".eE", i);
    // The index just past the units digit: the point, the exponent letter or the end of the
    // literal.
    const size_t units = point == std::string_view::npos ? literal.size() : point;
    for (; i < literal.size() && (is_digit(literal[i]) || literal[i] == '.'); ++i) {
        if (literal[i] == '.') continue;
        if (literal[i] != '0') break;
    }
    if (i >= literal.size() || !is_digit(literal[i])) return true;  // all zeros: zero is in range
    // The power of ten of that digit.
    int64_t place = i < units ? static_cast<int64_t>(units - i - 1) : -static_cast<int64_t>(i - units);
    const size_t exp = literal.find_first_of("eE");
    if (exp != std::string_view::npos) {
        size_t j = exp + 1;
        const bool negative = literal[j] == '-';
        if (literal[j] == '-' || literal[j] == '+') ++j;
        // The loop stops once `e` reaches 10^12, so `e` stays below 10^13 and cannot overflow.
        int64_t e = 0;
        // Past a billion the exponent decides alone, whatever the digits.
        for (; j < literal.size() && e < 1'000'000'000'000; ++j) e = e * 10 + (literal[j] - '0');
        place += negative ? -e : e;
    }
    // For "1e-400" the digit stands at place 0 and the exponent moves it to -400, so the number is
    // too small. For "0.001e5" the place is -3 + 5 = 2, so it is not.
    return place < 0;
}

// What a slot costs, with the deque's own blocks and map.
constexpr uint64_t kSlotCost = 9;
// What the JSON value model spends beyond the 16 bytes of a value: a string's own record (and its
// heap buffer), an array's vector and the room it grows into, an object's map and the node and key
// of each member.
constexpr uint64_t kJsonValue = 16;
constexpr uint64_t kJsonString = 48;
constexpr uint64_t kJsonArray = 40;
constexpr uint64_t kJsonArraySlack = 16;
constexpr uint64_t kJsonObject = 64;
constexpr uint64_t kJsonMember = 80;

}  // namespace

// Reads the text once and appends slots {a, b} in text order. A scalar takes one slot: its offset,
// and its type with flags. A string takes a second one for the start and length of its text. An
// array or object takes a second one for the index past its last slot and its count, and its
// contents follow. So `[1,"a"]` gives {0, Array}, {5, 2}, {1, UInt}, {3, String}, {4, 1}. Node and
// Member walk this layout and must change together with it.
class Parser {
  public:
    explicit Parser(std::string_view s) : doc_(s), s_(s) {}

    Document document() {
        // Offsets are stored in 32 bits, so a text whose offsets might not fit is refused before
        // anything is read.
        if (s_.size() >= UINT32_MAX) {
            pos_ = 0;
            error(too_large());
        }
        ws();
        if (pos_ >= s_.size()) error("EOF while parsing a value");
        value();
        ws();
        if (pos_ != s_.size()) {
            // Steps past the offending byte so that the reported column counts it: for "1 x" the
            // position becomes 3, and the x is in column 3. The other errors about a wrong
            // character step forward for the same reason.
            advance();
            error("trailing characters");
        }
        // Moves the document out, so a Parser serves for one call.
        return std::move(doc_);
    }

  private:
    using Type = Node::Type;

    [[noreturn]] void error(const std::string& msg) const {
        const auto [line, column] = doc_.position(static_cast<uint32_t>(pos_));
        throw JsonError(msg + at_text(line, column));
    }
    void advance() { ++pos_; }
    void ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    // Returns NUL at the end of the text, so callers need no bounds check of their own. A real NUL
    // byte looks the same, but it matches none of the characters the callers test for.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    // Stops after the last letter of the word: in "nullx" the x is left for the caller, which
    // refuses it as trailing or as a missing separator.
    void expect_word(std::string_view w) {
        for (char c : w) {
            if (pos_ >= s_.size()) error("EOF while parsing a value");
            if (s_[pos_] != c) {
                advance();
                error("expected ident");
            }
            advance();
        }
    }

    // Appends a slot, counting it.
    uint32_t push(uint32_t a, uint32_t b) {
        const auto index = static_cast<uint32_t>(doc_.slots_.size());
        // Charged before the append, so the slot that would pass the limit is not stored.
        doc_.held_ += kSlotCost;
        if (doc_.held_ > max_held) error(too_large());
        doc_.slots_.push_back({a, b});
        return index;
    }

    // Reads one value, its arrays and objects through a list of open containers rather than by
    // recursion: a reply may nest skipped values thousands of levels deep.
    void value() {
        struct Open {
            uint32_t slot;  // the container's first slot
            uint32_t count;
            bool array;
        };
        std::vector<Open> open;  // the arrays and objects being read, outermost first
        for (;;) {
            // The depth of the value about to be read, counting itself: scalars inside the
            // innermost container are counted too.
            if (1 + open.size() > max_parse_depth) error("recursion limit exceeded");
            if (pos_ >= s_.size()) error("EOF while parsing a value");
            const auto start = static_cast<uint32_t>(pos_);
            // Becomes false when a container with contents has been opened; the next round then
            // reads its first element or member value.
            bool finished = true;
            switch (s_[pos_]) {
                case 'n':
                    expect_word("null");
                    push(start, static_cast<uint32_t>(Type::Null));
                    break;
                case 't':
                    expect_word("true");
                    // The flag shares the word with the type, which is why Node::type() masks it.
                    push(start, static_cast<uint32_t>(Type::Bool) | Document::true_bit);
                    break;
                case 'f':
                    expect_word("false");
                    push(start, static_cast<uint32_t>(Type::Bool));
                    break;
                case '"':
                    string();
                    break;
                case '[':
                case '{': {
                    const bool array = s_[pos_] == '[';
                    const uint32_t slot =
                        push(start, static_cast<uint32_t>(array ? Type::Array : Type::Object));
                    // Holds the place of the end index and the count, which close() fills in once
                    // they are known.
                    push(0, 0);
                    advance();
                    ws();
                    if (peek() == (array ? ']' : '}')) {
                        advance();
                        // An empty container ends right after its own two slots. It is not put on
                        // the list and counts as a finished value at once.
                        close(slot, 0);
                        break;
                    }
                    open.push_back({slot, 0, array});
                    // Reads the first key, so that the next round starts at a value in objects
                    // just as it does in arrays.
                    if (!array) member_key();
                    finished = false;
                    break;
                }
                default:
                    if (s_[pos_] == '-' || is_digit(s_[pos_])) {
                        number();
                    } else {
                        advance();
                        error("expected value");
                    }
            }
            if (!finished) continue;
            // The value belongs to its container; a container closed by it is finished in turn.
            for (;;) {
                // With no container open, the finished value is the outermost one.
                if (open.empty()) return;
                Open& parent = open.back();
                // Counts elements or members; a key is not counted apart from its value.
                ++parent.count;
                ws();
                if (pos_ >= s_.size())
                    error(parent.array ? "EOF while parsing a list" : "EOF while parsing an object");
                const char c = s_[pos_];
                advance();
                if (c == (parent.array ? ']' : '}')) {
                    close(parent.slot, parent.count);
                    open.pop_back();
                    // Goes round again so that the closed container is counted in its own parent.
                    // In `[[1],2]` the first "]" closes the inner array, and the next round adds
                    // it to the outer one. `parent` refers to the removed entry by now and must
                    // not be used.
                    continue;
                }
                if (c != ',') error(parent.array ? "expected `,` or `]`" : "expected `,` or `}`");
                // A comma must be followed by a further item. After `[1,` a "]" fails as "expected
                // value" in the next round, and after `{"a":1,` a "}" fails in member_key().
                if (parent.array)
                    ws();
                else
                    member_key();
                break;
            }
        }
    }

    void close(uint32_t slot, uint32_t count) {
        // The current size of the tape is the index just past the container's contents, which lets
        // Node::next() skip it in one step.
        doc_.slots_[slot + 1] = {static_cast<uint32_t>(doc_.slots_.size()), count};
    }

    // An object member up to its value: the key, the ":" and the blanks after it.
    void member_key() {
        ws();
        if (pos_ >= s_.size()) error("EOF while parsing an object");
        if (s_[pos_] != '"') {
            advance();
            error("key must be a string");
        }
        // The key is an ordinary string entry of two slots, directly followed by the slots of its
        // value; Member::value() relies on that order.
        string();
        ws();
        if (pos_ >= s_.size()) error("EOF while parsing an object");
        if (s_[pos_] != ':') {
            advance();
            error("expected `:`");
        }
        advance();
        ws();
    }

    void number() {
        const size_t start = pos_;
        bool integer = true;
        if (peek() == '-') advance();
        // A leading zero must stand alone: "01" ends after the 0, and the caller then refuses the
        // 1.
        if (peek() == '0') {
            advance();
        } else if (peek() >= '1' && peek() <= '9') {
            while (is_digit(peek())) advance();
        } else {
            error("invalid number");
        }
        if (peek() == '.') {
            integer = false;
            advance();
            if (!is_digit(peek())) error("invalid number");
            while (is_digit(peek())) advance();
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            advance();
            if (peek() == '+' || peek() == '-') advance();
            if (!is_digit(peek())) error("invalid number");
            while (is_digit(peek())) advance();
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + pos_;
        Type type = Type::Float;
        // A number without a sign is UInt if it fits 64 bits, a negative one Int if it fits a
        // signed 64-bit integer. An integer outside these ranges, such as 18446744073709551616,
        // stays a Float. "-0" is an Int.
        if (integer) {
            uint64_t u = 0;
            int64_t i = 0;
            if (*b != '-' && std::from_chars(b, e, u).ec == std::errc()) type = Type::UInt;
            if (*b == '-' && std::from_chars(b, e, i).ec == std::errc()) type = Type::Int;
        }
        // Any other number is a double: one beyond a double's range is refused however it is written
        // (digits alone or an exponent), one too small for the least double reads as zero.
        if (type == Type::Float) {
            // from_chars reports the same error for too large and too small, so underflows() has
            // to tell them apart: 1e400 is refused, while 1e-400 passes.
            double d = 0;
            if (std::from_chars(b, e, d).ec == std::errc::result_out_of_range &&
                !underflows(std::string_view(b, static_cast<size_t>(e - b))))
                error("number out of range");
        }
        // Neither the value nor the length is stored; Node reads the literal from the text again
        // when asked.
        push(static_cast<uint32_t>(start), static_cast<uint32_t>(type));
    }

    uint32_t hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= s_.size()) error("EOF while parsing a string");
            const char c = s_[pos_];
            advance();
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                error("invalid escape");
        }
        return v;
    }

    // A string: its text is a piece of the document's text, or (with escapes) decoded apart.
    void string() {
        const auto start = static_cast<uint32_t>(pos_);
        advance();  // the opening quote
        const size_t first = pos_;
        std::string& out = doc_.decoded_;
        // Decoded strings share one buffer, so this one begins where the earlier ones end.
        const size_t decoded_from = out.size();
        bool escapes = false;
        for (;;) {
            if (pos_ >= s_.size()) error("EOF while parsing a string");
            const char c = s_[pos_];
            if (c == '"') break;
            // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text,
            // would be negative and pass for control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                advance();
                error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                if (escapes) out += c;
                advance();
                continue;
            }
            if (!escapes) {
                escapes = true;
                // The first escape switches to decoding, so the plain text before it is copied
                // over now. A string without escapes is not copied at all.
                out.append(s_.substr(first, pos_ - first));
            }
            advance();
            if (pos_ >= s_.size()) error("EOF while parsing a string");
            const char e = s_[pos_];
            advance();
            if (const auto plain = cv::one_char_escape(e, "\"\\/bfnrt")) {
                out += *plain;
                continue;
            }
            if (e != 'u') error("invalid escape");
            uint32_t cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                    error("unexpected end of hex escape");
                advance();
                advance();
                const uint32_t lo = hex4();
                if (lo < 0xDC00 || lo > 0xDFFF) error("lone leading surrogate in hex escape");
                // Joins the two halves: for D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                error("lone trailing surrogate in hex escape");
            }
            cv::append_utf8(out, static_cast<char32_t>(cp));
        }
        const size_t end = pos_;
        advance();  // the closing quote
        if (!escapes) {
            // The bytes are checked as a whole once the end is known, so the error points at the
            // closing quote and not at the bad byte.
            if (!cv::is_valid_utf8(s_.substr(first, end - first))) error("invalid unicode code point");
            push(start, static_cast<uint32_t>(Type::String));
            push(static_cast<uint32_t>(first), static_cast<uint32_t>(end - first));
            return;
        }
        const size_t length = out.size() - decoded_from;
        if (!cv::is_valid_utf8(std::string_view(out).substr(decoded_from)))
            error("invalid unicode code point");
        // Not compared with the limit here; the push() that follows does it.
        doc_.held_ += length;
        push(start, static_cast<uint32_t>(Type::String) | Document::escaped);
        // The offset is into the decoded buffer, as the `escaped` flag tells Node::text(). It fits
        // 32 bits because decoding does not make a string longer.
        push(static_cast<uint32_t>(decoded_from), static_cast<uint32_t>(length));
    }

    Document doc_;
    std::string_view s_;
    size_t pos_ = 0;
};

// ---- the document and its nodes ----

Document::~Document() = default;

void Document::charge(const Node& at, uint64_t bytes) const {
    // Goes on from what the parser counted, so the tape and the values built from it share one
    // limit. Callers charge before they build, which keeps a small text from growing into a large
    // structure.
    held_ += bytes;
    if (held_ > max_held) fail(at, too_large());
}

std::pair<uint32_t, uint32_t> Document::position(uint32_t offset) const noexcept {
    const std::string_view before = text_.substr(0, offset);
    const auto line = static_cast<uint32_t>(1 + std::count(before.begin(), before.end(), '\n'));
    const size_t newline = before.rfind('\n');
    const auto column =
        static_cast<uint32_t>(newline == std::string_view::npos ? offset : offset - newline - 1);
    return {line, column};
}

uint32_t Document::end_of(uint32_t offset) const noexcept {
    // The text was parsed already: only strings, brackets and the characters of scalars need telling
    // apart.
    size_t p = offset;
    uint32_t depth = 0;
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // Brackets inside strings are passed over here and do not change the depth.
    const auto skip_string = [&] {
        ++p;
        while (text_[p] != '"') p += text_[p] == '\\' ? 2 : 1;
        ++p;
    };
    do {
        const char c = text_[p];
        if (c == '"') {
            skip_string();
        } else if (c == '[' || c == '{') {
            ++depth;
            ++p;
        } else if (c == ']' || c == '}') {
            --depth;
            ++p;
        } else if (depth > 0) {
            ++p;
        } else {
            // A scalar outside brackets runs as long as its bytes can belong to a number, true,
            // false or null. strchr also finds the terminating NUL of the set, hence the separate
            // test.
            while (p < text_.size() && std::strchr("-+.eE0123456789truefalsn", text_[p]) && text_[p] != '\0')
                ++p;
        }
    } while (depth > 0);
    return static_cast<uint32_t>(p);
}

Node::Type Node::type() const noexcept {
    return static_cast<Type>(doc_->slot(slot_).b & Document::type_mask);
}

bool Node::boolean() const noexcept {
    return (doc_->slot(slot_).b & Document::true_bit) != 0;
}

std::string_view Node::literal() const noexcept {
    // Offsets are into the original text. The number ends at the first byte that cannot belong to
    // one, which in a parsed text is a blank, a comma, a closing bracket or the end.
    const std::string_view rest = doc_->text_.substr(doc_->slot(slot_).a);
    size_t n = 0;
    while (n < rest.size() && std::strchr("-+.eE0123456789", rest[n]) && rest[n] != '\0') ++n;
    return rest.substr(0, n);
}

uint64_t Node::uint() const noexcept {
    const std::string_view t = literal();
    uint64_t v = 0;
    // The parser gave the type UInt only to literals that fit, so the result needs no check on
    // such a node. On a negative literal the conversion fails and leaves 0.
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

int64_t Node::sint() const noexcept {
    const std::string_view t = literal();
    int64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

double Node::number() const noexcept {
    const std::string_view t = literal();
    double v = 0;
    // The parser let through only numbers within a double's range: one out of range here is too
    // small for the least double, and reads as zero of its sign.
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc::result_out_of_range)
        v = t.front() == '-' ? -0.0 : 0.0;
    return v;
}

// Meant for String nodes, whose second slot holds start and length. The view points into the text
// or the document's decoded buffer and must not outlive them.
std::string_view Node::text() const noexcept {
    const Document::Slot& s = doc_->slot(slot_ + 1);
    const std::string_view from =
        (doc_->slot(slot_).b & Document::escaped) ? std::string_view(doc_->decoded_) : doc_->text_;
    return from.substr(s.a, s.b);
}

// The index of the slot after this whole value, found without visiting its contents. In `[1,"a"]`
// the walk goes from 2 to 3 to 5, where the array ends.
uint32_t Node::next() const noexcept {
    switch (type()) {
        case Type::String:
            return slot_ + 2;
        case Type::Array:
        case Type::Object:
            return doc_->slot(slot_ + 1).a;
        default:
            return slot_ + 1;
    }
}

Node::Items Node::items() const noexcept {
    // Contents start after the container's two slots and run to the end index that close() stored.
    return Items(doc_, slot_ + 2, doc_->slot(slot_ + 1).a);
}

Node::Members Node::members() const noexcept {
    return Members(doc_, slot_ + 2, doc_->slot(slot_ + 1).a);
}

uint32_t Node::size() const noexcept {
    return doc_->slot(slot_ + 1).b;
}

uint32_t Node::line() const noexcept {
    return doc_->position(doc_->slot(slot_).a).first;
}

uint32_t Node::column() const noexcept {
    // position() counts the bytes before the offset, so one is added to name the first character
    // itself.
    return doc_->position(doc_->slot(slot_).a).second + 1;
}

uint32_t Node::end_line() const noexcept {
    return doc_->position(doc_->end_of(doc_->slot(slot_).a)).first;
}

uint32_t Node::end_column() const noexcept {
    // The end offset is already past the last character, so nothing is added: the string in
    // `[1,"a"]` starts in column 4 and ends in column 6.
    return doc_->position(doc_->end_of(doc_->slot(slot_).a)).second;
}

Node Member::value() const noexcept {
    return Node(doc_, key_node().next());
}

// ---- reading ----

namespace {

std::string describe(const Node& n) {
    switch (n.type()) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Bool:
            return std::string("boolean `") + (n.boolean() ? "true" : "false") + "`";
        case Node::Type::UInt:
        case Node::Type::Int:
            return "integer `" + std::string(n.literal()) + "`";
        case Node::Type::Float:
            return "floating point `" + std::string(n.literal()) + "`";
        case Node::Type::String:
            return "string " + cv::quoted(n.text());
        case Node::Type::Array:
            return "sequence";
        case Node::Type::Object:
            return "map";
    }
    return "?";
}

// Reports the end of the value, while check_depth() reports its start.
[[noreturn]] void type_error(const Node& n, const char* expected) {
    fail_end(n, "invalid type: " + describe(n) + ", expected " + expected);
}

void check_depth(const Node& n, uint32_t depth) {
    // This limit applies to containers that are read into records or values; those that are
    // skipped meet only the parser's own limit.
    if (depth > max_read_depth) fail(n, "recursion limit exceeded");
}

}  // namespace

// The document refers to `text` for literals, positions and strings without escapes, so the text
// must outlive it and its nodes.
Document parse(std::string_view text) {
    return Parser(text).document();
}

void fail(const Node& at, const std::string& message) {
    throw JsonError(message + at_text(at.line(), at.column()));
}

void fail_end(const Node& at, const std::string& message) {
    throw JsonError(message + at_text(at.end_line(), at.end_column()));
}

// Takes a record in either of two forms, an object with named fields or an array with the fields
// in order. Entries of `values_` start out as the record's own node merely to fill the place;
// `present_` tells which ones were really given.
Record::Record(const Node& node, uint32_t depth, std::string name, std::initializer_list<const char*> fields,
               size_t min_positions, size_t size)
    : node_(node),
      depth_(depth),
      fields_(fields),
      values_(fields.size(), node),
      present_(fields.size(), false) {
    if (node.type() == Node::Type::Object) {
        check_depth(node, depth);
        for (const Member m : node.members()) {
            for (size_t i = 0; i < fields_.size(); ++i) {
                // A key that matches no field is passed over without an error, whatever its value
                // holds. A known field given twice is refused.
                if (m.key() != fields_[i]) continue;
                if (present_[i]) {
                    throw JsonError("duplicate field `" + std::string(m.key()) + "`" +
                                    at_text(m.line(), m.column() + 1));
                }
                values_[i] = m.value();
                present_[i] = true;
            }
        }
    } else if (node.type() == Node::Type::Array) {
        check_depth(node, depth);
        const size_t n = node.size();
        const std::string expected = name + " with " + std::to_string(fields_.size()) + " elements";
        // Trailing fields may be left out of the array form down to `min_positions`. With three
        // fields and a minimum of two, an array of two passes and the third field stays absent, so
        // required(2) would throw.
        if (n < min_positions || n > fields_.size())
            fail_end(node, "invalid length " + std::to_string(n) + ", expected " + expected);
        size_t i = 0;
        for (const Node item : node.items()) {
            values_[i] = item;
            present_[i++] = true;
        }
    } else {
        type_error(node, name.c_str());
    }
    // Adds the caller's figure for the size of the record to the document's count.
    node.document().charge(node, size);
}

const Node& Record::required(size_t i) const {
    // A missing field has no position of its own, so the end of the record is reported.
    if (!present_[i]) fail_end(node_, std::string("missing field `") + fields_[i] + "`");
    return values_[i];
}

std::string as_string(const Node& n) {
    if (n.type() != Node::Type::String) type_error(n, "a string");
    const std::string_view t = n.text();
    // Charged before the copy is made.
    n.document().charge(n, heap_text(t.size()));
    return std::string(t);
}

bool as_bool(const Node& n) {
    if (n.type() != Node::Type::Bool) type_error(n, "a boolean");
    return n.boolean();
}

uint32_t as_u32(const Node& n) {
    // An integer that is negative or above 4294967295 is an invalid value, while other types, such
    // as the Float 1.0, are an invalid type.
    if (n.type() == Node::Type::UInt && n.uint() <= UINT32_MAX) return static_cast<uint32_t>(n.uint());
    if (n.type() == Node::Type::UInt || n.type() == Node::Type::Int)
        fail_end(n, "invalid value: integer `" + std::string(n.literal()) + "`, expected u32");
    type_error(n, "u32");
}

uint64_t as_u64(const Node& n) {
    if (n.type() == Node::Type::UInt) return n.uint();
    // Int is given to literals with a minus sign, so "-0" is refused here too.
    if (n.type() == Node::Type::Int)
        fail_end(n, "invalid value: integer `" + std::string(n.literal()) + "`, expected u64");
    type_error(n, "u64");
}

Node::Items as_array(const Node& n, uint32_t depth) {
    if (n.type() != Node::Type::Array) type_error(n, "a sequence");
    // Checks the depth and returns the range without charging anything; the elements are counted
    // as they are read.
    check_depth(n, depth);
    return n.items();
}

// Calls itself for nested values with the depth raised by one. check_depth() runs before a
// container's contents are read, which bounds the recursion.
nlohmann::json as_value(const Node& n, uint32_t depth) {
    const Document& doc = n.document();
    switch (n.type()) {
        case Node::Type::Null:
            doc.charge(n, kJsonValue);
            return nullptr;
        case Node::Type::Bool:
            doc.charge(n, kJsonValue);
            return n.boolean();
        case Node::Type::UInt:
            doc.charge(n, kJsonValue);
            return n.uint();
        case Node::Type::Int:
            doc.charge(n, kJsonValue);
            return n.sint();
        case Node::Type::Float:
            doc.charge(n, kJsonValue);
            return n.number();
        case Node::Type::String: {
            const std::string_view t = n.text();
            doc.charge(n, kJsonValue + kJsonString + heap_text(t.size()));
            return std::string(t);
        }
        case Node::Type::Array: {
            check_depth(n, depth);
            // An array of 3 is charged 16 + 40 + 3 * 16 = 104 bytes, before it is reserved; its
            // elements then add their own cost.
            doc.charge(n, kJsonValue + kJsonArray + uint64_t{kJsonArraySlack} * n.size());
            nlohmann::json a = nlohmann::json::array();
            a.get_ref<nlohmann::json::array_t&>().reserve(n.size());
            for (const Node item : n.items()) a.push_back(as_value(item, depth + 1));
            return a;
        }
        case Node::Type::Object: {
            check_depth(n, depth);
            doc.charge(n, kJsonValue + kJsonObject);
            nlohmann::json o = nlohmann::json::object();
            for (const Member m : n.members()) {
                // Charged member by member as the object is built, so an object that is too large
                // stops part of the way.
                doc.charge(n, kJsonMember + heap_text(m.key().size()));
                // When a key occurs twice the later value replaces the earlier one, though both
                // have been charged.
                o[std::string(m.key())] = as_value(m.value(), depth + 1);
            }
            return o;
        }
    }
    return nullptr;
}

std::string quote(std::string_view s) {
    // Text that is not valid UTF-8 is refused before it is written as a literal, with a plain
    // cv::Error because there is no position to report.
    if (!cv::is_valid_utf8(s)) throw cv::Error("text is not valid UTF-8");
    return cv::core::json_string_literal(s);
}

}  // namespace cv::wasm::strict_json
