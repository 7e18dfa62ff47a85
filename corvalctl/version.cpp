/*
 * Joins the program's version and the build's commit into one display string.
 */
#include "corvalctl/version.hpp"

#include "cv-commands/base/version.hpp"
#include "cv_build_commit.hpp"

namespace cv::shell {

std::string version_with_commit() {
    return std::string(cv::commands::kVersion) + " (" + CV_BUILD_COMMIT + ")";
}

}  // namespace cv::shell
