// Views of the target-set replies, with the targets table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

void print_target_list(const CommandContext& ctx, const Record& reply);
// The set (or, with `version`, the one version) as a label block, an empty line and the table of its
// `targets`: KEY, ADDRESS, NAME and one upper-cased column per distinct attribute name (byte order);
// one row per target, in order. Anything but an array gives the header line alone.
// The table is written in pieces, so a set of many targets never needs its whole text in memory.
void print_target_detail(const CommandContext& ctx, const Record& reply, bool version);
// The same of the body of the reply to GET `path`, which must be JSON: a body that is not fails with
// `reply_not_json` (client.hpp) naming the request, before anything is written. The targets are read
// a slice at a time where the body allows it, so the reply is never held as a document of its own
// besides its text.
void print_target_reply(const CommandContext& ctx, std::string_view path, std::string body, bool version);
void print_target_versions(const CommandContext& ctx, const Record& reply);
// "v{} → v{}", then "+ …", "- …" and "~ … → …" lines (the arrows as `arrow_text` gives them).
void print_target_diff(const CommandContext& ctx, const Record& reply);
void print_target_runs(const CommandContext& ctx, const Record& reply);
// The run a push started, as `render_connection_run`.
void print_target_run(const CommandContext& ctx, const Record& reply);

}  // namespace cv::commands
