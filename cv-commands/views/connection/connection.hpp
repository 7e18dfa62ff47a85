// Views of the connection replies: the list, one connection with its held and last runs, its runs,
// and the run text that inventory and target pushes share.
#pragma once

#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

void print_connection_list(const CommandContext& ctx, const Record& reply);
// The connection block (name, kind, config, credential, label keys, limits, enabled), then its held
// run and its last run (when that is another run), each as `render_connection_run`.
void print_connection_detail(const CommandContext& ctx, const Record& reply);
void print_connection_runs(const CommandContext& ctx, const Record& reply);

// The text of one connection, inventory or target run: the aligned lines run, state, error,
// exceeded, approver and created (timestamps whole), then the change-impact text of its `effect`.
// Anything but an object shows "-" on every line.
std::string render_connection_run(const Record& run, CellForm form);
// The run in json mode, otherwise `render_connection_run` of it.
void print_connection_run(const CommandContext& ctx, const Record& run);

}  // namespace cv::commands
