// What the access administration commands share beyond the readers of grammar/grammar_read.hpp: a
// reply body read as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cv-commands/api/error.hpp"

namespace cv::commands::admin {

// A reply body as JSON: empty or not JSON reads as null.
inline nlohmann::json json_or_null(std::string_view body) {
    return try_json_from_slice(body).value_or(nlohmann::json(nullptr));
}

}  // namespace cv::commands::admin
