#include "corvalctl/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "cv-commands/base/terminal.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/text.hpp"

namespace cv::shell {

namespace {

// Writes all of `bytes` to `fd`, continuing partial writes. A reader that has gone from standard
// output is `OutputClosed`.
void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE && fd == STDOUT_FILENO) throw commands::OutputClosed();
            throw Error(errno_text(errno));
        }
        if (n == 0) throw Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class FdWriter final : public commands::Writer {
  public:
    FdWriter(int fd, bool line_buffered) : fd_(fd), line_buffered_(line_buffered) {}
    ~FdWriter() override {
        try {
            flush();
        } catch (const Error&) {
            // Nothing can report a failure here; the dispatch flushes explicitly before the end.
        }
    }

    void flush() override {
        if (pending_.empty()) return;
        std::string out;
        out.swap(pending_);
        write_fully(fd_, out);
    }

    void write_all(std::string_view bytes) override {
        if (!line_buffered_) {
            write_fully(fd_, bytes);
            return;
        }
        const auto last_newline = bytes.rfind('\n');
        if (last_newline == std::string_view::npos) {
            pending_.append(bytes);
            return;
        }
        const auto complete = bytes.substr(0, last_newline + 1);
        if (pending_.empty()) {
            write_fully(fd_, complete);
        } else {
            pending_.append(complete);
            flush();
        }
        pending_.append(bytes.substr(last_newline + 1));
    }

  private:
    int fd_;
    bool line_buffered_;
    std::string pending_;
};

// A writer to a terminal: controls and the characters that reorder text or draw nothing reach it
// escaped as `terminal_safe_text` shows them for its character set, so the text of servers, agents
// and files is shown, never obeyed. The bytes at the end of a write whose form is not settled wait
// for the next write (`unfinished_escape_bytes`), and the last characters passed on are kept as what
// came before, for a zero-width joiner at the start of the next write.
class TerminalWriter final : public commands::Writer {
  public:
    TerminalWriter(std::unique_ptr<commands::Writer> inner, commands::TerminalCharset charset)
        : inner_(std::move(inner)), charset_(charset) {}
    ~TerminalWriter() override {
        try {
            release_held();
        } catch (const Error&) {
            // As the writer it wraps: the dispatch flushes explicitly before the end.
        }
    }

    void flush() override {
        release_held();
        inner_->flush();
    }

    void write_all(std::string_view bytes) override {
        if (bytes.empty()) return;
        std::string joined;
        if (!held_.empty()) {
            joined.reserve(held_.size() + bytes.size());
            joined += held_;
            joined += bytes;
            bytes = joined;
            held_.clear();
        }
        const std::size_t hold = commands::unfinished_escape_bytes(bytes, charset_);
        held_.assign(bytes.substr(bytes.size() - hold));
        bytes.remove_suffix(hold);
        pass_on(bytes);
    }

  private:
    void pass_on(std::string_view bytes) {
        if (bytes.empty()) return;
        if (commands::terminal_safe_as_is(bytes, charset_)) {
            inner_->write_all(bytes);
        } else {
            std::string shown;
            shown.reserve(bytes.size() + 16);
            commands::append_terminal_safe(bytes, shown, charset_, before_);
            inner_->write_all(shown);
        }
        // The last characters, from the start of one.
        before_.append(bytes.substr(bytes.size() - std::min(bytes.size(), kBeforeBytes)));
        if (before_.size() > kBeforeBytes) {
            std::size_t cut = before_.size() - kBeforeBytes;
            while (cut < before_.size() && (static_cast<unsigned char>(before_[cut]) & 0xc0) == 0x80) ++cut;
            before_.erase(0, cut);
        }
    }

    // What waits at the end of the output has nothing after it: the start of a character that never
    // came goes out as it is; a carriage return is a lone one, a joiner joins nothing.
    void release_held() {
        if (held_.empty()) return;
        const std::string held = std::move(held_);
        held_.clear();
        std::string shown;
        commands::append_terminal_safe(held, shown, charset_, before_);
        inner_->write_all(shown);
        before_.clear();
    }

    static constexpr std::size_t kBeforeBytes = 32;
    std::unique_ptr<commands::Writer> inner_;
    commands::TerminalCharset charset_;
    std::string held_;    // at most six bytes
    std::string before_;  // the last characters passed on, whole ones
};

// The terminal's echo, off for the life of this guard and put back as it was on every way out. A read
// left by an exception (Ctrl-C, a termination signal) first discards what was typed and not read: the
// terminal would echo what it had not yet taken in once echo is back, and the shell would read the rest.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (!active_) return;
        if (std::uncaught_exceptions() > exceptions_) ::tcflush(fd_, TCIFLUSH);
        ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
    int exceptions_ = std::uncaught_exceptions();
};

// The signals that end a process (other than Ctrl-C, which the Interrupt serves), held back while the
// terminal's echo is off. One that arrives ends the read; it is delivered as soon as the guard goes,
// after the echo guard declared later has put the echo back.
class HeldSignals {
  public:
    HeldSignals() {
        sigemptyset(&set_);
        for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set_, sig);
        if (::pthread_sigmask(SIG_BLOCK, &set_, &old_) != 0) return;
        blocked_ = true;
        fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~HeldSignals() {
        if (fd_ >= 0) ::close(fd_);
        if (blocked_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    int fd() const noexcept { return fd_; }

    // Whether a held signal would end the process. It stays pending; ignored ones are taken away.
    bool fatal_pending() const {
        sigset_t pending;
        if (::sigpending(&pending) != 0) return false;
        for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
            if (sigismember(&pending, sig) != 1) continue;
            struct sigaction action {};
            ::sigaction(sig, nullptr, &action);
            if (action.sa_handler != SIG_IGN) return true;
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            timespec zero{};
            ::sigtimedwait(&one, nullptr, &zero);
        }
        return false;
    }

  private:
    sigset_t set_{};
    sigset_t old_{};
    int fd_ = -1;
    bool blocked_ = false;
};

// Standard input past the most the program reads of it, the bound of a named file.
Error input_too_large() {
    return io_error("standard input", core::kFileTooLarge);
}

// Appends `read` to the `line` being read, up to and including its first line feed: true once the
// line is whole. A line longer than the bound throws `input_too_large`.
bool append_within_bound(std::string& line, std::string_view read) {
    const std::size_t lf = read.find('\n');
    const std::size_t take = lf == std::string_view::npos ? read.size() : lf + 1;
    if (line.size() + take > core::kReadLimit) throw input_too_large();
    line.append(read.substr(0, take));
    return lf != std::string_view::npos;
}

// Reads from the terminal up to and including the first line feed (or to the end of input with
// `to_end`). Ctrl-C abandons the read (Interrupted); a held termination signal abandons it too.
std::string read_terminal_input(int fd, const commands::Watcher* cancel, const HeldSignals& held,
                                commands::HiddenRead until) {
    std::string line;
    char buf[512];
    for (;;) {
        pollfd fds[3] = {
            {fd, POLLIN, 0}, {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}, {held.fd(), POLLIN, 0}};
        if (cancel != nullptr && cancel->fired()) throw commands::Interrupted();
        int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw Error(errno_text(errno));
        }
        if (fds[1].revents != 0) throw commands::Interrupted();
        if (fds[2].revents != 0) {
            if (held.fatal_pending()) throw Error("terminated");
            continue;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw Error(errno_text(errno));
        }
        if (n == 0) return line;
        const std::string_view read(buf, static_cast<std::size_t>(n));
        if (until == commands::HiddenRead::to_end) {
            if (line.size() + read.size() > core::kReadLimit) throw input_too_large();
            line.append(read);
        } else if (append_within_bound(line, read)) {
            return line;
        }
    }
}

class FdReader final : public commands::Reader {
  public:
    explicit FdReader(int fd) : fd_(fd) {}

    std::string read_to_string() override {
        std::string text;
        if (!core::read_within_limit(fd_, text)) {
            throw errno == core::kFileTooLarge ? input_too_large() : Error(errno_text(errno));
        }
        if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
        return text;
    }

    // What follows the line in the last block read is dropped: nothing reads on after a line.
    std::string read_line() override {
        std::string text;
        constexpr std::size_t kPiece = 65536;
        const auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
        for (;;) {
            const ssize_t n = ::read(fd_, buf.get(), kPiece);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw Error(errno_text(errno));
            }
            if (n == 0) break;
            if (append_within_bound(text, std::string_view(buf.get(), static_cast<std::size_t>(n)))) break;
        }
        if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
        return text;
    }

    std::string read_hidden(commands::Writer& err, std::string_view prompt, commands::Interrupt* interrupt,
                            commands::HiddenRead until) override {
        if (!is_terminal(fd_)) return Reader::read_hidden(err, prompt, interrupt, until);
        std::string text;
        {
            // Ctrl-C is caught before echo goes off and until it is back, so no moment leaves it off.
            std::unique_ptr<commands::Watcher> ctrl_c = interrupt != nullptr ? interrupt->watch() : nullptr;
            HeldSignals held;
            EchoOff quiet(fd_);
            err.write_all(prompt);
            err.flush();
            try {
                text = read_terminal_input(fd_, ctrl_c.get(), held, until);
            } catch (const commands::Interrupted&) {
                // Put the cursor on a fresh line before the report; echo comes back with `quiet`.
                try {
                    err.write_all("\n");
                } catch (...) {
                    // The interrupt is what the run reports; a line feed that fails adds nothing.
                }
                throw;
            }
        }
        err.write_all("\n");
        return text;
    }

  private:
    int fd_;
};

// The bridge from the SIGINT handler to the watchers. A signal handler can reach nothing but
// process-wide state, so the live watchers' descriptors sit in this fixed table; the handler only
// reads it and writes to eventfds, both async-signal-safe.
constexpr std::size_t kMaxWatchers = 64;
// Each slot holds a descriptor plus one; 0 marks a free slot (static storage starts zeroed).
std::array<std::atomic<int>, kMaxWatchers> g_watcher_fds;

extern "C" void on_sigint(int) {
    const int saved = errno;
    const std::uint64_t one = 1;
    for (auto& slot : g_watcher_fds) {
        const int fd = slot.load(std::memory_order_acquire) - 1;
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        }
    }
    errno = saved;
}

// Registration of watchers; the handler is installed while at least one is registered.
struct SignalRegistry {
    std::mutex mutex;
    std::size_t live = 0;
    bool installed = false;
    struct sigaction previous {};

    // Registers `fd`; returns its slot, or -1 when the handler could not be installed or the table is full.
    int add(int fd) {
        std::lock_guard lock(mutex);
        if (live == 0) {
            struct sigaction sa {};
            sa.sa_handler = on_sigint;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            installed = ::sigaction(SIGINT, &sa, &previous) == 0;
        }
        if (!installed) return -1;
        for (std::size_t i = 0; i < kMaxWatchers; ++i) {
            int expected = 0;
            if (g_watcher_fds[i].compare_exchange_strong(expected, fd + 1)) {
                ++live;
                return static_cast<int>(i);
            }
        }
        if (live == 0) release_handler();
        return -1;
    }

    void remove(int slot) {
        std::lock_guard lock(mutex);
        // Restore the earlier disposition first: a Ctrl-C from here on acts as it did before.
        if (--live == 0) release_handler();
        g_watcher_fds[static_cast<std::size_t>(slot)].store(0, std::memory_order_release);
    }

    void release_handler() {
        if (installed) ::sigaction(SIGINT, &previous, nullptr);
        installed = false;
    }
};

SignalRegistry& registry() {
    static SignalRegistry r;
    return r;
}

class SignalWatcher final : public commands::Watcher {
  public:
    SignalWatcher() {
        read_fd_ = write_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (read_fd_ < 0) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
                read_fd_ = p[0];
                write_fd_ = p[1];
            }
        }
        if (write_fd_ >= 0) slot_ = registry().add(write_fd_);
        if (slot_ < 0) fire();  // no listener: act as if Ctrl-C had come
    }
    ~SignalWatcher() override {
        if (slot_ >= 0) registry().remove(slot_);
        if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
        if (read_fd_ >= 0) ::close(read_fd_);
    }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    int fd() const noexcept override { return read_fd_; }

    bool fired() const noexcept override {
        if (read_fd_ < 0) return true;
        pollfd p{read_fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

  private:
    void fire() noexcept {
        if (write_fd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(write_fd_, &one, sizeof one);
    }

    int read_fd_ = -1;
    int write_fd_ = -1;
    int slot_ = -1;
};

class SignalInterrupt final : public commands::Interrupt {
  public:
    std::unique_ptr<commands::Watcher> watch() override { return std::make_unique<SignalWatcher>(); }
};

}  // namespace

std::unique_ptr<commands::Writer> make_fd_writer(int fd, bool line_buffered) {
    return std::make_unique<FdWriter>(fd, line_buffered);
}

std::unique_ptr<commands::Writer> make_terminal_writer(std::unique_ptr<commands::Writer> inner,
                                                       commands::TerminalCharset charset) {
    return std::make_unique<TerminalWriter>(std::move(inner), charset);
}

std::unique_ptr<commands::Reader> make_fd_reader(int fd) {
    return std::make_unique<FdReader>(fd);
}

std::shared_ptr<commands::Interrupt> make_signal_interrupt() {
    return std::make_shared<SignalInterrupt>();
}

bool is_terminal(int fd) noexcept {
    return ::isatty(fd) == 1;
}

std::size_t terminal_columns(int fd) noexcept {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

commands::HelpWidth help_width(const Console& console) noexcept {
    return {console.stdout_is_terminal ? terminal_columns(STDOUT_FILENO) : 0,
            console.stderr_is_terminal ? terminal_columns(STDERR_FILENO) : 0};
}

WorkingDir current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) return {std::move(cwd), false};
    return {".", ec == std::errc::no_such_file_or_directory};
}

commands::TerminalCharset terminal_charset(const Environment& env) {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const auto it = env.find(name);
        if (it != env.end() && !it->second.empty()) return commands::terminal_charset_of_locale(it->second);
    }
    return commands::terminal_charset_of_locale("");
}

Console make_console(const Environment& env) {
    ::signal(SIGPIPE, SIG_IGN);
    Console c;
    c.terminal_charset = terminal_charset(env);
    c.stdin_is_terminal = is_terminal(STDIN_FILENO);
    c.in = make_fd_reader(STDIN_FILENO);
    c.stdout_is_terminal = is_terminal(STDOUT_FILENO);
    c.out = make_fd_writer(STDOUT_FILENO, /*line_buffered=*/true);
    if (c.stdout_is_terminal) c.out = make_terminal_writer(std::move(c.out), c.terminal_charset);
    c.interrupt = make_signal_interrupt();
    c.err = make_fd_writer(STDERR_FILENO, /*line_buffered=*/false);
    c.stderr_is_terminal = is_terminal(STDERR_FILENO);
    if (c.stderr_is_terminal) c.err = make_terminal_writer(std::move(c.err), c.terminal_charset);
    WorkingDir cwd = current_dir();
    c.cwd = std::move(cwd.path);
    c.cwd_removed = cwd.removed;
    return c;
}

}  // namespace cv::shell
