// The view of one environment as the server returns it: its block, its values (secrets as the
// Secrets they name) and the runners that match its selector.
#pragma once

#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

// The detail text of an environment with the table of its runners (cells printed in `form`).
std::string render_environment(const Record& environment, CellForm form);

// In json mode the reply; otherwise `render_environment`.
void print_environment_detail(const CommandContext& ctx, const Record& environment);

}  // namespace cv::commands
