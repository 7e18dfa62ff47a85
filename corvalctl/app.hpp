// The main task of one run: console and environment, the command line, then the command through the
// dispatch (`login` and `context` through the shell's own commands, below).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvalctl/config.hpp"
#include "corvalctl/console.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::shell {

// The whole run: `args` are the process arguments after the program's own path. Returns the exit
// status (0-255). Never throws.
int run(const std::vector<std::string>& args, const Environment& env);

// Parses the command line and runs it with the given console. Help and version go to standard
// output with status 0, every other parse outcome to standard error with status 2.
int run_cli(const std::vector<std::string>& args, Console console, const CliEnv& env);

// The common set-up of every command but those that run before any context is chosen (`login`,
// `context`): configuration, CA file, context, transport, a failure reported as "error: {full text}"
// with status 1. Then the command through the dispatch, the shell's own commands among them, and
// one flush of standard output.
int dispatch_command(const commands::Cli& cli, Console console, const CliEnv& env);

// The record every handler receives, made from the console (taken over), the start-up environment
// and the run's transport; `output` table and `no_wait` false until the global options are applied.
commands::CommandContext make_command_context(Console console, const CliEnv& env,
                                              std::shared_ptr<commands::ApiTransport> api);

}  // namespace cv::shell
