// The reader of the Grafana Alloy configuration syntax: a hand-written lexer and a recursive-descent
// parser into a tree made for importing, not evaluating. Literal values stay structured; any other
// expression keeps its exact source text and the references it mentions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

enum class AlloyTokenKind { Ident, String, Number, Punct, Eof };

struct AlloyToken {
    AlloyTokenKind kind = AlloyTokenKind::Eof;
    std::string text;  // identifier text, decoded string value, number source text or operator text
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool newline_before = true;
};

struct AlloyComment {
    std::uint64_t offset = 0;  // of the "//"
    std::string text;
};

struct AlloyLexed {
    std::vector<AlloyToken> tokens;  // always ends with one Eof
    std::vector<AlloyComment> comments;
};

// Lexes a whole text (valid UTF-8). Throws AlloySyntaxError at the first fault.
AlloyLexed lex_alloy(std::string_view text);

// The error at byte `offset` of `text` (clamped, moved back to the start of its character).
AlloySyntaxError syntax_error_at(std::string_view text, std::uint64_t offset, std::string message);

// Whether `text` is an identifier: a letter (ASCII or Unicode Alphabetic) or "_", then letters,
// digits (Unicode Numeric included) and "_".
bool is_valid_identifier(std::string_view text);

using AlloyPath = std::vector<std::string>;

struct AlloyValue {
    enum class Kind { Null, Bool, Number, String, Array, Object, Ref, Raw };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;                                         // Number source, String value, Raw source
    std::vector<AlloyValue> items;                            // Array
    std::vector<std::pair<std::string, AlloyValue>> entries;  // Object, in source order
    AlloyPath path;                                           // Ref
    std::vector<AlloyPath> refs;                              // Raw

    bool operator==(const AlloyValue&) const = default;
};

struct AlloyStatement {
    enum class Kind { Attribute, Block };
    Kind kind = Kind::Attribute;
    std::string name;                   // Attribute
    AlloyValue value;                   // Attribute
    std::vector<std::string> comments;  // Block: its leading line comments
    std::vector<std::string> block_name;
    std::vector<AlloyStatement> body;
    std::optional<std::string> label;

    bool is_block() const noexcept { return kind == Kind::Block; }
    bool operator==(const AlloyStatement&) const = default;
};

struct AlloyDocument {
    std::vector<std::string> comments;  // before the first token
    std::vector<AlloyStatement> body;
};

// Lexes and parses a whole configuration. Throws AlloySyntaxError at the first fault.
AlloyDocument parse_alloy(std::string_view text);

// Appends the references of `value` (arrays and objects in order, a Ref's path, a Raw's refs).
void collect_refs(const AlloyValue& value, std::vector<AlloyPath>& out);

// The labeled blocks the importer turns into components: those of the body of the first top-level
// `declare "corvalith"` block, or of the document's body when there is none.
std::vector<const AlloyStatement*> import_statements(const AlloyDocument& document);

}  // namespace cv::alloy
