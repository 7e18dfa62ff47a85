// The table form of label selectors (spec files, read as JSON values) and their JSON form (API
// bodies): {"matchExpressions": [{"key", "operator", "values"}], "matchLabels": {...}}.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "cv-core/selector.hpp"

namespace cv::core {

// Reads a selector table. Members are handled in byte order of their names; the first fault
// throws cv::Error with its exact message. Integers in "values" stand for their decimal text.
Selector parse_selector_table(const nlohmann::json& value);

// The JSON form: empty parts left out, "values" left out for Exists/DoesNotExist. Reading it
// back with `parse_selector_table` gives an equal selector.
nlohmann::json selector_to_json(const Selector& selector);

}  // namespace cv::core
