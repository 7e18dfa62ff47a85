// The commands the shell runs itself, before any context is chosen: `login` and `context`.
#pragma once

#include <string>
#include <string_view>

#include "corvalctl/config.hpp"
#include "corvalctl/console.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::shell {

// Checks the server URL and the API token (prompted for, or read from standard input) against the
// server, then stores them as a context and makes it current. Throws on failure.
void run_login(const commands::LoginArgs& args, commands::CommandContext& ctx, const CliEnv& env);

// `context list` (a table, or JSON when the context's output is json) and `context use NAME`.
// Throws on failure.
void run_context_command(const commands::Matches& matches, commands::CommandContext& ctx, const CliEnv& env);

// One line of input, trimmed of Unicode white space. On a terminal: the prompt on standard error,
// the typed line read with the terminal's echo off (restored on every way out, Ctrl-C included),
// then a line feed on standard error. Otherwise: the first line of all of standard input, without
// prompt. End of input gives "".
std::string prompt_line(commands::CommandContext& ctx, std::string_view prompt);

}  // namespace cv::shell
