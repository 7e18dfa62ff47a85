// A strict JSON reader for plug-in replies: one document (white space around it only), values
// kept with their positions and every member of an object in order (duplicates included), and
// record readers that report "missing field `x`", "duplicate field `x`", type errors and the
// nesting limit with the line and column of the value concerned.
//
// A reply may be as large as the sandbox's output limit and hostile, so the document is a flat
// tape of 8-byte slots (one per scalar, two per string, array or object) over the text, at most
// 16 bytes for every 3 bytes of text, and what is read from it counts against one bound of
// memory (`max_held`): a reply that would need more to be read fails like any other bad reply.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/error.hpp"

namespace cv::wasm::strict_json {

// A reader failure; the message ends in " at line {l} column {c}".
class JsonError : public cv::Error {
  public:
    using cv::Error::Error;
    std::shared_ptr<const cv::Error> clone() const override { return std::make_shared<JsonError>(*this); }
};

// Values may nest `max_parse_depth` levels; the record readers apply the tighter limit of the
// reply format to what they read. Neither parsing nor reading recurses per level.
inline constexpr uint32_t max_parse_depth = 4096;
// The deepest level a read array or object may sit at (the reply's object is level 1).
inline constexpr uint32_t max_read_depth = 127;
// The most memory one document and everything read out of it may take: 8 times the sandbox's
// output limit, half the memory a module may use.
inline constexpr uint64_t max_held = uint64_t{256} << 20;

class Document;
class Member;

// One value of a document: a view that lives as long as its document.
class Node {
  public:
    enum class Type : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

    Type type() const noexcept;
    bool boolean() const noexcept;
    uint64_t uint() const noexcept;
    int64_t sint() const noexcept;
    double number() const noexcept;
    // A number's literal as written.
    std::string_view literal() const noexcept;
    // A string's decoded text.
    std::string_view text() const noexcept;

    // The elements of an array, the members of an object, in document order.
    template <class Element, unsigned Step>
    class Range;
    using Items = Range<Node, 1>;
    using Members = Range<Member, 2>;
    Items items() const noexcept;
    Members members() const noexcept;
    // How many elements or members.
    uint32_t size() const noexcept;

    // Where the value starts (its first character, 1-based) and where it ends (its last character).
    uint32_t line() const noexcept;
    uint32_t column() const noexcept;
    uint32_t end_line() const noexcept;
    uint32_t end_column() const noexcept;

    const Document& document() const noexcept { return *doc_; }

  private:
    friend class Document;
    friend class Member;
    template <class Element, unsigned Step>
    friend class Range;
    Node(const Document* doc, uint32_t slot) : doc_(doc), slot_(slot) {}
    uint32_t next() const noexcept;  // the slot after this value and everything inside it

    const Document* doc_;
    uint32_t slot_;
};

class Member {
  public:
    std::string_view key() const noexcept { return key_node().text(); }
    Node value() const noexcept;
    // The key's position.
    uint32_t line() const noexcept { return key_node().line(); }
    uint32_t column() const noexcept { return key_node().column(); }

  private:
    friend class Node;
    template <class Element, unsigned Step>
    friend class Node::Range;
    Member(const Document* doc, uint32_t slot) : doc_(doc), slot_(slot) {}
    Node key_node() const noexcept { return Node(doc_, slot_); }
    const Document* doc_;
    uint32_t slot_;
};

// The values inside an array (`Element` Node, one value a step) or an object (`Element` Member,
// a key and its value a step), in document order.
template <class Element, unsigned Step>
class Node::Range {
  public:
    class iterator {
      public:
        Element operator*() const noexcept { return Element(doc_, slot_); }
        iterator& operator++() noexcept {
            for (unsigned i = 0; i < Step; ++i) slot_ = Node(doc_, slot_).next();
            return *this;
        }
        bool operator!=(const iterator& o) const noexcept { return slot_ != o.slot_; }

      private:
        friend class Range;
        iterator(const Document* doc, uint32_t slot) : doc_(doc), slot_(slot) {}
        const Document* doc_;
        uint32_t slot_;
    };
    iterator begin() const noexcept { return {doc_, first_}; }
    iterator end() const noexcept { return {doc_, end_}; }

  private:
    friend class Node;
    Range(const Document* doc, uint32_t first, uint32_t end) : doc_(doc), first_(first), end_(end) {}
    const Document* doc_;
    uint32_t first_, end_;
};

// A parsed document over its text, which must outlive it. Its nodes point at it: move it only
// before taking any.
class Document {
  public:
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    ~Document();

    Node root() const noexcept { return Node(this, 0); }
    // The memory the document and what has been read out of it take, as counted.
    uint64_t held() const noexcept { return held_; }
    // Counts `bytes` more for something read at `at`; past `max_held` that is the reader's error.
    void charge(const Node& at, uint64_t bytes) const;

  private:
    friend class Node;
    friend class Parser;
    struct Slot {
        uint32_t a;  // a value's first slot: the offset of its first character; a second slot: see below
        uint32_t b;  // a value's first slot: its type (and for a boolean its value, bit 3); a second
                     // slot: a container's end slot and its count, a string's text offset and length
    };
    static constexpr uint32_t type_mask = 7;
    static constexpr uint32_t true_bit = 1u << 3;  // a boolean's value
    static constexpr uint32_t escaped = 1u << 4;   // a string whose text is in `decoded_`

    explicit Document(std::string_view text) : text_(text) {}
    const Slot& slot(uint32_t i) const noexcept { return slots_[i]; }
    // Line and column of the position after `offset` bytes of text (column 0 at a line's start).
    std::pair<uint32_t, uint32_t> position(uint32_t offset) const noexcept;
    // The offset just past the value that starts at `offset`.
    uint32_t end_of(uint32_t offset) const noexcept;

    std::string_view text_;
    std::deque<Slot> slots_;
    std::string decoded_;  // the text of strings with escapes
    mutable uint64_t held_ = 0;
};

// Parses one JSON document; throws JsonError.
Document parse(std::string_view text);

[[noreturn]] void fail(const Node& at, const std::string& message);
[[noreturn]] void fail_end(const Node& at, const std::string& message);

// The fields of one record, read from an object (or an array of the field values in order).
class Record {
  public:
    // `name`: "struct VrlResponse"; `fields`: the keys in declaration order; `min_positions`:
    // how many leading positions the array form must have. Counts `size` bytes, the record's own.
    Record(const Node& node, uint32_t depth, std::string name, std::initializer_list<const char*> fields,
           size_t min_positions, size_t size);
    // The value of field `i`, or nothing when it is missing.
    const Node* get(size_t i) const { return present_[i] ? &values_[i] : nullptr; }
    // The value of a required field, or "missing field `x`".
    const Node& required(size_t i) const;
    uint32_t depth() const { return depth_; }

  private:
    Node node_;
    uint32_t depth_;
    std::vector<const char*> fields_;
    std::vector<Node> values_;
    std::vector<bool> present_;
};

// The heap a std::string of `length` bytes takes beyond its own record (none within its inline
// buffer), as the readers count it.
inline uint64_t heap_text(size_t length) {
    return length > 15 ? length + 17 : 0;
}

// The readers of typed values; each counts what it builds against the document's bound.
std::string as_string(const Node& n);
bool as_bool(const Node& n);
uint32_t as_u32(const Node& n);
uint64_t as_u64(const Node& n);
// An array at nesting level `depth`.
Node::Items as_array(const Node& n, uint32_t depth);
// An optional field: null and missing are both absent.
inline const Node* present(const Node* n) {
    return n && n->type() != Node::Type::Null ? n : nullptr;
}
// Any JSON value, at nesting level `depth`, as an ordered JSON value (objects sorted by key, a
// repeated key keeps its last value; unsigned, signed and floating-point numbers kept apart).
nlohmann::json as_value(const Node& n, uint32_t depth);

// The text of a string in compact JSON: quotes and backslashes escaped, \b \t \n \f \r, other
// control characters as \u00xx, everything else (also "/" and non-ASCII) as it is. Throws
// cv::Error when the text is not valid UTF-8.
std::string quote(std::string_view s);

}  // namespace cv::wasm::strict_json
