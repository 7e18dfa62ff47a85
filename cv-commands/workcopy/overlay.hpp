// The working copy's changes against its base, as the commands that submit, show and preview
// them see them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cv::commands {

// Relative spec-file path to the file's text.
using SpecFileMap = std::map<std::string, std::string>;

// Relative path to the file's new text, or none for a file the working copy deleted; in path order.
using Overlay = std::map<std::string, std::optional<std::string>>;

// "deleted" for an entry without text, else "added" when the base has no such file, else
// "modified".
std::string_view change_kind(const SpecFileMap& base, std::string_view path,
                             const std::optional<std::string>& entry);

}  // namespace cv::commands
