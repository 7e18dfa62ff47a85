// Alloy text written back from the syntax tree: a fixed layout (one TAB per level, blank lines
// around blocks, short lists on one line), the same bytes for the same tree.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-alloy-syntax/parse.hpp"

namespace cv::alloy {

// A one-line array or object may be this long (the sum of its element texts plus 2 each).
inline constexpr std::size_t alloy_line_limit = 100;

void write_alloy_statements(std::string& out, std::span<const AlloyStatement> statements, std::size_t depth);
void write_alloy_value(std::string& out, const AlloyValue& value, std::size_t depth);
// An object key: bare when it is an identifier other than null, true and false; quoted otherwise.
std::string write_alloy_key(std::string_view key);
// A double-quoted string literal.
std::string quote_alloy_string(std::string_view text);

}  // namespace cv::alloy
