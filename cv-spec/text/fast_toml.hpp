// A quick reader for the plain TOML of everyday spec files. It reads the text straight into the
// JSON value that parse_spec_text gives, and declines (returns nullopt) whenever it meets anything
// it is not completely sure of: a syntax error, a redefinition, a construct it does not handle, a
// value beyond the spec limits, NaN/infinity or a date-time. The full reader then runs, so every
// error text still comes from one place.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace cv::spec {

// The document of `text` when it is plain, valid TOML within the spec limits (depth 32, 10000
// keys, 262144-byte strings, no NaN, infinity or date-time): an object with the same keys, value
// kinds (integers of 0 or more unsigned) and float bits as the full reader gives. Otherwise nullopt.
std::optional<nlohmann::json> fast_read_toml(std::string_view text);

// Whether two documents are the same with the same kinds at every level (unsigned and signed
// integers apart, floats bit for bit): what the quick reader promises against the full one.
bool same_document(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace cv::spec
