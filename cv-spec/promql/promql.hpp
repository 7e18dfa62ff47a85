// The check of PromQL expressions (the conditions of alert rules).
//
// A recursive-descent parser of the Prometheus expression language: vector selectors with label
// matchers (regular expressions in RE2 syntax), range selectors, subqueries, offset and @
// modifiers, number, string and duration literals, function calls against the table of known
// functions, aggregations with by/without and their parameter, unary and binary operators with
// Prometheus precedence and associativity, bool, on/ignoring and group_left/group_right. After a
// successful parse the expression is type-checked the way Prometheus does (a range vector where
// an instant vector is expected, a comparison of two scalars without bool, ...).
//
// Messages follow Prometheus: "LINE:COLUMN: parse error: TEXT", the column counted in bytes
// from 1, for example "1:15: parse error: unclosed left parenthesis".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv::spec {

// Nothing when `text` is exactly one valid PromQL expression; otherwise the parser's message.
std::optional<std::string> check_promql(std::string_view text);

}  // namespace cv::spec
