// The console bundle of one run: working directory, standard streams, terminal flags and the
// Ctrl-C interrupt.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "corvalctl/config.hpp"
#include "cv-commands/base/console.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::shell {

struct Console {
    std::filesystem::path cwd;             // "." when the working directory cannot be read
    bool cwd_removed = false;              // it cannot, because it was removed (see `WorkingFolder`)
    std::unique_ptr<commands::Reader> in;  // standard input, checked to be UTF-8
    // Standard output, line-buffered (also into pipes); standard error, nothing held back. On a
    // terminal, each escapes the controls of what it writes (see `make_terminal_writer`).
    std::unique_ptr<commands::Writer> out;
    std::unique_ptr<commands::Writer> err;
    std::shared_ptr<commands::Interrupt> interrupt;
    bool stdin_is_terminal = false;
    bool stdout_is_terminal = false;
    bool stderr_is_terminal = false;
    // What the terminals take, from the locale (LC_ALL, LC_CTYPE, LANG: the first one set).
    commands::TerminalCharset terminal_charset = commands::TerminalCharset::utf8;
};

// The console of the process, built once at start-up, with the locale of `env`. Also makes SIGPIPE
// ignored for the run, so a closed pipe is a write error rather than the end of the process: on
// standard output `OutputClosed`, which ends the run quietly. Cannot fail.
Console make_console(const Environment& env);

// Building blocks, also used by tests over pipes and files.
// A writer over `fd` (not owned). Line-buffered: each write passes on everything up to its last line
// feed and holds the rest until the next line feed or `flush`; the destructor flushes what is left
// (errors ignored). Unbuffered: every write goes out at once. Write failures throw cv::Error with
// the system's message.
std::unique_ptr<commands::Writer> make_fd_writer(int fd, bool line_buffered);
// A writer for a terminal over `inner` that takes `charset`: control characters and what draws
// nothing are written as `terminal_safe_text` shows them (tab, line feed and a carriage return before
// a line feed pass); everything else passes byte for byte. The end of a write whose form waits for
// what follows (`unfinished_escape_bytes`) is held until the next write or `flush`.
std::unique_ptr<commands::Writer> make_terminal_writer(std::unique_ptr<commands::Writer> inner,
                                                       commands::TerminalCharset charset);
// A reader over `fd` (not owned); `read_to_string` fails with "stream did not contain valid UTF-8"
// on invalid input, or with the system's message on a read error.
std::unique_ptr<commands::Reader> make_fd_reader(int fd);
// The Ctrl-C source: each watcher installs the SIGINT handler while it lives (the handler stays
// installed while any watcher lives) and restores the earlier disposition when the last one goes.
// A watcher's fd becomes readable on the first Ctrl-C received while it lives. When the handler
// cannot be installed, the watcher is fired from the start.
std::shared_ptr<commands::Interrupt> make_signal_interrupt();
// Whether `fd` is a terminal; a closed descriptor is not.
bool is_terminal(int fd) noexcept;
// The columns of the terminal at `fd`; 0 when it is none or does not say.
std::size_t terminal_columns(int fd) noexcept;
// The widths help texts are wrapped to: the columns of standard output and of standard error where
// the console found a terminal, else 0.
commands::HelpWidth help_width(const Console& console) noexcept;
// The working directory, or "." when it cannot be read, and whether that is because it was removed.
struct WorkingDir {
    std::filesystem::path path;
    bool removed = false;
};
WorkingDir current_dir();

}  // namespace cv::shell
