/*
 * Runs a program as a child process with pipes or one pseudo-terminal on its standard streams, and
 * collects what it writes. The constructor starts the child; pump() then moves bytes both ways in
 * single poll rounds, driven by wait_for_err() and finish(), and finish() reaps the child and
 * hands the result over. A descriptor of -1 means closed or not used, and the methods steer by
 * that. To run as another user, the program is first copied, if need be, to a folder that user can
 * reach.
 */
#include "testing/cli_runner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace cv::testing {
namespace {

// A child that hangs is a fault of the test; it is ended after this long instead of hanging the run.
constexpr auto kSafetyLimit = std::chrono::seconds(120);

// Reads errno, so it has to be called before anything else can change it.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; closes the descriptor at its end (or on a terminal's EIO).
void drain(int& fd, std::string& into) {
    char buf[65536];
    // Needs a non-blocking descriptor: the loop ends by EAGAIN once the data is used up, where a
    // blocking read would hang.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_fd(fd);
        return;
    }
}

// Writes without letting a closed pipe end this process: SIGPIPE is blocked for the call and a
// pending one is taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE) {
        // The zero timeout only collects a signal already pending; left pending, it would strike
        // as soon as the old mask is back.
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // pump() tells a full pipe from a closed one by errno, which the signal calls may have
    // changed.
    errno = saved;
    return n;
}

// Pairs each init with its destroy, so both objects are also released when fail() throws while the
// child is being set up.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Starts the child as another user: posix_spawn cannot change the user, so fork, then in the child
// only async-signal-safe calls before exec. The error number of a failed fork, or 0; a child that
// cannot switch or start ends with status 127.
int spawn_as(pid_t& pid, const std::filesystem::path& program, const CliOptions& options, int in, int out,
             int err, char* const* argv, char* const* envp) {
    const auto [uid, gid] = *options.run_as;
    // Taken before the fork, so the child has nothing to allocate.
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    pid = ::fork();
    if (pid < 0) return errno;
    if (pid > 0) return 0;
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // An exec resets handlers but keeps ignored signals ignored, so the child would inherit that
    // from the test process.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    // The user goes last: after setuid the process no longer has the privilege to change its
    // groups.
    if (::setgroups(options.groups.size(), options.groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0)
        ::_exit(127);
    // Done as the new user, who therefore needs access to the folder.
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(127);
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
}

namespace fs = std::filesystem;

constexpr std::string_view kModules[] = {"libcv-http.so", "libcv-jscheck.so"};

// Whether others may pass through every folder above `path` and read it (and run it: `run`).
bool others_can_reach(const fs::path& path, bool run) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return false;
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0 ||
        (run && (st.st_mode & S_IXOTH) == 0))
        return false;
    // For /a/b/prog this checks /a/b, /a and /; the root is itself checked before the loop ends
    // with true.
    for (fs::path dir = absolute.parent_path();; dir = dir.parent_path()) {
        if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (dir == dir.root_path()) return true;
    }
}

// The modules the program loads: beside it, or in ../lib/corvalctl/ (the first found of each).
std::vector<fs::path> modules_of(const fs::path& program) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (std::string_view name : kModules) {
        for (const fs::path& dir :
             {program.parent_path(), program.parent_path() / ".." / "lib" / "corvalctl"}) {
            // A folder that is missing or cannot be read counts as not holding the module, since
            // the error code is ignored.
            if (fs::is_regular_file(dir / name, ec)) {
                out.push_back(dir / name);
                break;
            }
        }
    }
    return out;
}

// A folder of this process that other users can reach (the first of the system's temporary folder
// and /tmp that lets them through), removed at exit; empty when neither does.
class OtherUsersFolder {
  public:
    OtherUsersFolder() {
        std::error_code ec;
        for (const fs::path& base : {fs::temp_directory_path(ec), fs::path("/tmp")}) {
            if (base.empty()) continue;
            // mkdtemp writes the final name over the X's, so the string must be modifiable.
            std::string pattern = (base / "cv-other-users-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) continue;
            // mkdtemp makes the folder with mode 0700, so it has to be opened up before the check
            // can succeed.
            if (::chmod(pattern.c_str(), 0755) == 0 && others_can_reach(pattern, true)) {
                path_ = pattern;
                return;
            }
            fs::remove_all(pattern, ec);
        }
    }
    ~OtherUsersFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, while the other object still hands out
    // its path.
    OtherUsersFolder(const OtherUsersFolder&) = delete;
    OtherUsersFolder& operator=(const OtherUsersFolder&) = delete;
    const fs::path& path() const noexcept { return path_; }

  private:
    fs::path path_;
};

const fs::path& other_users_folder() {
    // Made on the first call and shared by all later ones; an empty path is kept too, so a failure
    // is not tried again.
    static const OtherUsersFolder folder;
    return folder.path();
}

// Copies `from` into `dir`, readable and runnable by all.
bool copy_for_all(const fs::path& from, const fs::path& dir) {
    std::error_code ec;
    const fs::path to = dir / from.filename();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // chmod sets the mode whatever the source's permissions were, and is not subject to the umask.
    return !ec && ::chmod(to.c_str(), 0755) == 0;
}

}  // namespace

// Only root may switch users. For root, the first call also creates the shared folder; for others
// the test stops before that.
bool can_run_as_other_user() noexcept {
    return ::geteuid() == 0 && !other_users_folder().empty();
}

// Gives back `program` itself when others can reach it and its modules, else a copy made once per
// path, or an empty path when no copy could be made. Failures are not remembered, so a later call
// tries again.
fs::path program_for_other_users(const fs::path& program) {
    const std::vector<fs::path> modules = modules_of(program);
    const bool reachable = others_can_reach(program, true) &&
                           std::all_of(modules.begin(), modules.end(),
                                       [](const fs::path& m) { return others_can_reach(m, false); });
    if (reachable) return program;
    static std::mutex lock;
    static std::map<fs::path, fs::path> copies;  // program to its copy
    // Covers the copying as well as the map, because the folder's name comes from the map's size.
    const std::lock_guard hold(lock);
    if (const auto found = copies.find(program); found != copies.end()) return found->second;
    const fs::path& base = other_users_folder();
    if (base.empty()) return {};
    // One folder per program, so two builds' modules never mix.
    const fs::path dir = base / std::to_string(copies.size());
    std::error_code ec;
    // A folder left by a failed attempt has the same number and is no error here; copy_for_all()
    // overwrites its files.
    fs::create_directory(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0755) != 0 || !copy_for_all(program, dir)) return {};
    for (const fs::path& m : modules)
        if (!copy_for_all(m, dir)) return {};
    return copies[program] = dir / program.filename();
}

CliProcess::CliProcess(const std::filesystem::path& program_path, CliOptions options)
    : input_(std::move(options.input)) {
    // Another user may not reach the program where it was built (a clone in a private folder).
    const fs::path program = options.run_as ? program_for_other_users(program_path) : program_path;
    if (program.empty())
        throw std::runtime_error("no copy of " + program_path.native() + " other users can run");
    // Stays at -1 when standard input is the terminal, which the code after the spawn relies on.
    int in_pipe[2] = {-1, -1};
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these ends out of children; a stray write end in one of them would hold
    // back the end of the output.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
    int child_in = -1;
    // One terminal serves every stream that asks for it, so standard output and error on it arrive
    // mixed in `result_.terminal`.
    if (options.stdin_terminal || options.stdout_terminal || options.stderr_terminal) {
        master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_fd_ < 0 || ::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0) fail("posix_openpt");
        const char* name = ::ptsname(master_fd_);
        if (name == nullptr) fail("ptsname");
        // Kept open here after the spawn: terminal_settings() and unread_input() use it. O_NOCTTY
        // keeps it from becoming this process's controlling terminal.
        slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_fd_ < 0) fail("open pty");
        if (options.terminal_columns != 0) {
            winsize size{};
            size.ws_row = 24;
            size.ws_col = options.terminal_columns;
            if (::ioctl(slave_fd_, TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");
        }
    }
    if (options.stdin_terminal) {
        child_in = slave_fd_;
    } else {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) fail("pipe");
        child_in = in_pipe[0];
    }

    SpawnActions spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, child_in, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, options.stdout_terminal ? slave_fd_ : out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, options.stderr_terminal ? slave_fd_ : err_pipe[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&spawn.actions, options.cwd.c_str());
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&spawn.attr, &none);
    posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
    // Without these flags the mask and the default signals set above would have no effect.
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text;
    argv_text.push_back(program.native());
    for (auto& a : options.args) argv_text.push_back(a);
    std::vector<char*> argv;
    // Pointers are taken only once `argv_text` is complete, as a push_back may move the strings;
    // `env_text` below follows the same rule.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets just these variables and inherits none from the test process.
    std::vector<std::string> env_text;
    for (auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
    // A terminal takes UTF-8 unless the test's locale says otherwise, wherever the tests run.
    const auto locale_set = [&](const char* name) {
        const auto it = options.env.find(name);
        return it != options.env.end() && !it->second.empty();
    };
    if ((options.stdout_terminal || options.stderr_terminal) && !locale_set("LC_ALL") &&
        !locale_set("LC_CTYPE") && !locale_set("LANG"))
        env_text.push_back("LANG=C.UTF-8");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = 0;
    if (options.run_as) {
        rc = spawn_as(pid_, program, options, child_in, options.stdout_terminal ? slave_fd_ : out_pipe[1],
                      options.stderr_terminal ? slave_fd_ : err_pipe[1], argv.data(), envp.data());
    } else {
        rc = posix_spawn(&pid_, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The child has its own copies. Had this process kept the write ends closed above, the outputs
    // would never reach their end.
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    in_fd_ = in_pipe[1];
    if (rc != 0) {
        // Both ways of starting return the error number, and fail() takes it from errno.
        errno = rc;
        close_fd(in_fd_);
        close_fd(out_fd_);
        close_fd(err_fd_);
        fail("posix_spawn");
    }
    for (int fd : {out_fd_, err_fd_, in_fd_, master_fd_}) {
        // The slave side is left out because the child shares its open file: the flag would make
        // the child's terminal non-blocking too.
        if (fd >= 0) set_nonblocking(fd);
    }
    // With nothing to send, the child sees the end of its input at once.
    if (in_fd_ >= 0 && input_.empty()) close_fd(in_fd_);
}

// Without finish(), the child is killed and then reaped, so that no zombie stays behind.
CliProcess::~CliProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (int* fd : {&in_fd_, &out_fd_, &err_fd_, &master_fd_, &slave_fd_}) close_fd(*fd);
}

// One poll round: waits up to `timeout_ms` for any open descriptor, then serves those that are
// ready. A timeout or an interrupting signal returns quietly, so callers loop.
void CliProcess::pump(int timeout_ms) {
    pollfd fds[4];
    int n = 0;
    auto add = [&](int fd, short events) {
        if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(out_fd_, POLLIN);
    add(err_fd_, POLLIN);
    add(master_fd_, POLLIN);
    add(in_fd_, POLLOUT);
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready <= 0) return;
    for (int i = 0; i < n; ++i) {
        // Hang-ups and errors are reported unasked; the read or write below then finds the end and
        // closes the descriptor.
        if (fds[i].revents == 0) continue;
        int fd = fds[i].fd;
        if (fd == out_fd_)
            drain(out_fd_, result_.out);
        else if (fd == err_fd_)
            drain(err_fd_, result_.err);
        else if (fd == master_fd_)
            drain(master_fd_, result_.terminal);
        else if (fd == in_fd_) {
            // Continues where the last write stopped: if 65,536 of 100,000 bytes were taken,
            // 34,464 are offered next.
            ssize_t w = write_no_sigpipe(in_fd_, input_.data() + input_done_, input_.size() - input_done_);
            if (w > 0) input_done_ += static_cast<std::size_t>(w);
            // A child that stopped reading gives EPIPE; the rest of the input is then dropped
            // without failing the test.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_done_ == input_.size())
                close_fd(in_fd_);
        }
    }
}

bool CliProcess::wait_for_err(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    // Searches everything received so far, so text that came earlier, or together with the end of
    // the stream, still counts.
    while (result_.err.find(text) == std::string::npos) {
        if (err_fd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
        pump(100);
    }
    return true;
}

void CliProcess::type(std::string_view text) {
    if (master_fd_ < 0) throw std::logic_error("standard input is not a terminal");
    while (!text.empty()) {
        ssize_t w = ::write(master_fd_, text.data(), text.size());
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            fail("write to terminal");
        }
        // The terminal may take only part of the text.
        text.remove_prefix(static_cast<std::size_t>(w));
    }
}

// Reads from the child's side of the terminal what the child left there. In line mode a terminal
// hands over only finished lines, hence the line feed, which is then part of the result. Empty if
// nothing arrives within ten seconds.
std::string CliProcess::unread_input() {
    type("\n");
    std::string out;
    pollfd p{slave_fd_, POLLIN, 0};
    // The line feed reaches the reading side as the terminal takes it in, a moment after the write.
    if (::poll(&p, 1, 10'000) != 1) return out;
    char buf[512];
    const ssize_t n = ::read(slave_fd_, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
    return out;
}

std::optional<termios> CliProcess::terminal_settings() const {
    if (slave_fd_ < 0) return std::nullopt;
    termios t{};
    // The settings belong to the terminal, not to a descriptor, so this shows what the child set,
    // even after it ended.
    if (::tcgetattr(slave_fd_, &t) != 0) return std::nullopt;
    return t;
}

void CliProcess::send_signal(int signal) {
    // Once reaped, the process number may belong to another process.
    if (!reaped_) ::kill(pid_, signal);
}

bool CliProcess::ended() const {
    siginfo_t info{};
    // WNOWAIT leaves the status for finish() to collect. With WNOHANG a running child also gives
    // 0, but then `si_pid` stays zero.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

// Reads the outputs before waiting, since a child blocked on a full pipe would never exit. The
// result is moved out, so call this once.
CliResult CliProcess::finish() {
    const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    while (outputs_open()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            break;
        }
        pump(100);
    }
    // A child still reading its input now gets the end of it instead of keeping waitpid() waiting.
    close_fd(in_fd_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    reaped_ = true;
    // Picks up terminal output that came after the last round.
    if (master_fd_ >= 0) drain(master_fd_, result_.terminal);
    if (WIFEXITED(status)) {
        result_.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signaled = true;
        // As shells report it: SIGTERM (15) gives 143. `signaled` tells this from a plain exit
        // with 143.
        result_.status = 128 + WTERMSIG(status);
    }
    return std::move(result_);
}

CliResult run_cli(const std::filesystem::path& program, CliOptions options) {
    CliProcess process(program, std::move(options));
    return process.finish();
}

CliOptions server_cli_options(const TempHome& home, const std::string& server_url,
                              std::vector<std::string> args, const std::string& token) {
    CliOptions o;
    o.args = std::move(args);
    o.env = home.env();
    // Set after the home's variables, so these two values win over any there.
    o.env["CORVALCTL_SERVER"] = server_url;
    o.env["CORVALCTL_TOKEN"] = token;
    o.cwd = home.path();
    return o;
}

}  // namespace cv::testing
