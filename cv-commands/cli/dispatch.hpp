// The command layer's side of one run: the global options, the handler of each top-level command,
// and the report of a failure.
#pragma once

#include <span>
#include <string_view>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

// A command group's handler: reads its own arguments from the matches, returns the exit status
// (0-255) or throws its failure.
using Handler = int (*)(CommandContext& ctx, const Matches& matches);

// One arm of the dispatch: a top-level command and its group's handler (null while the group is
// not part of this build).
struct DispatchArm {
    std::string_view command;
    Handler handler;
};

// The 51 arms, in the order of the root grammar.
std::span<const DispatchArm> dispatch_arms() noexcept;

// Applies the global options to the context, runs the command and reports its failure. Returns the
// handler's status unchanged, or the failure's status. Never throws.
int run_command(const Cli& cli, CommandContext& ctx);

// Calls the handler of the command's top-level group and returns its status; throws the handler's
// failure. `login` and `context` fail with a UsageError (the shell runs them itself); a group that
// is not part of this build fails with "{command}: not available in this build".
int dispatch(const Cli& cli, CommandContext& ctx);

// Writes the failure report to standard error and returns the exit status. An ApiError, also under
// context layers, is reported as "error: {api_error_message}" and one indented line per diagnostic
// (in json output mode its body goes to standard output first); any other error as "error: " and its
// full text. Failures to write are ignored.
int report_failure(const Error& error, CommandContext& ctx) noexcept;

}  // namespace cv::commands
