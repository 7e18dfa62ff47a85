// Small list builders over replies and inputs: the diagnostics of a reply, the cells of one line of
// a comma-separated table, and the fields a plug-in run saw with more than one kind of value.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-core/diagnostic.hpp"

namespace cv::commands {

// The items that read as a Diagnostic, in order; the others are left out silently.
std::vector<core::Diagnostic> collect_diagnostics(std::span<const nlohmann::json> items);
// The same over a reply member: an array's items; nothing for any other value.
std::vector<core::Diagnostic> collect_diagnostics(const Record& items);

// The cells of one line cut at every "," (no quoting), each trimmed of Unicode white space. Empty
// cells stay: n commas give n + 1 cells. The cells point into `line`.
std::vector<std::string_view> split_table_cells(std::string_view line);

// From field name to the kinds of value seen for it, in field-name order.
using FieldKinds = std::map<std::string, std::set<std::string>>;
// The fields seen with two or more kinds, in field-name order, referring into `kinds`.
std::vector<std::pair<const std::string*, const std::set<std::string>*>> type_conflict_entries(
    const FieldKinds& kinds);

}  // namespace cv::commands
