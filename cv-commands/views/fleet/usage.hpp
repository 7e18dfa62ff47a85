// Views of the software-usage collection of the listed agents.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"

namespace cv::commands {

// The usage table of the listed agents and "hosts collecting: {}".
void print_usage_list(const CommandContext& ctx, const Record& agents);

// Whether any listed agent reports a usage-collection error (`usage list` then ends with status 3).
bool usage_list_has_error(const Record& agents);

// The detail of {host, health, collects}.
void print_usage_detail(const CommandContext& ctx, const Record& detail);

// The cell texts of the items of an array (none for any other value).
std::vector<std::string> collect_item_texts(const Record& array);

}  // namespace cv::commands
