#pragma once

#include <string_view>

namespace cv::commands {

// The program's name and version as the catalog and the user agent show them.
inline constexpr std::string_view kProgramName = "corvalctl";
inline constexpr std::string_view kVersion = "1.0.0-rc.11";

}  // namespace cv::commands
