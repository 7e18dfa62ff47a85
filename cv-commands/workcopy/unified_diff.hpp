// Texts for people from line diffs: the unified diff of one spec file and the per-file summary of
// a set of changes, with the replacements that recur across files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cv-commands/workcopy/overlay.hpp"

namespace cv::commands {

// The old and new text of one change: the base's text of the path (empty when the base has no such
// file) and the entry's text (empty for a deletion). The views point into `base` and `entry`.
std::pair<std::string_view, std::string_view> change_texts(const SpecFileMap& base, const std::string& path,
                                                           const std::optional<std::string>& entry);

// The unified diff of one file with three lines of context, under the headers "--- a/{path}" and
// "+++ b/{path}"; the empty text when the texts have no change. A last line without terminator is
// followed by "\ No newline at end of file".
std::string unified_file_diff(std::string_view path, std::string_view old_text, std::string_view new_text);

// One line " {path} | +{inserted} -{deleted}{suffix}" per change (suffix " (deleted)" or
// " (added)"), the total " {n} file(s) changed", then the replacements found in two or more files
// under "repeated replacements:". Ends with a line feed.
std::string render_diff_summary(const SpecFileMap& base, const Overlay& changes);

}  // namespace cv::commands
