// Dotted key paths: segments joined by ".", a segment holding a dot or other special characters
// written between double quotes (a backslash inside quotes takes the next character as it is).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv::core {

// Cuts a key path into its segments. Throws cv::Error: "empty segment in {}", "unexpected {}
// after quoted segment in {}", "dangling escape", "unterminated quote in {}".
std::vector<std::string> split_key_path(std::string_view text);

// Writes segments as a key path: a segment of ASCII letters, digits, "-" and "_" bare, any other
// (the empty one included) between double quotes with a backslash before each double quote and
// backslash, every other character as it is, so that split_key_path reads the same segments back.
std::string join_key_path(const std::vector<std::string>& segments);

// Whether a segment is written bare by join_key_path.
bool is_bare_key_segment(std::string_view segment) noexcept;

}  // namespace cv::core
