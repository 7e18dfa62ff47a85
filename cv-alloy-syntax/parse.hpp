// The reader of the Grafana Alloy configuration syntax: a hand-written lexer and a recursive-descent
// parser into a tree made for importing, not evaluating. Literal values stay structured; any other
// expression keeps its exact source text and the references it mentions.
//
// The tree is flat and light: its texts are views and its lists are spans, all of them into storage
// that the document owns (a copy of the source text, decoded string values, and arrays of nodes
// allocated in a few large pieces). Nodes are small, trivially copyable and valid as long as a
// document that shares that storage lives; copying or moving a document keeps them valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/error.hpp"

namespace cv::alloy {

// The one error of the reader. Displays as "{line}:{column}: {message}"; the column counts
// characters, not bytes.
class AlloySyntaxError : public Error {
  public:
    AlloySyntaxError(std::string message, std::uint64_t line, std::uint64_t column);
    const std::string& reason() const noexcept { return reason_; }
    std::uint64_t line() const noexcept { return line_; }
    std::uint64_t column() const noexcept { return column_; }
    std::shared_ptr<const Error> clone() const override { return std::make_shared<AlloySyntaxError>(*this); }

  private:
    std::string reason_;
    std::uint64_t line_;
    std::uint64_t column_;
};

// No reader level nests deeper than this; the next one is an error at its opening token.
inline constexpr std::size_t max_alloy_depth = 256;

// The error at byte `offset` of `text` (clamped, moved back to the start of its character).
AlloySyntaxError syntax_error_at(std::string_view text, std::uint64_t offset, std::string message);

// Whether `text` is an identifier: a letter (ASCII or Unicode Alphabetic) or "_", then letters,
// digits (Unicode Numeric included) and "_".
bool is_valid_identifier(std::string_view text);

// A reference path, for example prometheus, remote_write, default, receiver.
using AlloyPath = std::span<const std::string_view>;

struct AlloyEntry;

// The source text of an expression that is no literal, and the references it mentions: the payload
// of a Raw value, kept apart from the value since few values are Raw.
struct AlloyRawParts {
    std::string_view text;
    std::span<const AlloyPath> refs;
};

// A value: a literal (null, a boolean, a number's source text, a decoded string, an array or object
// of literals, a reference) or the source text of any other expression with the references it
// mentions (Raw). Accessors of another kind's payload give an empty text or list.
class AlloyValue {
  public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Ref, Raw };

    AlloyValue() = default;
    static AlloyValue null() { return {}; }
    static AlloyValue boolean_value(bool b) { return AlloyValue(Kind::Bool, b, nullptr, 0); }
    static AlloyValue number(std::string_view source) {
        return AlloyValue(Kind::Number, false, source.data(), source.size());
    }
    static AlloyValue string(std::string_view value) {
        return AlloyValue(Kind::String, false, value.data(), value.size());
    }
    static AlloyValue array(std::span<const AlloyValue> items) {
        return AlloyValue(Kind::Array, false, items.data(), items.size());
    }
    static AlloyValue object(std::span<const AlloyEntry> entries);
    static AlloyValue ref(AlloyPath path) { return AlloyValue(Kind::Ref, false, path.data(), path.size()); }
    // `parts` must live as long as the value.
    static AlloyValue raw(const AlloyRawParts& parts) { return AlloyValue(Kind::Raw, false, &parts, 1); }

    Kind kind() const noexcept { return kind_; }
    bool boolean() const noexcept { return boolean_; }
    // Number source, String value or Raw source.
    std::string_view text() const noexcept {
        if (kind_ == Kind::Number || kind_ == Kind::String) return {static_cast<const char*>(data_), size_};
        return kind_ == Kind::Raw ? static_cast<const AlloyRawParts*>(data_)->text : std::string_view();
    }
    std::span<const AlloyValue> items() const noexcept {
        return kind_ == Kind::Array ? std::span(static_cast<const AlloyValue*>(data_), size_)
                                    : std::span<const AlloyValue>();
    }
    // Object members in source order, repeated keys kept.
    std::span<const AlloyEntry> entries() const noexcept;
    AlloyPath path() const noexcept {
        return kind_ == Kind::Ref ? AlloyPath(static_cast<const std::string_view*>(data_), size_)
                                  : AlloyPath();
    }
    std::span<const AlloyPath> refs() const noexcept {
        return kind_ == Kind::Raw ? static_cast<const AlloyRawParts*>(data_)->refs
                                  : std::span<const AlloyPath>();
    }

    // The same kind with equal texts and lists, element by element.
    friend bool operator==(const AlloyValue& a, const AlloyValue& b);

  private:
    AlloyValue(Kind kind, bool b, const void* data, std::size_t size)
        : data_(data), size_(size), kind_(kind), boolean_(b) {}

    const void* data_ = nullptr;  // the text's characters, the list's first element, or the Raw parts
    std::size_t size_ = 0;
    Kind kind_ = Kind::Null;
    bool boolean_ = false;
};

struct AlloyEntry {
    std::string_view key;
    AlloyValue value;
    friend bool operator==(const AlloyEntry&, const AlloyEntry&) = default;
};

inline AlloyValue AlloyValue::object(std::span<const AlloyEntry> entries) {
    return AlloyValue(Kind::Object, false, entries.data(), entries.size());
}

inline std::span<const AlloyEntry> AlloyValue::entries() const noexcept {
    return kind_ == Kind::Object ? std::span(static_cast<const AlloyEntry*>(data_), size_)
                                 : std::span<const AlloyEntry>();
}

// The dotted name and the leading line comments of a block, kept apart from its statement.
struct AlloyBlockParts {
    AlloyPath name;
    std::span<const std::string_view> comments;
};

// A statement: an attribute (name = value; it keeps no comments) or a block (its leading line
// comments, its dotted name, its optional label, its body). Accessors of the other case give an
// empty text or list.
class AlloyStatement {
  public:
    enum class Kind : std::uint8_t { Attribute, Block };

    AlloyStatement() : value_() {}
    static AlloyStatement attribute(std::string_view name, AlloyValue value) {
        AlloyStatement s;
        s.text_ = name;
        s.value_ = value;
        return s;
    }
    // `parts` must live as long as the statement.
    static AlloyStatement block(const AlloyBlockParts& parts, std::span<const AlloyStatement> body,
                                std::optional<std::string_view> label) {
        AlloyStatement s;
        s.kind_ = Kind::Block;
        s.block_ = {&parts, body.data(), body.size()};
        s.labeled_ = label.has_value();
        s.text_ = label.value_or(std::string_view());
        return s;
    }
    // This block with another body; an attribute as it is.
    AlloyStatement with_body(std::span<const AlloyStatement> body) const {
        AlloyStatement s = *this;
        if (is_block()) s.block_.body = body.data(), s.block_.body_count = body.size();
        return s;
    }

    Kind kind() const noexcept { return kind_; }
    bool is_block() const noexcept { return kind_ == Kind::Block; }
    // Attribute
    std::string_view name() const noexcept { return is_block() ? std::string_view() : text_; }
    const AlloyValue& value() const noexcept;
    // Block
    std::span<const std::string_view> comments() const noexcept {
        return is_block() ? block_.parts->comments : std::span<const std::string_view>();
    }
    AlloyPath block_name() const noexcept { return is_block() ? block_.parts->name : AlloyPath(); }
    std::span<const AlloyStatement> body() const noexcept {
        return is_block() ? std::span(block_.body, block_.body_count) : std::span<const AlloyStatement>();
    }
    std::optional<std::string_view> label() const noexcept {
        if (!labeled_) return std::nullopt;
        return text_;
    }

    friend bool operator==(const AlloyStatement& a, const AlloyStatement& b);

  private:
    struct BlockRef {
        const AlloyBlockParts* parts;
        const AlloyStatement* body;
        std::size_t body_count;
    };

    std::string_view text_;  // the attribute's name or the block's label
    union {
        AlloyValue value_;  // Attribute
        BlockRef block_;    // Block
    };
    Kind kind_ = Kind::Attribute;
    bool labeled_ = false;
};

inline const AlloyValue& AlloyStatement::value() const noexcept {
    static constexpr AlloyValue none;
    return is_block() ? none : value_;
}

// A parsed configuration. Copies share the storage of the tree.
class AlloyDocument {
  public:
    struct Storage;

    AlloyDocument() = default;
    AlloyDocument(std::shared_ptr<const Storage> storage, std::span<const std::string_view> comments,
                  std::span<const AlloyStatement> body)
        : storage_(std::move(storage)), comments_(comments), body_(body) {}

    // The line comments before the first token.
    std::span<const std::string_view> comments() const noexcept { return comments_; }
    std::span<const AlloyStatement> body() const noexcept { return body_; }

  private:
    std::shared_ptr<const Storage> storage_;
    std::span<const std::string_view> comments_;
    std::span<const AlloyStatement> body_;
};

// Lexes and parses a whole configuration; a byte-order mark that begins it is passed over, as
// Alloy's scanner passes over the one that begins a file. Throws AlloySyntaxError at the first fault.
AlloyDocument parse_alloy(std::string_view text);

// `text` without the byte-order mark it may begin with.
std::string_view without_byte_order_mark(std::string_view text);

// Appends the references of `value` (arrays and objects in order, a Ref's path, a Raw's refs).
void collect_refs(const AlloyValue& value, std::vector<AlloyPath>& out);

// The labeled blocks the importer turns into components: those of the body of the first top-level
// `declare "corvalith"` block, or of the document's body when there is none.
std::vector<const AlloyStatement*> import_statements(const AlloyDocument& document);

}  // namespace cv::alloy
