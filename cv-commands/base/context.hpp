// The record every command handler receives.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cv-commands/base/console.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-commands/base/working_folder.hpp"
#include "cv-commands/system/platform.hpp"

namespace cv::commands {

class ShellCommands;

// A folder found when a command first asks for it: finding the plug-in cache needs a home, which only
// a command that uses the cache may fail for want of. A plain path is taken as it is.
class FolderOnDemand {
  public:
    FolderOnDemand() = default;
    FolderOnDemand(std::filesystem::path path) : path_(std::move(path)) {}  // NOLINT: a path is one
    explicit FolderOnDemand(std::function<std::filesystem::path()> find) : find_(std::move(find)) {}

    // The folder; throws what finding it throws (and tries again when next asked).
    const std::filesystem::path& path() const {
        if (!path_) path_ = find_ ? find_() : std::filesystem::path();
        return *path_;
    }

  private:
    std::function<std::filesystem::path()> find_;
    mutable std::optional<std::filesystem::path> path_;
};

struct CommandContext {
    WorkingFolder cwd;
    FolderOnDemand cache_dir;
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
    // The notes a run says once however often it meets their cause: a working copy's recorded change
    // that cannot be completed now, met by each look at the working copy.
    mutable std::set<std::string> said_once;
};

}  // namespace cv::commands
