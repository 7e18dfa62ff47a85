// A strict JSON reader for plug-in replies: one document (white space around it only), values
// kept with their positions and every member of an object in order (duplicates included), and
// record readers that report "missing field `x`", "duplicate field `x`", type errors and the
// nesting limit with the line and column of the value concerned.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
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

struct Node;
struct Member;

struct Node {
    enum class Type : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    uint64_t uint = 0;
    int64_t sint = 0;
    double number = 0;
    std::string text;  // the string, or a number's literal
    std::vector<Node> items;
    std::vector<Member> members;
    uint32_t line = 1, column = 0;          // where the value starts
    uint32_t end_line = 1, end_column = 0;  // just past its end

    Node() = default;
    Node(const Node&) = default;
    Node(Node&&) noexcept = default;
    Node& operator=(const Node&) = default;
    Node& operator=(Node&&) noexcept = default;
    // Frees the children level by level through a list of its own.
    ~Node();
};

struct Member {
    std::string key;
    Node value;
    uint32_t line = 1, column = 0;  // the key's position
};

// Parses one JSON document. Values may nest `max_parse_depth` levels; the record readers apply
// the tighter limit of the reply format to what they read. Neither parsing nor freeing a tree
// recurses per level, so the depth costs heap, never stack.
inline constexpr uint32_t max_parse_depth = 4096;
Node parse(std::string_view text);

// The deepest level a read array or object may sit at (the reply's object is level 1).
inline constexpr uint32_t max_read_depth = 127;

[[noreturn]] void fail(const Node& at, const std::string& message);
[[noreturn]] void fail_end(const Node& at, const std::string& message);

// The fields of one record, read from an object (or an array of the field values in order).
class Record {
  public:
    // `name`: "struct VrlResponse"; `fields`: the keys in declaration order; `min_positions`:
    // how many leading positions the array form must have.
    Record(const Node& node, uint32_t depth, std::string name, std::initializer_list<const char*> fields,
           size_t min_positions);
    // The value of field `i`, or null when it is missing.
    const Node* get(size_t i) const { return values_[i]; }
    // The value of a required field, or "missing field `x`".
    const Node& required(size_t i) const;
    uint32_t depth() const { return depth_; }

  private:
    const Node& node_;
    uint32_t depth_;
    std::vector<const char*> fields_;
    std::vector<const Node*> values_;
};

std::string as_string(const Node& n);
bool as_bool(const Node& n);
uint32_t as_u32(const Node& n);
uint64_t as_u64(const Node& n);
// An array at nesting level `depth`.
const std::vector<Node>& as_array(const Node& n, uint32_t depth);
// An optional field: null and missing are both absent.
inline const Node* present(const Node* n) {
    return n && n->type != Node::Type::Null ? n : nullptr;
}
// Any JSON value, at nesting level `depth`, as an ordered JSON value (objects sorted by key, a
// repeated key keeps its last value; unsigned, signed and floating-point numbers kept apart).
nlohmann::json as_value(const Node& n, uint32_t depth);

// The text of a string in compact JSON: quotes and backslashes escaped, \b \t \n \f \r, other
// control characters as \u00xx, everything else (also "/" and non-ASCII) as it is. Throws
// cv::Error when the text is not valid UTF-8.
std::string quote(std::string_view s);

}  // namespace cv::wasm::strict_json
