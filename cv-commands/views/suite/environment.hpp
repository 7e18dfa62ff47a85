// The views of the environments: the listing, and one environment as the server returns it (its
// block, its values, secrets as the Secrets they name, and the runners that match its selector).
#pragma once

#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

// The detail text of an environment with the table of its runners (cells printed in `form`).
std::string render_environment(const Record& environment, CellForm form);

// In json mode the reply; otherwise `render_environment`.
void print_environment_detail(const CommandContext& ctx, const Record& environment);

ListingTable environment_list_table();

// The BROWSER text of a runner's "browser" object: its string `product` and `version` joined by a
// blank; when `available` is true that text (or "available" when empty), otherwise
// "{} (not available)" (or "-" when empty).
std::string runner_browser_text(const Record& browser);

}  // namespace cv::commands
