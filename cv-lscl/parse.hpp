// The reader of the Logstash pipeline configuration language: a backtracking PEG parser over the
// bytes of the text that reports, on failure, every item it would have accepted at the furthest
// position it reached; then the checks Logstash itself applies to a parsed pipeline.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/error.hpp"

namespace cv::lscl {

// Displays as "{message} at line {line}, column {column}" (columns count characters).
class LsclParseError : public Error {
  public:
    LsclParseError(std::string message, std::uint64_t line, std::uint64_t column);
    const std::string& reason() const noexcept { return reason_; }
    std::uint64_t line() const noexcept { return line_; }
    std::uint64_t column() const noexcept { return column_; }
    std::shared_ptr<const Error> clone() const override { return std::make_shared<LsclParseError>(*this); }

  private:
    std::string reason_;
    std::uint64_t line_;
    std::uint64_t column_;
};

// No "{", "[" or "(" nests deeper than this; the next one ends the parse.
inline constexpr std::size_t max_lscl_depth = 256;

enum class LsclSectionKind : std::uint8_t { Input = 0, Filter = 1, Output = 2 };
std::string_view section_name(LsclSectionKind kind);

struct LsclString {
    std::string content;  // the raw bytes between the quotes
    char quote = '"';
    bool operator==(const LsclString&) const = default;
};

struct LsclValue;
struct LsclHashEntry;
struct LsclAttribute;

struct LsclPlugin {
    std::string name;  // a quoted name keeps its quotes
    std::vector<LsclAttribute> attributes;
    std::uint64_t offset = 0;
};

struct LsclHashKey {
    enum class Kind { Number, Bareword, String };
    Kind kind = Kind::Bareword;
    std::string text;  // Number and Bareword
    LsclString string;
};

struct LsclValue {
    enum class Kind { Bareword, String, Number, Array, Hash, Plugin };
    Kind kind = Kind::Bareword;
    std::string text;  // Bareword, Number
    LsclString string;
    std::vector<LsclValue> items;        // Array
    std::vector<LsclHashEntry> entries;  // Hash
    std::shared_ptr<LsclPlugin> plugin;  // Plugin
};

struct LsclHashEntry {
    LsclHashKey key;
    LsclValue value;
};

struct LsclAttribute {
    std::string key;
    LsclValue value;
    std::uint64_t offset = 0;
};

struct LsclItem;

struct LsclClause {
    std::string condition;  // the source text
    std::uint64_t offset = 0;
    std::vector<LsclItem> body;
};

struct LsclBranch {
    std::vector<LsclClause> clauses;
    std::optional<std::vector<LsclItem>> else_body;
};

struct LsclItem {
    std::shared_ptr<LsclPlugin> plugin;  // set for a plugin
    std::shared_ptr<LsclBranch> branch;  // set for a branch
};

struct LsclSection {
    LsclSectionKind kind = LsclSectionKind::Input;
    std::vector<LsclItem> body;
};

struct LsclConfig {
    std::vector<LsclSection> sections;
};

// The parsed form of a condition, read only by the checks.
struct LsclRvalue {
    enum class Kind { String, Number, Selector, Array, MethodCall, Regexp };
    Kind kind = Kind::String;
    std::string text;  // Number
    std::uint64_t offset = 0;
};

struct LsclCondition;

struct LsclExpression {
    enum class Kind { Paren, NotParen, NotSelector, In, Compare, Match, Value };
    Kind kind = Kind::Value;
    std::shared_ptr<LsclCondition> inner;  // Paren, NotParen
    LsclRvalue left;
    LsclRvalue right;  // In, Compare
};

struct LsclCondition {
    std::vector<LsclExpression> expressions;
    std::vector<std::string> operators;  // "and", "or", "xor", "nand"
    std::uint64_t offset = 0;
};

using LsclConditions = std::map<std::uint64_t, LsclCondition>;

// Parses and checks a whole configuration. Throws LsclParseError.
LsclConfig parse_lscl(std::string_view text, bool escapes);

// The value of a string's content: unchanged without `escapes`; with it \\ \" \' \n \r \t \0 are
// replaced and any other backslash stays.
std::string unescape_lscl_string(std::string_view content, bool escapes);

// The error at byte `offset` of `text`.
LsclParseError lscl_error_at(std::string_view text, std::uint64_t offset, std::string message);

// The checks of one section or clause body (duplicate ids are tracked in `ids` across calls).
struct LsclCheckContext {
    std::string_view text;
    const LsclConditions& conditions;
    std::set<std::string> ids;
    bool escapes = false;
};
void check_lscl_items(LsclCheckContext& ctx, const std::vector<LsclItem>& items, LsclSectionKind kind);

bool lscl_values_equal(const LsclValue& a, const LsclValue& b);

}  // namespace cv::lscl
