// Records over simdjson's DOM. Kept out of the unity batches: simdjson's header is large.
#include "cv-commands/api/record.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "cv-commands/api/record_simdjson.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

// Elements travel in and out of a Record's raw bytes by memcpy, which is only valid for trivially
// copyable types. The build stops here if a simdjson type outgrows 16 bytes or 8-byte alignment.
static_assert(std::is_trivially_copyable_v<dom::element> && sizeof(dom::element) <= 16 &&
              alignof(dom::element) <= 8);
static_assert(std::is_trivially_copyable_v<dom::array::iterator> && sizeof(dom::array::iterator) <= 16 &&
              alignof(dom::array::iterator) <= 8);

// Stricter than the depth rule of decoded replies, so a body simdjson accepts is one the rule
// accepts too; a deeper body is decoded the usual way.
constexpr std::size_t kSimdjsonDepth = kMaxJsonDepth - 2;
// Deep enough for any text the JSON library writes of a value it decoded.
constexpr std::size_t kWrittenDepth = kMaxJsonDepth + 2;

// Whether the text holds the number "-0": the JSON library reads it as the integer 0, simdjson as
// the float -0.0, which prints differently. A "-0" counts where a value may start (after ":", "[",
// "," or a blank), so names like "eu-0" cost nothing; text such as ", -0" inside a string only
// sends its body to the library.
bool holds_negative_zero(std::string_view text) noexcept {
    // In "[-0]" the match follows "[" and is followed by "]", so it counts; in "[-0.5]" the "."
    // rules it out, and in "1e-0" the "e" before it does.
    for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
        if (at > 0) {
            const char before = text[at - 1];
            if (before != ':' && before != '[' && before != ',' && before != ' ' && before != '\t' &&
                before != '\n' && before != '\r')
                continue;
        }
        const std::size_t next = at + 2;
        // Nothing follows, so the number is complete, as in a body that is just "-0".
        if (next == text.size()) return true;
        const char c = text[next];
        if (c != '.' && c != 'e' && c != 'E' && (c < '0' || c > '9')) return true;
    }
    return false;
}

// Whether the text holds an escaped UTF-16 surrogate ("\ud800" to "\udfff"): the JSON library
// refuses a lone one where simdjson may not.
bool holds_escaped_surrogate(std::string_view text) noexcept {
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
        // Fewer than two characters follow the escape, so it is malformed; refusing it is left to
        // the parser.
        if (at + 3 >= text.size()) return false;
        const char d = text[at + 2];
        const char x = text[at + 3];
        if ((d == 'd' || d == 'D') &&
            ((x >= '8' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F')))
            return true;
    }
    return false;
}

// Parses `body` with at most `depth` levels, after giving it simdjson's padding in place.
std::optional<dom::element> parse_padded(dom::parser& parser, std::string& body, std::size_t depth) {
    choose_json_implementation();
    // Must come before data() is taken, since growing the string may move its bytes. The padding
    // is capacity only; size and text stay the same, which lets the parse below run with copying
    // switched off.
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    // A different depth also forces a new allocation, because the same parser may serve both depth
    // limits in turn. Small bodies still get room for 4096 bytes, so a 100-byte reply followed by
    // a 3000-byte one allocates once.
    if (parser.capacity() < body.size() || parser.max_depth() != depth) {
        if (parser.allocate(std::max<std::size_t>(body.size(), 4096), depth) != simdjson::SUCCESS)
            return std::nullopt;
    }
    dom::element root;
    // Each parse overwrites the parser's document, so elements from its previous parse must no
    // longer be used.
    if (parser.parse(body.data(), body.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
    return root;
}

// The bytes must have been written from a real element; callers test the record's valid flag
// first.
dom::element raw_element(const unsigned char* raw) noexcept {
    dom::element e;
    std::memcpy(static_cast<void*>(&e), raw, sizeof e);
    return e;
}

// The kind is tested before the conversion because simdjson throws on a wrong type, and a throw
// out of a noexcept function ends the program.
std::optional<dom::object> object_of(const Record& r, const unsigned char* raw, bool valid) noexcept {
    if (!valid || !r.is_object()) return std::nullopt;
    return dom::object(raw_element(raw));
}

template <class Int>
void append_integer(Int n, std::string& out) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// Recurses once per nesting level, which the parser's depth limit bounds. Objects go through
// members(), so {"b":1,"a":2,"b":3} comes out as {"a":2,"b":3}.
void append_compact(Record value, std::string& out) {
    switch (value.kind()) {
        case Record::Kind::null:
            out += "null";
            return;
        case Record::Kind::boolean:
            out += value.is_true() ? "true" : "false";
            return;
        case Record::Kind::integer:
            // as_u64 takes every integer from zero up, so only negative ones reach the signed
            // branch.
            if (const auto n = value.as_u64()) {
                append_integer(*n, out);
            } else {
                append_integer(value.i64_or_zero(), out);
            }
            return;
        case Record::Kind::floating:
            out += core::json_number_text(json(*value.as_float()));
            return;
        case Record::Kind::string:
            out += core::json_string_literal(*value.string());
            return;
        case Record::Kind::array: {
            out += '[';
            bool first = true;
            for (const Record item : value.elements()) {
                if (!first) out += ',';
                first = false;
                append_compact(item, out);
            }
            out += ']';
            return;
        }
        case Record::Kind::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.members()) {
                if (!first) out += ',';
                first = false;
                out += core::json_string_literal(key);
                out += ':';
                append_compact(member, out);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

// An empty body also goes to the library's path, where the caller's choice decides between a
// failure and a text value.
bool simdjson_reads_as_library(std::string_view body) noexcept {
    return !body.empty() && !holds_negative_zero(body) && !holds_escaped_surrogate(body);
}

namespace {

// `body` parsed as the JSON library reads it: by simdjson when it reads the text the same way, else
// the library's decoding written out again and parsed. Nothing when the body is not one JSON value
// and `text_if_not_json` is false; with it, such a body reads as the string of its text.
std::optional<dom::element> parse_reply(dom::parser& parser, std::string& body, bool text_if_not_json) {
    // A failed attempt leaves the text of body unchanged, so the fallback below can still decode
    // it.
    if (simdjson_reads_as_library(body)) {
        if (const auto root = parse_padded(parser, body, kSimdjsonDepth)) return *root;
    }
    // What simdjson reads otherwise (or refuses: not JSON, too deep, a number beyond 64 bits, a
    // byte order mark...), written out as the library decodes it. Rare, and small in practice.
    const std::optional<json> value =
        text_if_not_json ? std::optional<json>(decode_reply_body(std::move(body))) : try_reply_json(body);
    // Reached only when text_if_not_json is false; the other branch always yields a value.
    if (!value) return std::nullopt;
    // The body now holds the rewritten text: "-0" becomes "0", for example. Callers that keep it,
    // as the listing pages do, can therefore give it straight to simdjson again. The replace
    // handler substitutes invalid UTF-8 where dump would otherwise throw.
    body = value->dump(-1, ' ', false, json::error_handler_t::replace);
    if (const auto root = parse_padded(parser, body, kWrittenDepth)) return *root;
    throw Error("the reply could not be read");
}

}  // namespace

// May rewrite body, and at least grows its capacity. The element belongs to the parser and lasts
// until that parser's next parse.
std::optional<dom::element> parse_json_reply_element(dom::parser& parser, std::string& body) {
    return parse_reply(parser, body, false);
}

// Copies only the small handle, not the value: the record is a view that must not outlive the
// parser's document.
Record record_of(dom::element element) noexcept {
    Record r;
    std::memcpy(r.raw_, static_cast<const void*>(&element), sizeof element);
    r.valid_ = true;
    return r;
}

// An unset record gives a default element that belongs to no document, so print_json_response
// handles null before it asks for one.
dom::element element_of(const Record& record) noexcept {
    return record.valid_ ? raw_element(record.raw_) : dom::element();
}

// --- Record ------------------------------------------------------------------------------------

Record::Kind Record::kind() const noexcept {
    // An unset record and a JSON null look the same from here on.
    if (!valid_) return Kind::null;
    switch (raw_element(raw_).type()) {
        case dom::element_type::OBJECT:
            return Kind::object;
        case dom::element_type::ARRAY:
            return Kind::array;
        case dom::element_type::STRING:
            return Kind::string;
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
            return Kind::integer;
        case dom::element_type::DOUBLE:
            return Kind::floating;
        case dom::element_type::BOOL:
            return Kind::boolean;
        case dom::element_type::NULL_VALUE:
            break;
    }
    return Kind::null;
}

std::optional<Record> Record::find(std::string_view key) const noexcept {
    const auto object = object_of(*this, raw_, valid_);
    if (!object) return std::nullopt;
    // The scan cannot stop at the first match, because the last of repeated keys wins:
    // {"a":1,"a":2} gives 2. An absent key gives nothing, while a member that is null gives a null
    // record.
    std::optional<Record> found;
    for (const dom::key_value_pair field : *object) {
        if (field.key == key) found = record_of(field.value);
    }
    return found;
}

Record Record::operator[](std::string_view key) const noexcept {
    // Absent and null merge here, so a chain of lookups through missing members ends in null
    // instead of failing.
    return find(key).value_or(Record{});
}

std::optional<std::string_view> Record::string() const noexcept {
    if (!valid_) return std::nullopt;
    std::string_view text;
    // Any other kind reports an error code here rather than throwing. The view points into the
    // parser's storage and shares its lifetime.
    if (raw_element(raw_).get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
}

std::string_view Record::string_or(std::string_view fallback) const noexcept {
    return string().value_or(fallback);
}

std::optional<std::int64_t> Record::as_i64() const noexcept {
    if (!valid_) return std::nullopt;
    const dom::element e = raw_element(raw_);
    if (e.type() != dom::element_type::INT64) return std::nullopt;  // UINT64 holds only n > 2^63-1
    return int64_t(e);
}

std::optional<std::uint64_t> Record::as_u64() const noexcept {
    if (!valid_) return std::nullopt;
    const dom::element e = raw_element(raw_);
    if (e.type() == dom::element_type::UINT64) return uint64_t(e);
    // simdjson stores 5 as INT64, so small non-negative numbers must be accepted from that type
    // too; -1 gives nothing.
    if (e.type() == dom::element_type::INT64 && int64_t(e) >= 0)
        return static_cast<std::uint64_t>(int64_t(e));
    return std::nullopt;
}

std::optional<double> Record::as_float() const noexcept {
    if (!valid_) return std::nullopt;
    const dom::element e = raw_element(raw_);
    // Strict about the written form: 1.0 is read, 1 is not. as_number accepts both.
    if (e.type() != dom::element_type::DOUBLE) return std::nullopt;
    return double(e);
}

std::optional<double> Record::as_number() const noexcept {
    if (!valid_) return std::nullopt;
    const dom::element e = raw_element(raw_);
    switch (e.type()) {
        case dom::element_type::INT64:
            // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
            return static_cast<double>(int64_t(e));
        case dom::element_type::UINT64:
            return static_cast<double>(uint64_t(e));
        case dom::element_type::DOUBLE:
            return double(e);
        default:
            return std::nullopt;
    }
}

std::optional<bool> Record::as_bool() const noexcept {
    if (!valid_) return std::nullopt;
    const dom::element e = raw_element(raw_);
    if (e.type() != dom::element_type::BOOL) return std::nullopt;
    return bool(e);
}

std::size_t Record::size() const noexcept {
    switch (kind()) {
        case Kind::array: {
            const dom::array array(raw_element(raw_));
            std::size_t n = array.size();
            if (n < 0xFFFFFF) return n;  // the tape's count saturates there: count the rest
            n = 0;
            for (auto it = array.begin(); it != array.end(); ++it) ++n;
            return n;
        }
        case Kind::object:
            // Counts distinct keys, so {"a":1,"a":2} has size 1. This builds and sorts the whole
            // member list on each call.
            return members().size();
        default:
            return 0;
    }
}

std::vector<std::pair<std::string_view, Record>> Record::members() const {
    std::vector<std::pair<std::string_view, Record>> members;
    const auto object = object_of(*this, raw_, valid_);
    if (!object) return members;
    for (const dom::key_value_pair field : *object) members.emplace_back(field.key, record_of(field.value));
    // Stability matters: equal keys must stay in document order for the loop below to find the
    // last one. Keys compare by bytes, the order in which the library's default objects hold them.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The last of repeated keys stays, as when the library decodes the text.
    std::size_t kept = 0;
    // Sorted a:1, a:2, b:3 goes as follows: i=0 is skipped because the next key is equal, a:2
    // moves to slot 0 and b:3 to slot 1, leaving kept at 2. kept never passes i, so no unread
    // entry is overwritten.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        members[kept++] = members[i];
    }
    members.resize(kept);
    return members;
}

std::string Record::compact_text() const {
    std::string out;
    append_compact(*this, out);
    return out;
}

// Makes a deep copy that owns its strings, so unlike the record it may outlive the parser.
json Record::to_json() const {
    switch (kind()) {
        case Kind::null:
            return json(nullptr);
        case Kind::boolean:
            return json(is_true());
        case Kind::integer:
            // Non-negative integers are stored as unsigned, as the library does when it parses
            // text itself.
            if (const auto n = as_u64()) return json(*n);
            return json(i64_or_zero());
        case Kind::floating:
            return json(*as_float());
        case Kind::string:
            return json(std::string(*string()));
        case Kind::array: {
            json out = json::array();
            auto& list = out.get_ref<json::array_t&>();
            for (const Record item : elements()) list.push_back(item.to_json());
            return out;
        }
        case Kind::object: {
            json out = json::object();
            // members() has already dropped repeated keys, so each assignment adds a new entry.
            for (const auto& [key, member] : members()) out[std::string(key)] = member.to_json();
            return out;
        }
    }
    return json(nullptr);
}

// --- elements ----------------------------------------------------------------------------------

namespace {

dom::array::iterator raw_iterator(const unsigned char* raw) noexcept {
    dom::array::iterator it;
    std::memcpy(static_cast<void*>(&it), raw, sizeof it);
    return it;
}

}  // namespace

Record::ElementIterator Record::Elements::begin() const noexcept {
    ElementIterator it;
    // For anything but an array, begin and end both return an unset iterator; these compare equal,
    // so a range loop runs zero times.
    if (!array_.is_array()) return it;
    const dom::array::iterator first = dom::array(raw_element(array_.raw_)).begin();
    std::memcpy(it.raw_, static_cast<const void*>(&first), sizeof first);
    it.valid_ = true;
    return it;
}

Record::ElementIterator Record::Elements::end() const noexcept {
    ElementIterator it;
    if (!array_.is_array()) return it;
    const dom::array::iterator last = dom::array(raw_element(array_.raw_)).end();
    std::memcpy(it.raw_, static_cast<const void*>(&last), sizeof last);
    it.valid_ = true;
    return it;
}

// Must not be called on the end iterator or an unset one, as nothing here checks for either.
Record Record::ElementIterator::operator*() const noexcept {
    return record_of(*raw_iterator(raw_));
}

Record::ElementIterator& Record::ElementIterator::operator++() noexcept {
    // Advances a copy and writes it back, since the stored bytes are not used as an iterator in
    // place.
    dom::array::iterator it = raw_iterator(raw_);
    ++it;
    std::memcpy(raw_, static_cast<const void*>(&it), sizeof it);
    return *this;
}

bool Record::ElementIterator::operator==(const ElementIterator& other) const noexcept {
    // Two unset iterators are equal, and an unset one never equals a set one; raw bytes are
    // compared only when both were filled.
    if (!valid_ || !other.valid_) return valid_ == other.valid_;
    return raw_iterator(raw_) == raw_iterator(other.raw_);
}

// --- RecordDoc ---------------------------------------------------------------------------------

struct RecordDoc::Impl {
    // Owns everything root and the records under it point to. It sits on the heap behind impl_, so
    // moving a RecordDoc leaves its records valid.
    dom::parser parser;
    Record root;
};

// A moved-from document has no Impl left, so it may only be destroyed or assigned to.
RecordDoc::RecordDoc() : impl_(std::make_unique<Impl>()) {}
RecordDoc::~RecordDoc() = default;
RecordDoc::RecordDoc(RecordDoc&&) noexcept = default;
RecordDoc& RecordDoc::operator=(RecordDoc&&) noexcept = default;

Record RecordDoc::parse(std::string body) {
    // The dereference holds because, with true, parse_reply returns a value or throws: a body of
    // plain text such as "oops" reads as a string record. body ends with this call, but simdjson
    // keeps its own copy of the strings. Records from an earlier parse become invalid.
    impl_->root = record_of(*parse_reply(impl_->parser, body, true));
    return impl_->root;
}

std::optional<Record> RecordDoc::parse_json(std::string body) {
    // Cleared first because the parse reuses the storage the old root points to; after a failure
    // root() reads as null.
    impl_->root = Record{};
    const auto root = parse_json_reply_element(impl_->parser, body);
    if (!root) return std::nullopt;
    impl_->root = record_of(*root);
    return impl_->root;
}

Record RecordDoc::parse(const json& value) {
    // Going through text gives the value the same parser-backed form as a reply. A JSON string is
    // written with its quotes, so it reads back as that string.
    return parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

Record RecordDoc::root() const noexcept {
    // Null until the first parse; afterwards a view that the next parse invalidates.
    return impl_->root;
}

}  // namespace cv::commands
