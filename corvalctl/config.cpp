#include "corvalctl/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unicode/uidna.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "corvalctl/transport.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/system/file_lock.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/system/platform.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/key_path.hpp"
#include "cv-core/text.hpp"
#include "cv-core/unicode_data.hpp"
#include "cv-spec/text/canonical_values.hpp"

namespace cv::shell {
namespace fs = std::filesystem;

namespace {

// The configuration holds API tokens: it and the folders made for it are its owner's alone.
constexpr std::uint32_t kConfigFileMode = 0600;
constexpr std::uint32_t kConfigFolderMode = 0700;

const std::string* find_var(const Environment& env, std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? nullptr : &it->second;
}

// The value of `name` when it is an absolute path; an empty or relative value counts as unset.
const std::string* absolute_var(const Environment& env, std::string_view name) {
    const std::string* value = find_var(env, name);
    return value != nullptr && fs::path(*value).is_absolute() ? value : nullptr;
}

// `dir` in the home folder: HOME when it is an absolute path, else the password database's home of
// the user. Never a relative path, which would take the configuration (and its tokens) from
// whatever folder the program runs in.
fs::path home_base(const Environment& env, const char* dir) {
    const std::string* home = find_var(env, "HOME");
    if (home != nullptr && fs::path(*home).is_absolute()) return fs::path(*home) / dir;
    if (std::optional<fs::path> account = commands::account_home()) return *account / dir;
    throw Error(
        "no home folder: HOME is not set to an absolute path and the password database has none "
        "for this user");
}

// The folder an XDG variable names when it is an absolute path, else `dir` in the home folder. An
// empty or relative value is not a place of its own: it would take the configuration, its tokens
// and the plug-in modules from whatever folder the program runs in.
fs::path xdg_base(const Environment& env, std::string_view variable, const char* dir) {
    if (const std::string* xdg = absolute_var(env, variable)) return fs::path(*xdg);
    return home_base(env, dir);
}

// The variables `CliEnv` keeps: those that place the configuration and the cache, and those root
// judges them by.
constexpr std::string_view kPlaceVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                "CORVALCTL_CONFIG", "SUDO_UID"};

// The variable that names the configuration's folder, when one does (see `config_path`).
std::optional<std::string_view> config_variable(const Environment& env) {
    if (find_var(env, "CORVALCTL_CONFIG") != nullptr) return "CORVALCTL_CONFIG";
    if (absolute_var(env, "XDG_CONFIG_HOME") != nullptr) return "XDG_CONFIG_HOME";
    return std::nullopt;
}

// The user root may act for besides itself: the one sudo names (SUDO_UID) when it is set, else the
// owner of HOME (`su` without "-"). Under sudo, HOME alone vouches for no one: kept by `sudo -E` or a
// sudoers rule, it may be a third user's home, whose files root would then change as them.
std::optional<uid_t> user_root_acts_for(const Environment& env) {
    if (const std::string* sudo = find_var(env, "SUDO_UID")) return commands::uid_from_text(*sudo);
    if (const std::string* home = absolute_var(env, "HOME")) return commands::other_owner_for_root(*home);
    return std::nullopt;
}

// Run as root, refuses `folder`, which `variable` names (HOME, for the folders found in the home),
// unless root would act there as root or as the user it acts for (see `user_root_acts_for`): a
// variable left over from another user's session (`su` without "-", `sudo -E`) would make root
// change a third user's configuration or cache as them, for the caller.
void refuse_third_users_folder(const Environment& env, const fs::path& folder, std::string_view variable) {
    const std::optional<uid_t> owner = commands::other_owner_for_root(folder);
    if (!owner) return;
    const bool under_sudo = find_var(env, "SUDO_UID") != nullptr;
    const std::optional<uid_t> acts_for = user_root_acts_for(env);
    if (owner == acts_for) return;
    const std::string trusted = !under_sudo ? std::string("the owner of HOME")
                                : acts_for  ? "the user sudo names, " + commands::user_display_name(*acts_for)
                                            : std::string("the user sudo names");
    throw Error(fmt::format(
        "refusing the folder {} that {} names: it belongs to {}, not to root or to {}; run corvalctl as {}, "
        "or set {} to a folder of root's",
        lossy_utf8(folder.native()), variable, commands::user_display_name(*owner), trusted,
        commands::user_command_name(*owner), variable));
}

std::string path_text(const fs::path& p) {
    return lossy_utf8(p.native());
}

// ---- reading ----

// "at line L, column C" of a node, or nothing when the parser kept no position for it.
std::string position_text(const toml::source_region& where) {
    if (where.begin.line == 0) return {};
    return " at line " + std::to_string(where.begin.line) + ", column " + std::to_string(where.begin.column);
}

const char* kind_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "floating point";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "local date";
        case toml::node_type::time:
            return "local time";
        case toml::node_type::date_time:
            return "date-time";
        case toml::node_type::none:
            break;
    }
    return "value";
}

[[noreturn]] void type_error(const toml::node& node, std::string_view expected, std::string_view key) {
    std::string text = "invalid type: ";
    text += kind_name(node);
    text += ", expected ";
    text += expected;
    if (!key.empty()) {
        text += " for `";
        text += key;
        text += '`';
    }
    throw Error(text + position_text(node.source()));
}

std::string string_field(const toml::node& node, std::string_view key) {
    const auto* s = node.as_string();
    if (s == nullptr) type_error(node, "a string", key);
    return s->get();
}

Ctx read_ctx(const toml::node& node) {
    const toml::table* table = node.as_table();
    if (table == nullptr) type_error(node, "struct Ctx", {});
    const toml::node* server = table->get("server");
    const toml::node* token = table->get("token");
    if (server == nullptr) throw Error("missing field `server`" + position_text(table->source()));
    if (token == nullptr) throw Error("missing field `token`" + position_text(table->source()));
    Ctx ctx;
    ctx.server = string_field(*server, "server");
    ctx.token = string_field(*token, "token");
    if (const toml::node* ca = table->get("ca_cert")) ctx.ca_cert = fs::path(string_field(*ca, "ca_cert"));
    return ctx;
}

Config config_from_text(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        throw Error(std::string(e.description()) + position_text(e.source()));
    }
    Config config;
    if (const toml::node* current = root.get("current")) config.current = string_field(*current, "current");
    if (const toml::node* contexts = root.get("contexts")) {
        const toml::table* table = contexts->as_table();
        if (table == nullptr) type_error(*contexts, "a table", "contexts");
        for (const auto& [name, node] : *table)
            config.contexts.emplace(std::string(name.str()), read_ctx(node));
    }
    return config;
}

// Runs `f`, which reaches the configuration at `path`, as the owner of its folder: root started with
// a user's home (`sudo -E`, `su` without "-") reads and writes their configuration as them, so their
// links lead only where they could go and whatever is made stays theirs.
template <class F>
decltype(auto) as_config_owner(const fs::path& path, F&& f) {
    return commands::as_owner_of(path.parent_path(), std::forward<F>(f));
}

// The whole file, or nothing when it (or a directory on its path) does not exist.
std::optional<std::string> read_file(const fs::path& path) {
    std::optional<std::string> text =
        as_config_owner(path, [&] { return commands::read_file_if_present(path); });
    if (text && !is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

// ---- writing ----

// A TOML basic string. `what` names the value in the error for text that is not UTF-8.
void append_string(std::string& out, std::string_view s, std::string_view what) {
    if (!is_valid_utf8(s)) throw Error(std::string(what) + " contains invalid UTF-8 characters");
    out += cv::spec::basic_string_text(s);
}

void append_key(std::string& out, std::string_view key) {
    if (cv::core::is_bare_key_segment(key)) {
        out += key;
    } else {
        append_string(out, key, "key");
    }
}

}  // namespace

Environment environment_from(const char* const* envp) {
    Environment env;
    if (envp == nullptr) return env;
    for (; *envp != nullptr; ++envp) {
        std::string_view entry(*envp);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

fs::path config_path(const Environment& env) {
    if (const std::string* explicit_path = find_var(env, "CORVALCTL_CONFIG")) return fs::path(*explicit_path);
    return xdg_base(env, "XDG_CONFIG_HOME", ".config") / "corvalctl" / "config.toml";
}

fs::path cache_dir(const Environment& env) {
    return xdg_base(env, "XDG_CACHE_HOME", ".cache") / "corvalctl";
}

EnvOverrides env_overrides(const Environment& env) {
    auto text = [&](std::string_view name) -> std::optional<std::string> {
        const std::string* v = find_var(env, name);
        if (v == nullptr || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
        return *v;
    };
    EnvOverrides o;
    o.server = text("CORVALCTL_SERVER");
    o.token = text("CORVALCTL_TOKEN");
    if (const std::string* ca = find_var(env, "CORVALCTL_CA_CERT"); ca != nullptr && !ca->empty()) {
        o.ca_cert = fs::path(*ca);
    }
    return o;
}

std::chrono::nanoseconds poll_interval(const Environment& env) {
    const std::string* text = find_var(env, kPollIntervalVar);
    if (text == nullptr || text->empty()) return kDefaultPollInterval;
    const auto ms = parse_u64(*text);
    if (!ms || *ms < 1 || *ms > kMostPollIntervalMs) {
        throw UsageError(fmt::format("{}: expected a whole number from 1 to {}, got {}", kPollIntervalVar,
                                     kMostPollIntervalMs, cv::quoted(*text)));
    }
    return std::chrono::milliseconds(*ms);
}

CliEnv load_cli_env(const Environment& env) {
    CliEnv cli_env;
    cli_env.overrides = env_overrides(env);
    try {
        cli_env.poll_interval = poll_interval(env);
    } catch (const UsageError& e) {
        cli_env.poll_interval_refusal = e.what();
    }
    for (const std::string_view name : kPlaceVariables) {
        if (const std::string* value = find_var(env, name)) cli_env.places.emplace(name, *value);
    }
    return cli_env;
}

fs::path CliEnv::config_path() const {
    if (!config_path_) {
        fs::path path = shell::config_path(places);
        const fs::path folder = path.parent_path();
        refuse_third_users_folder(places, folder.empty() ? fs::path(".") : folder,
                                  config_variable(places).value_or("HOME"));
        config_path_ = std::move(path);
    }
    return *config_path_;
}

fs::path CliEnv::cache_dir() const {
    if (!cache_dir_) {
        fs::path dir = shell::cache_dir(places);
        refuse_third_users_folder(places, dir,
                                  absolute_var(places, "XDG_CACHE_HOME") ? "XDG_CACHE_HOME" : "HOME");
        cache_dir_ = std::move(dir);
    }
    return *cache_dir_;
}

Config load_config(const fs::path& path) {
    return with_context("reading " + path_text(path), [&] {
        std::optional<std::string> text = read_file(path);
        return text ? config_from_text(*text) : Config{};
    });
}

std::string config_text(const Config& config) {
    std::string out;
    if (config.current) {
        out += "current = ";
        append_string(out, *config.current, "current context name");
        out += '\n';
    }
    for (const auto& [name, ctx] : config.contexts) {
        if (!out.empty()) out += '\n';
        out += "[contexts.";
        append_key(out, name);
        out += "]\nserver = ";
        append_string(out, ctx.server, "server");
        out += "\ntoken = ";
        append_string(out, ctx.token, "token");
        out += '\n';
        if (ctx.ca_cert) {
            out += "ca_cert = ";
            append_string(out, ctx.ca_cert->native(), "path");
            out += '\n';
        }
    }
    return out;
}

void save_config(const Config& config, const fs::path& path) {
    const std::string text = config_text(config);
    with_context("writing " + path_text(path), [&] {
        as_config_owner(path, [&] {
            commands::write_private_file(commands::own_link_target(path), text, kConfigFileMode);
        });
    });
}

core::UniqueFd lock_config(const fs::path& path) {
    return with_context("writing " + path_text(path), [&] {
        return as_config_owner(path, [&] {
            // The folders of the configuration are the user's alone: another user who could enter
            // them could put a file of their own in place of the configuration.
            const fs::path parent = path.parent_path();
            if (!parent.empty()) {
                commands::open_folder_path(parent, kConfigFolderMode);
            }
            fs::path lock_path = path;
            lock_path += ".lock";
            return commands::lock_file_waiting(lock_path);
        });
    });
}

void set_context(Config& config, const std::string& name, Ctx ctx) {
    config.contexts.insert_or_assign(name, std::move(ctx));
    config.current = name;
}

void throw_no_context(std::string_view name) {
    throw cv::commands::no_context_error(name);
}

ResolvedContext resolve_context(const Config& config, const std::optional<std::string>& name,
                                const EnvOverrides& overrides) {
    const Ctx* chosen = nullptr;
    if (name) {
        auto it = config.contexts.find(*name);
        if (it == config.contexts.end()) throw_no_context(*name);
        chosen = &it->second;
    } else if (config.current) {
        auto it = config.contexts.find(*config.current);
        if (it != config.contexts.end()) chosen = &it->second;
    }
    ResolvedContext r;
    r.server = overrides.server ? overrides.server : chosen ? std::optional(chosen->server) : std::nullopt;
    r.token = overrides.token ? overrides.token : chosen ? std::optional(chosen->token) : std::nullopt;
    if (chosen != nullptr && overrides.server && !overrides.token) {
        r.stored_for = StoredToken{name ? *name : *config.current, chosen->server};
    }
    return r;
}

namespace {

// Reads the CA file at `path` (see `read_ca_file`). With `refuse_unkept`, the path is one that later
// runs open again by its name: a name of a descriptor of this run, or anything but a regular file
// (a pipe, a FIFO, a device; a folder too with `folders_unkept`, else it fails as a folder read) is
// refused with the error it gives for the reason; a FIFO is never waited on, as the file is opened
// without blocking.
CaCert read_ca(const fs::path& path, std::optional<uid_t> config_owner,
               const std::function<Error(std::string_view why)>& refuse_unkept, bool folders_unkept = false) {
    if (refuse_unkept && commands::names_own_descriptor(path))
        throw refuse_unkept("it names a descriptor, not a file");
    const core::UniqueFd fd = commands::open_trusted_file(path, "CA file", config_owner);
    CaCert ca{path, {}};
    struct stat st {};
    int err = 0;
    if (::fstat(fd.get(), &st) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode) && !folders_unkept) {
        err = EISDIR;
    } else if (!S_ISREG(st.st_mode) && refuse_unkept) {
        throw refuse_unkept("it is not a regular file");
    } else if (!S_ISREG(st.st_mode) && !(S_ISFIFO(st.st_mode) && commands::names_own_descriptor(path))) {
        err = core::kNotRegularFile;
    } else if (!core::read_within_limit(fd.get(), ca.pem, &st)) {
        err = errno;
    }
    if (err != 0) throw Error::context("reading " + path_text(path), Error(errno_text(err)));
    return ca;
}

}  // namespace

CaCert read_ca_file(const fs::path& path, std::optional<uid_t> config_owner) {
    return read_ca(path, config_owner, nullptr);
}

CaCert read_ca_file_to_keep(const fs::path& path, bool named_by_variable) {
    return read_ca(path, std::nullopt, [&](std::string_view why) {
        return Error(
            fmt::format("refusing to keep the CA file {}{}: {}; later runs read it again: give the path "
                        "of a file",
                        path_text(path), named_by_variable ? " that CORVALCTL_CA_CERT names" : "", why));
    });
}

std::optional<fs::path> resolve_ca_cert(const Config& config, const std::optional<std::string>& name,
                                        const EnvOverrides& overrides) {
    if (overrides.ca_cert) return overrides.ca_cert;
    const std::optional<std::string>& which = name ? name : config.current;
    if (!which) return std::nullopt;
    auto it = config.contexts.find(*which);
    if (it == config.contexts.end()) return std::nullopt;
    return it->second.ca_cert;
}

std::optional<CaCert> read_chosen_ca_cert(const Config& config, const std::optional<std::string>& name,
                                          const EnvOverrides& overrides,
                                          const std::optional<fs::path>& config_folder) {
    const std::optional<fs::path> path = resolve_ca_cert(config, name, overrides);
    if (!path) return std::nullopt;
    const std::optional<uid_t> config_owner =
        overrides.token || !config_folder ? std::nullopt : commands::other_owner_for_root(*config_folder);
    if (overrides.ca_cert) return read_ca_file(*path, config_owner);
    // The context's own: kept by `login` for later runs, it must still be a file reached by its name
    // (a folder made at its path since is refused as a FIFO there is).
    const std::string& context = name ? *name : *config.current;
    const std::string& server = config.contexts.at(context).server;
    const auto refuse = [&](std::string_view why) {
        return Error(fmt::format(
            "refusing the CA file {} that context {} keeps: {}; run `corvalctl login --server {} --name {} "
            "--ca-cert FILE` again with the path of a file",
            path_text(*path), context, why, server, context));
    };
    return read_ca(*path, config_owner, refuse, /*folders_unkept=*/true);
}

namespace {

// The ASCII (IDNA, UTS #46 non-transitional) form of a host name, or nothing when it has none.
std::optional<std::string> idna_ascii(std::string_view host) {
    core::need_unicode_data();
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(host.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    if (U_FAILURE(status) || info.errors != 0 || n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The host of a URL as a URL parser normalises it, or nothing when the text has none.
std::optional<std::string> normalised_host(std::string_view url) {
    std::optional<std::string> found = url_host(url);
    if (!found) return std::nullopt;
    const std::string& host = *found;
    // libcurl's own IDN conversion depends on the process locale; ICU's does not.
    const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return (c & 0x80) == 0; });
    std::optional<std::string> normal = ascii ? std::optional(ascii_lower(host)) : idna_ascii(host);
    if (!normal || normal->empty()) return std::nullopt;
    return normal;
}

}  // namespace

std::string context_name_from_server(std::string_view server) {
    std::optional<std::string> host = normalised_host(server);
    return host ? *host : std::string(server);
}

}  // namespace cv::shell
