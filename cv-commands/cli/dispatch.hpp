// The command layer's side of one run: the global options, the handler of the top-level command,
// and the report of a failure.
#pragma once

#include <string_view>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

// Applies the global options to the context, runs the command and reports its failure. Returns the
// handler's status unchanged, or the failure's status. Never throws.
int run_command(const Cli& cli, CommandContext& ctx);

// Calls the handler of the command's top-level command and returns its status; throws the handler's
// failure.
int dispatch(const Cli& cli, CommandContext& ctx);

// Writes the failure report to standard error and returns the exit status. An ApiError, also under
// context layers, is reported as "error: {api_error_message}" and one indented line per diagnostic
// (in json output mode its body goes to standard output first); any other error as "error: " and its
// full text. Failures to write are ignored.
int report_failure(const Error& error, CommandContext& ctx) noexcept;

}  // namespace cv::commands
