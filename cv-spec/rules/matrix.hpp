// Suite matrices: the combinations of a matrix minus its excluded entries, kind-strict JSON
// equality, and the display texts of matrix values and run rows.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::spec {

// Matrix key to its list of values, keys in byte order.
using Matrix = std::map<std::string, std::vector<nlohmann::json>>;

// Equality that keeps kinds apart: 1 != 1.0 and "1" != 1. Non-negative signed and unsigned
// integers are the same kind. Objects compare entry by entry in key order.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) noexcept;

// The number of combinations (the product of the list lengths), saturating at UINT64_MAX. A
// matrix without keys has one (empty) combination.
std::uint64_t matrix_combination_count(const Matrix& matrix) noexcept;

// The combinations (objects of one value per key) that no exclude entry matches, the first key
// varying slowest. The count is checked against `max_combinations` before anything is built:
// above it, throws cv::Error "matrix produces {} combinations; at most {} are allowed".
std::vector<nlohmann::json> expand_matrix(const Matrix& matrix, const std::vector<nlohmann::json>& excludes,
                                          std::uint64_t max_combinations);

// Whether some entry (with at least one key) has all its keys in `combination` with equal values.
bool matches_exclude(const nlohmann::json& combination, const std::vector<nlohmann::json>& excludes) noexcept;

}  // namespace cv::spec
