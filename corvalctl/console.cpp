#include "corvalctl/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::shell {

namespace {

// Writes all of `bytes` to `fd`, continuing partial writes.
void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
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

class FdReader final : public commands::Reader {
  public:
    explicit FdReader(int fd) : fd_(fd) {}

    std::string read_to_string() override {
        std::string text;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw Error(errno_text(errno));
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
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

std::unique_ptr<commands::Reader> make_fd_reader(int fd) {
    return std::make_unique<FdReader>(fd);
}

std::shared_ptr<commands::Interrupt> make_signal_interrupt() {
    return std::make_shared<SignalInterrupt>();
}

bool is_terminal(int fd) noexcept {
    return ::isatty(fd) == 1;
}

std::filesystem::path current_dir_or_dot() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return ".";
    return cwd;
}

Console make_console() {
    ::signal(SIGPIPE, SIG_IGN);
    Console c;
    c.stdin_is_terminal = is_terminal(STDIN_FILENO);
    c.in = make_fd_reader(STDIN_FILENO);
    c.stdout_is_terminal = is_terminal(STDOUT_FILENO);
    c.out = make_fd_writer(STDOUT_FILENO, /*line_buffered=*/true);
    c.interrupt = make_signal_interrupt();
    c.err = make_fd_writer(STDERR_FILENO, /*line_buffered=*/false);
    c.stderr_is_terminal = is_terminal(STDERR_FILENO);
    c.cwd = current_dir_or_dot();
    return c;
}

}  // namespace cv::shell
