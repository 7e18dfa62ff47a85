// Reply records: the one way views and commands read what the server sent.
//
// A reply is parsed once into a `RecordDoc` (simdjson underneath: one tape and one string buffer,
// freed at once), and read through `Record`, a small read-only handle on one of its values. A
// record answers the few questions views ask: a member by name, a string, an integer or a float of
// the right kind, the elements of an array, the members of an object.
//
// Records read exactly as the JSON library (nlohmann) reads the same body, which is what request
// bodies and local documents still use: the last of repeated keys wins, members come in key order,
// "-0" is the integer 0, and a body that is not one JSON value is the string of its text (invalid
// UTF-8 replaced by U+FFFD); an empty body is null. Where a body must be JSON (a listing page, a
// record a command reads or shows), `parse_json` refuses one that is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simdjson::dom {
class element;
}

namespace cv::commands {

class RecordDoc;
class Writer;
struct CommandContext;

// One value of a parsed reply; valid while its document lives and is not parsed again. A record
// made by default, or found missing, is null. Cheap to copy (a few words).
class Record {
  public:
    enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

    Record() noexcept = default;

    Kind kind() const noexcept;
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_bool() const noexcept { return kind() == Kind::boolean; }
    bool is_integer() const noexcept { return kind() == Kind::integer; }
    bool is_float() const noexcept { return kind() == Kind::floating; }
    bool is_number() const noexcept { return is_integer() || is_float(); }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }

    // The member `key` (the last one when the key repeats); null when missing or not an object.
    Record operator[](std::string_view key) const noexcept;
    // The member `key`, or nothing when there is no such member (a null member is found).
    std::optional<Record> find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key).has_value(); }

    // The string, or nothing when the value is not a string.
    std::optional<std::string_view> string() const noexcept;
    // The string, or `fallback` for any other kind.
    std::string_view string_or(std::string_view fallback) const noexcept;
    // A whole number that fits the asked-for type (a float such as 1.0 is not one).
    std::optional<std::int64_t> as_i64() const noexcept;
    std::optional<std::uint64_t> as_u64() const noexcept;
    // The signed integer held, 0 for anything else.
    std::int64_t i64_or_zero() const noexcept { return as_i64().value_or(0); }
    // The value of a float (and only of a float).
    std::optional<double> as_float() const noexcept;
    // Any number as a double (as the library's `get<double>()` gives it); nothing for other kinds.
    std::optional<double> as_number() const noexcept;
    std::optional<bool> as_bool() const noexcept;
    // Whether the value is the boolean true.
    bool is_true() const noexcept { return as_bool().value_or(false); }

    // Elements of an array, members of an object, 0 for anything else.
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }

    // The elements of an array in order; nothing for any other kind.
    class ElementIterator;
    class Elements;
    Elements elements() const noexcept;

    // The members of an object as the JSON library holds them: in key order (bytewise), each key
    // once with its last value. Empty for any other kind.
    std::vector<std::pair<std::string_view, Record>> members() const;

    // The compact text the JSON library writes for this value (`dump()`: keys sorted, no blanks).
    std::string compact_text() const;
    // This value as a JSON library value, for code that builds on it.
    nlohmann::json to_json() const;

  private:
    friend Record record_of(simdjson::dom::element element) noexcept;
    friend simdjson::dom::element element_of(const Record& record) noexcept;
    // simdjson's element, kept in place: a document pointer and a tape index.
    alignas(8) unsigned char raw_[16] = {};
    bool valid_ = false;
};

class Record::ElementIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Record;

    ElementIterator() noexcept = default;
    Record operator*() const noexcept;
    ElementIterator& operator++() noexcept;
    void operator++(int) noexcept { ++*this; }
    bool operator==(const ElementIterator& other) const noexcept;

  private:
    friend class Record;
    alignas(8) unsigned char raw_[16] = {};
    bool valid_ = false;
};

class Record::Elements {
  public:
    explicit Elements(Record array) noexcept : array_(array) {}
    ElementIterator begin() const noexcept;
    ElementIterator end() const noexcept;

  private:
    Record array_;
};

inline Record::Elements Record::elements() const noexcept {
    return Elements(*this);
}

// A parsed reply. Parsing again (`parse`) invalidates the records of the previous body, so one
// document can read many pages without reallocating.
class RecordDoc {
  public:
    RecordDoc();
    ~RecordDoc();
    RecordDoc(RecordDoc&&) noexcept;
    RecordDoc& operator=(RecordDoc&&) noexcept;

    // Parses `body` (consumed: it is padded in place when it has room, then released) and returns
    // its root.
    Record parse(std::string body);
    // Parses a body that must be JSON, as `parse` does, except that a body that is not one JSON value
    // gives nothing (and the document then holds null). An empty body is null.
    std::optional<Record> parse_json(std::string body);
    // Parses `value` as written by the JSON library.
    Record parse(const nlohmann::json& value);
    // The root of the last body parsed (null before the first).
    Record root() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes `value` as `print_json_response` of json_text.hpp writes a decoded JSON value (the listing
// printer of pages.cpp does the writing).
void print_json_response(Writer& out, const Record& value);
void print_json_response(const CommandContext& ctx, const Record& value);

}  // namespace cv::commands
