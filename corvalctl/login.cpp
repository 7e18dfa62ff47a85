#include "corvalctl/login.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "corvalctl/transport.hpp"
#include "cv-commands/api.hpp"
#include "cv-commands/client.hpp"
#include "cv-commands/output.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-core/token.hpp"

namespace cv::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The terminal's echo, off for the life of this guard and put back as it was on every way out.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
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

// Reads from the terminal up to and including the first line feed, or to the end of input. Ctrl-C
// abandons the read (Interrupted); a held termination signal abandons it too.
std::string read_terminal_line(int fd, const commands::Watcher* cancel, const HeldSignals& held) {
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
        line.append(buf, static_cast<std::size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl + 1);
            return line;
        }
    }
}

std::string trimmed(std::string_view text) {
    return std::string(trim_unicode(text));
}

// A path made absolute against the working directory, without looking at the file system.
fs::path absolute_path(const fs::path& path) {
    if (path.empty()) throw Error("cannot make an empty path absolute");
    if (path.is_absolute()) return path;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw Error(ec.message());
    return cwd / path;
}

// "--server must be an http(s) URL" unless `server` starts with "https://", or with "http://" and
// names a loopback host (a bearer token never crosses the network in clear text).
void check_server(const std::string& server) {
    if (server.starts_with("https://")) return;
    if (!server.starts_with("http://")) throw UsageError("--server must be an http(s) URL");
    if (!url_host_is_loopback(server)) {
        throw UsageError(
            "--server must be an http(s) URL, and plain http:// only for a loopback host (localhost, "
            "127.0.0.0/8, [::1]): the API token would travel in clear text");
    }
}

std::string identity_text(const json& me) {
    std::string tenant;
    if (me.is_object()) {
        auto t = me.find("tenant");
        auto p = me.find("platform");
        if (t != me.end() && t->is_object() && t->contains("slug") && (*t)["slug"].is_string()) {
            tenant = " in tenant " + (*t)["slug"].get<std::string>();
        } else if (p != me.end() && p->is_boolean() && p->get<bool>()) {
            tenant = " on the platform";
        }
    }
    std::string name = "?";
    if (me.is_object()) {
        auto d = me.find("display_name");
        if (d != me.end() && d->is_string()) name = d->get<std::string>();
    }
    return name + tenant;
}

void write_to(commands::Writer& w, std::string_view text) {
    w.write_all(text);
}

}  // namespace

std::string prompt_line(Console& console, std::string_view prompt) {
    if (!console.stdin_is_terminal) {
        const std::string all = console.in->read_to_string();
        std::string_view line = all;
        if (auto nl = line.find('\n'); nl != std::string_view::npos) {
            line = line.substr(0, nl);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        return trimmed(line);
    }
    std::string line;
    {
        // Ctrl-C is caught before echo goes off and until it is back, so no moment leaves it off.
        std::unique_ptr<commands::Watcher> ctrl_c = console.interrupt ? console.interrupt->watch() : nullptr;
        HeldSignals held;
        EchoOff quiet(STDIN_FILENO);
        console.err->write_all(prompt);
        console.err->flush();
        try {
            line = read_terminal_line(STDIN_FILENO, ctrl_c.get(), held);
        } catch (const commands::Interrupted&) {
            // Put the cursor on a fresh line before the report; echo comes back with `quiet`.
            try {
                console.err->write_all("\n");
            } catch (...) {
            }
            throw;
        }
    }
    console.err->write_all("\n");
    if (!is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
    return trimmed(line);
}

void run_login(const commands::LoginArgs& args, Console& console, const CliEnv& env) {
    std::string server = args.server;
    while (server.ends_with('/')) server.pop_back();
    check_server(server);

    const std::string prefix(core::kTokenPrefix);
    const std::string token = prompt_line(console, "API token (" + prefix + "\u2026): ");
    if (!token.starts_with(prefix)) throw UsageError("an API token starts with " + prefix);

    std::optional<fs::path> ca_cert;
    if (args.ca_cert) {
        ca_cert = absolute_path(fs::path(*args.ca_cert));
    } else if (env.overrides.ca_cert) {
        // Stored with the context, so it must not depend on where the next run starts.
        ca_cert = absolute_path(*env.overrides.ca_cert);
    }

    json me;
    {
        auto transport = build_http_transport(server, token, ca_cert);
        try {
            me = commands::api_get(*transport, "/api/v1/me");
        } catch (...) {
            const std::string text = current_error()->full_text();
            if (text.find("certificate") != std::string::npos ||
                text.find("UnknownIssuer") != std::string::npos) {
                throw Error(
                    fmt::format("cannot reach {} over TLS: {}\nIf the server uses a private CA, pass it with "
                                "--ca-cert FILE "
                                "(or CORVALCTL_CA_CERT).",
                                server, text));
            }
            throw Error(fmt::format("{} did not accept the token: {}", server, text));
        }
    }

    const std::string name = args.name ? *args.name : context_name_from_server(server);
    Config config = load_config(env.config_path);
    set_context(config, name, Ctx{server, token, ca_cert});
    save_config(config, env.config_path);

    write_to(*console.out,
             fmt::format("logged in to {} as {}; context {}\n", server, identity_text(me), name));
}

void run_context_command(const commands::Matches& matches, Console& console, const CliEnv& env,
                         commands::OutputFormat output) {
    Config config = load_config(env.config_path);
    const std::string sub = matches.path.size() > 1 ? matches.path[1] : std::string();
    if (sub == "use") {
        const std::string name = matches.get("name").value_or(std::string());
        if (config.contexts.find(name) == config.contexts.end()) throw_no_context(name);
        config.current = name;
        save_config(config, env.config_path);
        write_to(*console.out, fmt::format("using context {}\n", name));
        return;
    }
    if (sub != "list") throw Error("unknown context command " + cv::quoted(sub));

    auto is_current = [&](const std::string& name) { return config.current && *config.current == name; };
    if (output == commands::OutputFormat::json) {
        json list = json::array();
        for (const auto& [name, ctx] : config.contexts) {
            list.push_back(json{{"current", is_current(name)}, {"name", name}, {"server", ctx.server}});
        }
        write_to(*console.out, commands::json_pretty_text(list));
        return;
    }
    std::vector<commands::TableRow> rows;
    rows.reserve(config.contexts.size());
    for (const auto& [name, ctx] : config.contexts) {
        rows.push_back({is_current(name) ? "*" : "", name, ctx.server});
    }
    write_to(*console.out, commands::render_table({"CURRENT", "NAME", "SERVER"}, rows));
}

}  // namespace cv::shell
