// The record every command handler receives.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cv-commands/base/console.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-commands/base/working_folder.hpp"
#include "cv-commands/system/platform.hpp"

namespace cv::commands {

class ShellCommands;

struct CommandContext {
    WorkingFolder cwd;
    std::filesystem::path cache_dir;
    std::chrono::nanoseconds poll_interval = std::chrono::seconds(2);
    // Set when the setting that shortens the poll interval was unusable: a command that polls
    // refuses to start with it (see `checked_poll_interval`); other commands never look.
    std::optional<std::string> poll_interval_refusal;
    std::shared_ptr<ApiTransport> api;
    std::unique_ptr<Writer> out;
    std::unique_ptr<Writer> err;
    std::unique_ptr<Reader> in;  // standard input
    std::shared_ptr<Interrupt> interrupt;
    bool stdin_is_terminal = false;
    bool stdout_is_terminal = false;
    bool stderr_is_terminal = false;
    // What the terminals among them take (see `terminal_charset_of_locale`).
    TerminalCharset terminal_charset = TerminalCharset::utf8;
    OutputFormat output = OutputFormat::table;
    bool no_wait = false;
    Platform platform;  // the machine's; tests give another
    ShellCommands* shell =
        nullptr;  // the program's shell, for `login` and `context`; none in tests of one command
};

}  // namespace cv::commands
