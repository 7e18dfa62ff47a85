// Where the client keeps its configuration and cache, the configuration file with its named
// contexts, and which server, token and CA file one run uses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvalctl/transport.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::shell {

// The process environment as one run sees it: variable name to value (bytes, unchanged).
using Environment = std::map<std::string, std::string, std::less<>>;

// Builds an Environment from a NUL-terminated "NAME=value" array such as `environ`.
Environment environment_from(const char* const* envp);

// Overrides of the chosen context from the environment. The server and the token count as absent
// when unset, empty or not valid UTF-8; the CA path when unset or empty (any bytes otherwise).
struct EnvOverrides {
    std::optional<std::string> server;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> ca_cert;
};

// The wait between the polls of `rollout wait` and of a server operation.
inline constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(2);
// Shortens that wait for the program's own tests; not meant for users. Whole milliseconds, at most
// the default, never zero (the loops would spin).
inline constexpr std::string_view kPollIntervalVar = "CORVALCTL_POLL_INTERVAL_MS";
inline constexpr std::uint64_t kMostPollIntervalMs = 2000;

// What the run reads from the environment at start. The places of the configuration and of the
// cache are found only when a command first asks for them, so a command that needs neither (`status`,
// `diff`) runs without a home.
struct CliEnv {
    EnvOverrides overrides;
    std::chrono::nanoseconds poll_interval = kDefaultPollInterval;
    // The refusal of an unusable CORVALCTL_POLL_INTERVAL_MS, reported only by a command that polls.
    std::optional<std::string> poll_interval_refusal;
    // The variables that place the configuration and the cache, and those root judges them by.
    Environment places;

    // `config_path` and `cache_dir` of `places`, found on first use; each throws what they throw.
    // Run as root, the folder (the one CORVALCTL_CONFIG, XDG_CONFIG_HOME or XDG_CACHE_HOME names, or
    // the one in HOME) is refused unless it belongs to root or to the user root acts for: the user
    // sudo names (SUDO_UID) when that is set, else the owner of HOME. Root would act there as a third
    // user, for the caller. The refusal: "refusing the folder {} that {variable} names: it belongs to
    // {}, not to root or to {the owner of HOME | the user sudo names[, {user}]}; run corvalctl as {},
    // or set {variable} to a folder of root's".
    std::filesystem::path config_path() const;
    std::filesystem::path cache_dir() const;

  private:
    mutable std::optional<std::filesystem::path> config_path_;
    mutable std::optional<std::filesystem::path> cache_dir_;
};

// One stored context.
struct Ctx {
    std::string server;
    std::string token;
    std::optional<std::filesystem::path> ca_cert;

    bool operator==(const Ctx&) const = default;
};

// The configuration file's record. Names are compared bytewise and exactly.
struct Config {
    std::optional<std::string> current;
    std::map<std::string, Ctx, std::less<>> contexts;

    bool operator==(const Config&) const = default;
};

// The server and token one run talks to; either may be absent.
struct ResolvedContext {
    std::optional<std::string> server;
    std::optional<std::string> token;
    // Set when the token is a context's but the server comes from CORVALCTL_SERVER: the token may go
    // only to the server that context stores it for (the transport checks).
    std::optional<StoredToken> stored_for;
};

// CORVALCTL_CONFIG as it is when set (even empty); else $XDG_CONFIG_HOME when it is an absolute path
// (an empty or relative value counts as unset), or {home}/.config; followed by
// "corvalctl/config.toml". The home is $HOME when that is an absolute path, else the user's home in
// the password database; with neither, "no home folder: ..." is thrown.
std::filesystem::path config_path(const Environment& env);
// $XDG_CACHE_HOME when it is an absolute path, else {home}/.cache; followed by "corvalctl". The home
// as above.
std::filesystem::path cache_dir(const Environment& env);
EnvOverrides env_overrides(const Environment& env);
// The default poll interval, or CORVALCTL_POLL_INTERVAL_MS when set and not empty; any other value
// than a whole number from 1 to 2000 throws a UsageError naming the variable.
std::chrono::nanoseconds poll_interval(const Environment& env);
// Never throws for the poll interval: its refusal is kept in `poll_interval_refusal`. Looks at no
// folder: the places are found when asked for.
CliEnv load_cli_env(const Environment& env);

// A missing file is the empty Config. An unreadable or invalid file throws "reading {path}" with the
// reader's error (naming line and column) as its cause. Unknown keys are ignored.
Config load_config(const std::filesystem::path& path);
// The file's text: `current` first when set, then the contexts in name order. Throws when a value
// cannot be written as text ("path contains invalid UTF-8 characters").
std::string config_text(const Config& config);
// Writes the whole file privately (mode 0600), creating missing directories. When the file is a link
// of this user (into a dotfiles folder, say), the file it leads to is replaced and the link stays.
void save_config(const Config& config, const std::filesystem::path& path);
// Held by every command that changes the file from its load to its save, so two runs at once never
// lose each other's change (the later one waits): an exclusive lock on "{path}.lock", created at
// mode 0600 with the missing directories. A failure throws "writing {path}" with the reason.
core::UniqueFd lock_config(const std::filesystem::path& path);

// Stores `ctx` under `name`, replacing a context of that name whole, and makes it current.
void set_context(Config& config, const std::string& name, Ctx ctx);

// The server and token of the explicitly named context (an unknown name throws "no context {}"),
// else of the current one (a dangling `current` is no context); each override wins over its field.
// A context's token paired with the CORVALCTL_SERVER override is marked `stored_for` its context.
ResolvedContext resolve_context(const Config& config, const std::optional<std::string>& name,
                                const EnvOverrides& overrides);
// The CA file at `path`, opened once: it is refused when anyone but this user and root could change
// it (see `commands::open_trusted_file`), since another user who swapped the certificates in it could
// answer at the server's address and receive the token, and its text is read from the descriptor
// that check was made on. `config_owner`, the user whose configuration root runs with (`sudo -E`),
// is trusted as the configuration is. A path that leads nowhere throws "CA file {path}: No such file
// or directory"; a failed read "reading {path}" with the reason.
CaCert read_ca_file(const std::filesystem::path& path, std::optional<uid_t> config_owner = std::nullopt);
// The CA file `login` keeps with a context, read as `read_ca_file` reads it. Later runs open it again
// by its path, so a name of one of this run's descriptors (`--ca-cert <(…)`, "/dev/fd/3",
// "/dev/stdin") and anything else that is no regular file (a FIFO, a device) is refused before it is
// read, never waited on: "refusing to keep the CA file {path}[ that CORVALCTL_CA_CERT names]:
// {it names a descriptor, not a file | it is not a regular file}; later runs read it again: give the
// path of a file".
CaCert read_ca_file_to_keep(const std::filesystem::path& path, bool named_by_variable);

// The CA file's path: the override when set, else that of the named (or current) context; none
// otherwise.
std::optional<std::filesystem::path> resolve_ca_cert(const Config& config,
                                                     const std::optional<std::string>& name,
                                                     const EnvOverrides& overrides);

// The CA file `resolve_ca_cert` names, read by `read_ca_file`. Run as root, the CA files of the user
// whose folder `config_folder` (the configuration's) is are trusted unless the token comes from
// CORVALCTL_TOKEN: the configuration's own token is theirs to give away already. That owner is looked
// for only when there is a CA file to judge. CORVALCTL_CA_CERT may name a descriptor or a pipe of this
// run; a context's CA, kept for every run, is refused at once when it no longer leads to a file by its
// name (a descriptor's name, a FIFO made there since): "refusing the CA file {path} that context
// {name} keeps: {why, as `read_ca_file_to_keep` gives it}; run `corvalctl login --server {server}
// --name {name} --ca-cert FILE` again with the path of a file".
std::optional<CaCert> read_chosen_ca_cert(const Config& config, const std::optional<std::string>& name,
                                          const EnvOverrides& overrides,
                                          const std::optional<std::filesystem::path>& config_folder);

// The error for a context name that the file does not hold.
[[noreturn]] void throw_no_context(std::string_view name);

// The host of a server URL as a URL parser normalises it (lower case, IDNA form, IPv6 in brackets,
// no port or path); the text unchanged when it has no host.
std::string context_name_from_server(std::string_view server);

}  // namespace cv::shell
