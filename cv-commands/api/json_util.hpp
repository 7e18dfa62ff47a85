// Member access over reply records that never throws: a missing member, or a record that is not an
// object, reads as null.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace cv::commands {

// The member `key` of `record`, or a null value.
const nlohmann::json& json_member(const nlohmann::json& record, std::string_view key) noexcept;

// The member's string, or null when the member is missing or not a string.
const std::string* json_string_member(const nlohmann::json& record, std::string_view key) noexcept;

}  // namespace cv::commands
