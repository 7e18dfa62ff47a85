#pragma once

#include <string>

namespace cv::shell {

// "1.0.0-rc.11 (<12 hex digits of the build's commit>)".
std::string version_with_commit();

}  // namespace cv::shell
