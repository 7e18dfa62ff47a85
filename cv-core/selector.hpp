// Label selectors: the model, the label-key rule, the short text form and matching.
//
// The text form ("env=prod,tier in (web,api),!gpu") is read here; the table/JSON form lives in
// cv-core/selector_table.hpp. Parse failures throw cv::Error carrying only the message; callers
// add their own context ("invalid selector: {}").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/glob.hpp"

namespace cv::core {

// Label key to label value, keys in byte order.
using LabelMap = std::map<std::string, std::string>;

// The eight operators, in the order of their names in `match_operator_name`.
enum class MatchOperator : std::uint8_t { In, NotIn, Exists, DoesNotExist, Glob, NotGlob, Gt, Lt };

// "In", "NotIn", "Exists", "DoesNotExist", "Glob", "NotGlob", "Gt", "Lt".
std::string_view match_operator_name(MatchOperator op) noexcept;

struct MatchExpression {
    std::string key;  // always a valid label key
    MatchOperator op = MatchOperator::Exists;
    // In/NotIn: one or more values. Gt/Lt: exactly one integer text, as written.
    // Exists/DoesNotExist/Glob/NotGlob: empty.
    std::vector<std::string> values;
    // Glob/NotGlob: one or more compiled patterns, each keeping its text. Empty otherwise.
    std::vector<GlobPattern> globs;
    bool operator==(const MatchExpression&) const = default;
};

struct Selector {
    LabelMap match_labels;
    std::vector<MatchExpression> match_expressions;
    bool empty() const noexcept { return match_labels.empty() && match_expressions.empty(); }
    bool operator==(const Selector&) const = default;
};

// 1 to 128 bytes of a-z 0-9 . _ / -, first and last a-z or 0-9.
bool is_label_key(std::string_view key) noexcept;
// Throws cv::Error "invalid label key {}" (key in quoted form) unless `is_label_key`.
void check_label_key(std::string_view key);

// Builds one expression from an operator name and value texts, checking the operator's value
// rule first and the key last. Throws cv::Error with the exact message of the first fault.
MatchExpression make_match_expression(std::string key, std::string_view op_name,
                                      std::vector<std::string> values);

// The value texts of an expression: In/NotIn values, Glob/NotGlob pattern texts, the Gt/Lt
// bound; nothing for Exists/DoesNotExist.
std::vector<std::string> expression_values(const MatchExpression& e);

// Reads the short text form. An empty or blank text is the empty selector.
Selector parse_selector_text(std::string_view text);

// Whether `labels` satisfies `selector`. Values under the key "host.name" compare ignoring
// ASCII case. Never fails, never allocates.
bool selector_matches(const Selector& selector, const LabelMap& labels) noexcept;
bool expression_matches(const MatchExpression& e, const LabelMap& labels) noexcept;

// Whether `s` is an optional "-" and one or more ASCII digits.
bool is_integer_text(std::string_view s) noexcept;
// Compares two integer texts by value, any length ("-0" == "0" == "000"): <0, 0 or >0.
int compare_integer_texts(std::string_view a, std::string_view b) noexcept;

}  // namespace cv::core
