#include "corvalctl/app.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "corvalctl/login.hpp"
#include "corvalctl/transport.hpp"
#include "corvalctl/version.hpp"
#include "cv-commands/cli/dispatch.hpp"
#include "cv-commands/cli/exit_status.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::shell {
namespace {

// Writes a report; a failure to write it changes nothing.
void write_quietly(commands::Writer& w, std::string_view text) noexcept {
    try {
        w.write_all(text);
    } catch (...) {
        // The report was the last thing to say: a writer that fails it leaves nowhere else to go.
    }
}

void flush_quietly(commands::Writer& w) noexcept {
    try {
        w.flush();
    } catch (...) {
        // As for a report: at the end of a run there is nowhere left to say that a flush failed.
    }
}

}  // namespace

commands::CommandContext make_command_context(Console console, const CliEnv& env,
                                              std::shared_ptr<commands::ApiTransport> api) {
    commands::CommandContext ctx;
    ctx.cwd = console.cwd_removed ? commands::WorkingFolder::removed_folder()
                                  : commands::WorkingFolder(std::move(console.cwd));
    ctx.cache_dir = commands::FolderOnDemand([&env] { return env.cache_dir(); });
    ctx.poll_interval = env.poll_interval;
    ctx.poll_interval_refusal = env.poll_interval_refusal;
    ctx.api = std::move(api);
    ctx.out = std::move(console.out);
    ctx.err = std::move(console.err);
    ctx.in = std::move(console.in);
    ctx.interrupt = std::move(console.interrupt);
    ctx.stdin_is_terminal = console.stdin_is_terminal;
    ctx.stdout_is_terminal = console.stdout_is_terminal;
    ctx.stderr_is_terminal = console.stderr_is_terminal;
    ctx.terminal_charset = console.terminal_charset;
    ctx.output = commands::OutputFormat::table;
    ctx.no_wait = false;
    return ctx;
}

namespace {

// The shell's own commands: `login` and `context` keep the configuration of contexts.
class Shell final : public commands::ShellCommands {
  public:
    explicit Shell(const CliEnv& env) : env_(env) {}
    void login(commands::CommandContext& ctx, const commands::LoginArgs& args) override {
        run_login(args, ctx, env_);
    }
    void context(commands::CommandContext& ctx, const commands::Matches& matches) override {
        run_context_command(matches, ctx, env_);
    }

  private:
    const CliEnv& env_;
};

// The transport of a run whose configuration has no place (no home, or a folder root refuses):
// the commands that talk to no server run as ever, and the first request says why there is none.
class UnplacedConfigTransport final : public commands::ApiTransport {
  public:
    explicit UnplacedConfigTransport(std::exception_ptr why) : why_(std::move(why)) {}
    std::optional<std::string> server_url() const override { return std::nullopt; }
    commands::ApiResponse send(const commands::ApiRequest&, const commands::Watcher*) override {
        std::rethrow_exception(why_);
    }

  private:
    std::exception_ptr why_;
};

// Why root has no server to send to, when that is because sudo gave it its own home: run by sudo
// (SUDO_UID set) with HOME a folder of root's, and no server stored there or given. The user's login
// is in their own home, which `sudo -E` keeps; none when the run is anything else.
std::optional<std::string> root_without_login(const CliEnv& env, const ResolvedContext& chosen) {
    if (chosen.server || ::geteuid() != 0) return std::nullopt;
    const auto sudo = env.places.find("SUDO_UID");
    const auto home = env.places.find("HOME");
    if (sudo == env.places.end() || home == env.places.end() || home->second.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(home->second.c_str(), &st) != 0 || st.st_uid != 0) return std::nullopt;
    return fmt::format(
        "no server: sudo set HOME to {}, root's, where root has no login; run corvalctl without sudo, or "
        "with `sudo -E` to keep your HOME and its login",
        lossy_utf8(home->second));
}

// The transport of a run in which root has no login (see `root_without_login`): requests to the
// management server say why there is none; requests to an agent endpoint go as ever.
class RootWithoutLoginTransport final : public commands::ApiTransport {
  public:
    RootWithoutLoginTransport(std::shared_ptr<commands::ApiTransport> inner, std::string why)
        : inner_(std::move(inner)), why_(std::move(why)) {}
    std::optional<std::string> server_url() const override { return std::nullopt; }
    commands::ApiResponse send(const commands::ApiRequest& request,
                               const commands::Watcher* cancel) override {
        if (!request.agent_endpoint) throw Error(why_);
        return inner_->send(request, cancel);
    }
    void ready_ahead() noexcept override { inner_->ready_ahead(); }

  private:
    std::shared_ptr<commands::ApiTransport> inner_;
    std::string why_;
};

// The transport of the chosen context. The configuration is read only where it has a place; without
// one, CORVALCTL_SERVER and CORVALCTL_TOKEN (with CORVALCTL_CA_CERT, if any) are the whole context.
std::shared_ptr<commands::ApiTransport> context_transport(const commands::Cli& cli, const CliEnv& env) {
    std::optional<std::filesystem::path> config_path;
    try {
        config_path = env.config_path();
    } catch (const Error&) {
        const bool whole_context = env.overrides.server && env.overrides.token && !cli.global.context;
        if (!whole_context) return std::make_shared<UnplacedConfigTransport>(std::current_exception());
    }
    const Config config = config_path ? load_config(*config_path) : Config{};
    // Root with a user's home (`sudo -E`) trusts that user's CA file as it trusts their
    // configuration.
    std::optional<CaCert> ca_cert =
        read_chosen_ca_cert(config, cli.global.context, env.overrides,
                            config_path ? std::optional(config_path->parent_path()) : std::nullopt);
    ResolvedContext chosen = resolve_context(config, cli.global.context, env.overrides);
    std::optional<std::string> no_login = root_without_login(env, chosen);
    std::shared_ptr<commands::ApiTransport> transport = build_http_transport(
        std::move(chosen.server), std::move(chosen.token), std::move(ca_cert), std::move(chosen.stored_for));
    if (no_login)
        return std::make_shared<RootWithoutLoginTransport>(std::move(transport), std::move(*no_login));
    return transport;
}

}  // namespace

int dispatch_command(const commands::Cli& cli, Console console, const CliEnv& env) {
    std::shared_ptr<commands::ApiTransport> api;
    const commands::TopCommand* top =
        cli.matches.path.empty() ? nullptr : commands::find_top_command(cli.matches.path.front());
    if (top == nullptr || !top->before_context) {
        try {
            api = context_transport(cli, env);
        } catch (...) {
            write_quietly(*console.err, "error: " + current_error()->full_text() + "\n");
            return 1;
        }
    }
    commands::CommandContext ctx = make_command_context(std::move(console), env, std::move(api));
    Shell shell(env);
    ctx.shell = &shell;
    const int status = commands::run_command(cli, ctx);
    flush_quietly(*ctx.out);
    return status;
}

int run_cli(const std::vector<std::string>& args, Console console, const CliEnv& env) {
    commands::ParseOutcome parsed =
        commands::parse_command_line(args, version_with_commit(), help_width(console));
    if (!parsed.cli) {
        commands::Writer& to = parsed.to_stdout ? *console.out : *console.err;
        write_quietly(to, parsed.text);
        flush_quietly(to);
        return parsed.status;
    }
    return dispatch_command(*parsed.cli, std::move(console), env);
}

int run(const std::vector<std::string>& args, const Environment& env) {
    // Made first: the report of a run that ran short of memory must need none.
    const std::unique_ptr<commands::Writer> err = make_fd_writer(2, false);
    try {
        Console console = make_console(env);
        const CliEnv cli_env = load_cli_env(env);
        return run_cli(args, std::move(console), cli_env);
    } catch (...) {
        // A refused environment value or memory exhaustion; the report is best effort.
        try {
            const auto error = current_error();
            write_quietly(*err, "error: " + error->full_text() + "\n");
            return commands::exit_code_for(*error);
        } catch (...) {
            // Too short of memory to make even the report's text.
            write_quietly(*err, "error: out of memory\n");
            return 1;
        }
    }
}

}  // namespace cv::shell
