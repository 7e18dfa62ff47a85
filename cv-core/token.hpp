// What every token the server issues has in common.
#pragma once

#include <string_view>

namespace cv::core {

// The prefix of every API token and enrolment token the server issues.
inline constexpr std::string_view kTokenPrefix = "crv_";

}  // namespace cv::core
