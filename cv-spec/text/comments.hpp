// The comments of a spec file's source, recorded under the path of the item each belongs to, so
// that the canonical writer can put them back next to the same items.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cv::spec {

// Keys from the document root to an item; below an array of tables, the element's zero-based
// index in decimal follows the array's key.
using CommentPath = std::vector<std::string>;

struct CarriedComments {
    // Comment lines after the last item of the document.
    std::vector<std::string> end_lines;
    // Comment lines written before the key line or header line of the item at a path.
    std::map<CommentPath, std::vector<std::string>> before;
    // The trailing comment of the value at a path, written after the value on its line.
    std::map<CommentPath, std::string> inline_;

    bool empty() const noexcept { return end_lines.empty() && before.empty() && inline_.empty(); }
};

// Collects the comments of a TOML text (each a line beginning with "#", trimmed of white
// space). Comments at the end of header lines, inside inline tables and inside arrays are not
// carried. Text it cannot follow gives empty comments: the caller has already read the same text
// with the strict reader.
CarriedComments carry_source_comments(std::string_view text);

}  // namespace cv::spec
