/*
 * Labels one overlay entry by presence alone; equal texts still give "modified".
 */
#include "cv-commands/workcopy/overlay.hpp"

namespace cv::commands {

std::string_view change_kind(const SpecFileMap& base, std::string_view path,
                             const std::optional<std::string>& entry) {
    // Tested first: a deleted file still in the base would read "modified".
    if (!entry) return "deleted";
    return base.find(std::string(path)) == base.end() ? "added" : "modified";
}

}  // namespace cv::commands
