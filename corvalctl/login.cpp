/*
 * Signs a user in to a server and switches between or lists the stored logins, all kept in the one
 * configuration file named by the environment. A login runs strictly in order: clean and check the
 * URL, obtain the token, load a CA file if one is named, ask the server who the token belongs to,
 * and only then write the context. A failure before that last step therefore leaves the
 * configuration untouched. Both writing paths take the configuration lock and load the file under
 * it before saving, so that a concurrent run's change is not lost. Failures leave as exceptions
 * for the caller to report.
 */
#include "corvalctl/login.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "corvalctl/transport.hpp"
#include "cv-commands/api/client.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-core/token.hpp"

namespace cv::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns an owned copy, because callers pass views into local strings that end with their
// function.
std::string trimmed(std::string_view text) {
    return std::string(trim_unicode(text));
}

// A path made absolute against the working folder, without looking at the file system.
fs::path absolute_path(const commands::WorkingFolder& cwd, const fs::path& path) {
    if (path.empty()) throw Error("cannot make an empty path absolute");
    const fs::path joined = cwd / path;  // a removed working folder refuses a relative path
    if (joined.is_absolute()) return joined;
    std::error_code ec;
    // The error_code form keeps a failure in the cv::Error family instead of letting a
    // filesystem_error out.
    const fs::path full = fs::current_path(ec);
    if (ec) throw Error(ec.message());
    return full / path;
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

// Turns the server's answer into text for the login message, tolerating absent or mistyped fields.
// {"display_name":"Ada","tenant":{"slug":"acme"}} gives "Ada in tenant acme"; with "platform":true
// and no usable slug it gives "Ada on the platform"; an answer that is not an object gives "?".
std::string identity_text(const json& me) {
    std::string tenant;
    if (me.is_object()) {
        auto t = me.find("tenant");
        auto p = me.find("platform");
        // The contains test must come before the indexing: `me` is const, and indexing a const
        // JSON object by a missing key is undefined behaviour.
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

std::string prompt_line(commands::CommandContext& ctx, std::string_view prompt) {
    if (!ctx.stdin_is_terminal) {
        const std::string first = ctx.in->read_line();
        std::string_view line = first;
        if (auto nl = line.find('\n'); nl != std::string_view::npos) {
            line = line.substr(0, nl);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        return trimmed(line);
    }
    const std::string line =
        ctx.in->read_hidden(*ctx.err, prompt, ctx.interrupt.get(), commands::HiddenRead::line);
    // Checked on the raw line, so malformed bytes end in an error instead of becoming part of the
    // returned text.
    if (!is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
    return trimmed(line);
}

namespace {

// Root started with another user's home (`sudo -E`, `su` without "-") would leave its token in that
// user's configuration, as a file of root's the user can no longer read: refused before anything is
// asked, with the two ways that work.
void refuse_root_login_for_other_user(const fs::path& config) {
    // Looks at the folder rather than the file, since a first login has no configuration file yet.
    const std::optional<uid_t> owner = commands::other_owner_for_root(config.parent_path());
    if (!owner) return;
    throw Error(fmt::format(
        "refusing to store root's login in {}: its folder belongs to {}; run `corvalctl login` as {}, or "
        "as root with root's own home (`sudo -H`)",
        lossy_utf8(config.native()), commands::user_display_name(*owner),
        commands::user_command_name(*owner)));
}

}  // namespace

void run_login(const commands::LoginArgs& args, commands::CommandContext& ctx, const CliEnv& env) {
    std::string server = args.server;
    while (server.ends_with('/')) server.pop_back();
    check_server(server);
    refuse_root_login_for_other_user(env.config_path());

    const std::string prefix(core::kTokenPrefix);
    const std::string token = prompt_line(ctx, "API token (" + prefix + "\u2026): ");
    // A local check, so a mistyped token is refused before the CA file is read or a request is
    // sent.
    if (!token.starts_with(prefix)) throw UsageError("an API token starts with " + prefix);

    // The command-line option wins over the environment's setting; with neither, no CA path is
    // stored.
    std::optional<fs::path> ca_cert;
    if (args.ca_cert) {
        ca_cert = absolute_path(ctx.cwd, fs::path(*args.ca_cert));
    } else if (env.overrides.ca_cert) {
        // Stored with the context, so it must not depend on where the next run starts.
        ca_cert = absolute_path(ctx.cwd, *env.overrides.ca_cert);
    }
    std::optional<CaCert> ca;
    // The content read here serves this one request, while the context keeps only the path. The
    // second argument is true when the path came from the environment rather than the option.
    if (ca_cert) ca = read_ca_file_to_keep(*ca_cert, !args.ca_cert);

    json me;
    {
        // Built outside the try block, so an error in setting up the transport keeps its own
        // wording. The token is passed by copy because it is stored later; the CA content is not
        // needed again and is moved.
        auto transport = build_http_transport(server, token, std::move(ca));
        try {
            me = commands::api_get_required_json(*transport, "/api/v1/me");
        } catch (...) {
            // The wording of the error picks the message: text containing "certificate" gets the
            // hint about a private CA, other text does not.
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
    // Taken only after the prompt and the request, so a slow user or server does not hold up other
    // runs. It stays held until the function returns, which covers the load, the change and the
    // save.
    const core::UniqueFd lock = lock_config(env.config_path());
    Config config = load_config(env.config_path());
    set_context(config, name, Ctx{server, token, ca_cert});
    save_config(config, env.config_path());

    write_to(*ctx.out, fmt::format("logged in to {} as {}; context {}\n", server,
                                   commands::cell_text(identity_text(me), commands::cell_form(ctx)), name));
}

void run_context_command(const commands::Matches& matches, commands::CommandContext& ctx, const CliEnv& env) {
    Config config = load_config(env.config_path());
    // The subcommand is the second element of the path; without one the name is empty and ends at
    // the "unknown context command" error.
    const std::string sub = matches.path.size() > 1 ? matches.path[1] : std::string();
    if (sub == "use") {
        // Root started with another user's home writes their file as them, so it stays theirs.
        const commands::OwnerIds as_owner = commands::act_as_owner_of(env.config_path().parent_path());
        const std::string name = matches.get("name").value_or(std::string());
        // A first look without the lock, so an unknown name fails before the lock is taken.
        // `as_owner` is declared ahead of the lock and so outlives it, lasting past the save.
        if (config.contexts.find(name) == config.contexts.end()) throw_no_context(name);
        // Read again under the lock: another run may have changed the file since.
        const core::UniqueFd lock = lock_config(env.config_path());
        config = load_config(env.config_path());
        if (config.contexts.find(name) == config.contexts.end()) throw_no_context(name);
        config.current = name;
        save_config(config, env.config_path());
        write_to(*ctx.out, fmt::format("using context {}\n", name));
        return;
    }
    if (sub != "list") throw Error("unknown context command " + cv::quoted(sub));

    // Without a current context this is false for every name, so no entry is marked. It refers to
    // `config` itself rather than a copy.
    auto is_current = [&](const std::string& name) { return config.current && *config.current == name; };
    if (ctx.output == commands::OutputFormat::json) {
        // Made an array explicitly: with no contexts the output is an empty list, where a default
        // JSON value would print null.
        json list = json::array();
        for (const auto& [name, stored] : config.contexts) {
            list.push_back(json{{"current", is_current(name)}, {"name", name}, {"server", stored.server}});
        }
        write_to(*ctx.out, commands::json_pretty_text(list));
        return;
    }
    std::vector<commands::TableRow> rows;
    rows.reserve(config.contexts.size());
    for (const auto& [name, stored] : config.contexts) {
        rows.push_back({is_current(name) ? "*" : "", name, stored.server});
    }
    write_to(*ctx.out, commands::render_table({"CURRENT", "NAME", "SERVER"}, rows, commands::cell_form(ctx)));
}

}  // namespace cv::shell
