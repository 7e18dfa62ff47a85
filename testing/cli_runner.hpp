// Runs the real program as a child process: given arguments, environment and standard input,
// capturing standard output, standard error and the exit status. No shell is involved.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/temp_home.hpp"

namespace cv::testing {

struct CliOptions {
    std::vector<std::string> args;  // after the program's own path
    EnvVars env;                    // the child's whole environment
    std::string input;              // written to standard input, which is then closed
    // Standard input is a pseudo-terminal instead of a pipe; type into it with CliProcess::type.
    bool stdin_terminal = false;
    // Standard output is a pseudo-terminal: what the child writes there lands in `terminal` (with
    // the terminal's line endings), `out` stays empty.
    bool stdout_terminal = false;
    // Standard error is the pseudo-terminal too (with `stdout_terminal`, both land in `terminal`).
    bool stderr_terminal = false;
    // The width of that terminal in columns; 0 leaves it unset (a new pseudo-terminal says 0).
    unsigned short terminal_columns = 0;
    std::filesystem::path cwd;  // empty: this process's working directory
    // The child runs as this user and group, without supplementary groups (only a root test process
    // can ask it; see `can_run_as_other_user`).
    std::optional<std::pair<uid_t, gid_t>> run_as;
    // With `run_as`: the supplementary groups it runs with (none by default).
    std::vector<gid_t> groups;
};

// Whether this process may start children as another user: it runs as root, and a folder that
// other users can reach holds copies of programs where they cannot reach the original (see
// `program_for_other_users`).
bool can_run_as_other_user() noexcept;

// The path under which other users can run `program` with its modules (libcv-http.so and
// libcv-jscheck.so, beside it or in ../lib/corvalctl/): the program itself when every folder above
// it lets them through (the usual case), otherwise a copy of the program and its modules in a
// world-readable temporary folder, made once per process and removed at exit. Empty when no such
// copy can be made. A child started with `run_as` runs this path.
std::filesystem::path program_for_other_users(const std::filesystem::path& program);

struct CliResult {
    // The exit status, or 128 + the signal's number when a signal ended the child.
    int status = -1;
    bool signaled = false;
    std::string out;
    std::string err;
    std::string terminal;  // what the child's terminal showed (its echo, or its standard output)
};

// One running child. The destructor kills and reaps a child that was not finished.
class CliProcess {
  public:
    CliProcess(const std::filesystem::path& program, CliOptions options);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Reads the child's output until standard error holds `text`; false when standard error ends (or
    // a generous safety limit passes) first.
    bool wait_for_err(std::string_view text);
    // Writes to the terminal's keyboard side (stdin_terminal only).
    void type(std::string_view text);
    // The terminal's current settings as the child left them (stdin_terminal only).
    std::optional<termios> terminal_settings() const;
    // Ends the line waiting on the terminal's keyboard side and reads what the terminal's next reader
    // (a shell, after the child) would get: what was typed and never read, with that line feed
    // (stdin_terminal only, after `finish`).
    std::string unread_input();
    void send_signal(int signal);
    // Whether the child has ended, without reaping it.
    bool ended() const;

    // Writes the rest of the input, reads both outputs to their end and reaps the child.
    CliResult finish();

  private:
    void pump(int timeout_ms);
    bool outputs_open() const noexcept { return out_fd_ >= 0 || err_fd_ >= 0; }

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int master_fd_ = -1;
    int slave_fd_ = -1;
    std::string input_;
    std::size_t input_done_ = 0;
    CliResult result_;
    bool reaped_ = false;
};

// Starts the child and finishes it.
CliResult run_cli(const std::filesystem::path& program, CliOptions options);

// Options that run the program in `home` against the management server at `server_url`, with the
// context taken from the environment (CORVALCTL_SERVER, CORVALCTL_TOKEN).
CliOptions server_cli_options(const TempHome& home, const std::string& server_url,
                              std::vector<std::string> args, const std::string& token);

}  // namespace cv::testing
