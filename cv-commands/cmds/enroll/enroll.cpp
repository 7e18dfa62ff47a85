// `agent enroll`: its grammar, the reading of its record from the parse result, and the enrolment:
// the request to the agent listener, then the files written or printed (files.cpp, text.cpp).
#include "cv-commands/cmds/enroll/enroll.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cv-alloy/import.hpp"
#include "cv-commands/api/agent_url.hpp"
#include "cv-commands/api/client.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/enroll/files.hpp"
#include "cv-commands/cmds/enroll/text.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/text.hpp"
#include "cv-core/token.hpp"
#include "cv-lscl/agent_setup.hpp"

namespace cv::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Enrols an agent by posting to the agent listener and turning the reply into files or printed
// text. `enroll_agent` sets the order: option checks, listener URL and host name, client identity,
// the optional reuse probe, the enrolment request, the check of the reply's texts, and last the
// writer for the agent kind. The probe and the enrolment share the URL, the identity and the
// cancel options. A kept file that passes the probe ends the command before the enrolment request.
// The grammar and its reader are tied to the rest only through EnrollArgs.
constexpr std::string_view kAlloyGetConfig = "/agent/v1/alloy/collector.v1.CollectorService/GetConfig";

// The enumerator's value is the index, so the name list must follow the enumerators' order from
// zero. The name also becomes a segment of the request paths, so renaming a kind changes its URLs.
std::string_view kind_name(EnrollAgentKind kind) {
    return enum_names<EnrollAgentKind>()[static_cast<std::size_t>(kind)];
}

// The option checks that need no file and no request, in the order a user meets them.
void check_options(const CommandContext& ctx, const EnrollArgs& args) {
    // Both options shape the telegraf output only, so giving either with another kind is a usage
    // error instead of being ignored.
    if (args.agent != EnrollAgentKind::telegraf && (args.format || args.telegraf_bin)) {
        throw UsageError("--format and --telegraf-bin apply only to telegraf");
    }
    if (!args.out && args.agent == EnrollAgentKind::vector && ctx.platform.is_windows()) {
        throw UsageError(
            "Vector on Windows: pass --out FILE for its bootstrap, or use the Windows installer");
    }
    // The reverse of the Vector rule: without --out, Alloy is accepted only on Windows. With
    // --out, both kinds pass on every platform.
    if (!args.out && args.agent == EnrollAgentKind::alloy && !ctx.platform.is_windows()) {
        throw UsageError("installing the Alloy service needs Windows; give --out FILE");
    }
}

// The explicit URL wins, then one derived from the configured server. The grammar ties --agent-url
// to an environment variable, so args.agent_url may also come from there.
std::string agent_url_of(const CommandContext& ctx, const EnrollArgs& args) {
    if (args.agent_url) return *args.agent_url;
    if (const auto server = ctx.api->server_url()) return agent_url_for_server(*server);
    throw no_agent_url_error();
}

// The path made absolute against the working directory without touching the file system, as text.
std::optional<std::string> absolute_path_string(const CommandContext& ctx,
                                                const std::optional<std::string>& path) {
    // An absent path stays absent, and enrollment_body sends it as null.
    if (!path) return std::nullopt;
    const fs::path joined = ctx.cwd / fs::path(*path);
    // When no full path can be formed, the plain join is used. The conversion to UTF-8 is lossy
    // because the text goes into a JSON body, so a name with other bytes does not arrive exactly.
    return lossy_utf8(ctx.platform.lexical_full_path(joined).value_or(joined).native());
}

// The client certificate and key, read once: they serve the reuse probe, the enrolment and the
// copies under --root, so a pipe serves as well as a file. Telegraf is sent their paths and reads
// them again each time it starts: for it they must be regular files.
std::optional<ClientCert> client_identity(const CommandContext& ctx, const EnrollArgs& args) {
    // Half a pair counts as no identity. On the command line this does not arise, as --cert and
    // --key each require the other.
    if (!args.cert || !args.key) return std::nullopt;
    auto read = [&](const std::string& given) {
        const fs::path path = ctx.cwd / fs::path(given);
        auto fail = [&](int errnum) {
            // core::kNotRegularFile arrives through the same parameter as the errno values but is
            // not a system error, so it is sorted out before errno_text is asked for a message.
            if (errnum == core::kNotRegularFile) {
                return Error(
                    fmt::format("{} is not a regular file: telegraf reads its certificate and key "
                                "from their paths each time it starts",
                                given));
            }
            return Error(fmt::format("reading {}", given), Error(errno_text(errnum)));
        };
        // Only telegraf takes the strict reader. The path is already joined to ctx.cwd, so
        // AT_FDCWD matters only if that directory is itself relative.
        if (args.agent == EnrollAgentKind::telegraf)
            return core::read_regular_file(AT_FDCWD, path.c_str(), fail);
        return core::read_named_file(path.c_str(), fail);
    };
    // Braced initialisation runs left to right: the certificate is read first, and its error is
    // the one reported when both files are unreadable.
    return ClientCert{read(*args.cert), read(*args.key)};
}

// Both the probe and the enrolment pass through here, which sends them to the same listener.
ApiRequest agent_request(ApiRequest request, const std::string& agent_url) {
    request.agent_endpoint = std::optional<std::string>(agent_url);
    return request;
}

// The options keep a bare pointer, so the watcher must outlive each call made with them. The
// pointer is null when there is no interrupt source.
CallOptions call_options(const std::unique_ptr<Watcher>& watcher) {
    CallOptions options;
    options.cancel = watcher.get();
    return options;
}

// The agent token stored in the kept file, by kind; nothing (enrol) when there is none.
std::optional<std::string> kept_token(EnrollAgentKind kind, std::string_view text) {
    switch (kind) {
        case EnrollAgentKind::telegraf:
            return existing_telegraf_token(text);
        case EnrollAgentKind::vector:
            // The token is a view, so it is copied into a string the caller can keep independently
            // of the file text.
            return vector_bootstrap_token(text).transform([](std::string_view t) { return std::string(t); });
        case EnrollAgentKind::logstash:
            // Two steps: find the configuration URL in the environment file, then the token inside
            // that URL. If either finds nothing, the result is empty and the agent enrols again.
            return lscl::config_url_from_env_file(text)
                .and_then(lscl::token_from_pipeline_url)
                .transform([](std::string_view t) { return std::string(t); });
        case EnrollAgentKind::alloy:
            return alloy::alloy_remotecfg_bearer_token(text);
        // enroll_agent refuses --reuse for this kind before any probe, so the case only completes
        // the switch.
        case EnrollAgentKind::corvalith_agent:
            break;
    }
    return std::nullopt;
}

ApiRequest reuse_probe(EnrollAgentKind kind, const std::string& token,
                       const std::optional<ClientCert>& identity) {
    ApiRequest probe;
    switch (kind) {
        case EnrollAgentKind::logstash:
            // The listener's protocol puts the token in the path; it never carries the identity.
            return request_new(HttpMethod::GET, fmt::format("/agent/v1/logstash/{}/pipeline.conf",
                                                            encode_path_segment(token)));
        case EnrollAgentKind::alloy:
            // The headers follow the Connect protocol for a unary call with a binary protobuf
            // message. No body is set: zero bytes are a valid message with all fields at their
            // defaults.
            probe = request_header(request_new(HttpMethod::POST, std::string(kAlloyGetConfig)),
                                   "authorization", "Bearer " + token);
            probe = request_header(std::move(probe), "content-type", "application/proto");
            probe = request_header(std::move(probe), "connect-protocol-version", "1");
            break;
        // Telegraf and vector come here: a plain GET of the agent's own configuration, authorised
        // by the kept token.
        default:
            probe = request_header(
                request_new(HttpMethod::GET, fmt::format("/agent/v1/{}/config", kind_name(kind))),
                "authorization", "Bearer " + token);
            break;
    }
    // Reached by the header-based probes only, since the Logstash case has already returned.
    probe.client_cert = identity;
    return probe;
}

// Whether the kept --out file stays: its token is still accepted by the listener.
bool keep_enrolled_file(const CommandContext& ctx, const EnrollArgs& args,
                        const std::optional<ClientCert>& identity, const std::string& agent_url,
                        const CallOptions& options) {
    std::optional<std::string> text;
    try {
        // args.out must be set here. The grammar ensures it by making --reuse require --out; a
        // caller that fills EnrollArgs itself has to do the same.
        text = read_file_if_present(ctx.cwd / fs::path(*args.out));
    } catch (const Error&) {
        return false;  // unreadable: enrol again
    }
    // A missing file and one that is not UTF-8 both lead to a new enrolment, not to an error.
    if (!text || !is_valid_utf8(*text)) return false;
    const std::optional<std::string> token = kept_token(args.agent, *text);
    if (!token) return false;
    // An empty token means a new enrolment for telegraf and vector. For logstash and alloy it goes
    // on to the probe, and the listener's answer decides.
    if (token->empty() &&
        (args.agent == EnrollAgentKind::telegraf || args.agent == EnrollAgentKind::vector)) {
        return false;
    }
    ApiRequest probe = agent_request(reuse_probe(args.agent, *token, identity), agent_url);
    ApiResponse reply;
    try {
        // The status is needed as an answer here: a 401 must come back as a reply, because it
        // means the token was refused.
        reply = send_with_retries(*ctx.api, std::move(probe), options);
    } catch (const Interrupted&) {
        // Passed on unchanged, so that an interrupt is not rewrapped below as an ordinary Error.
        throw;
    } catch (const Error& e) {
        // The Logstash probe carries the token in its path, and a transport error names the URL.
        std::string message = e.full_text();
        // The URL holds the encoded form of the token, so that form is searched for, not the raw
        // text.
        const std::string encoded = encode_path_segment(*token);
        // The emptiness test matters for a kept logstash or alloy token that is empty: find("")
        // matches at position 0 each time, and the loop would never end.
        for (std::size_t at; !encoded.empty() && (at = message.find(encoded)) != std::string::npos;) {
            message.replace(at, encoded.size(), "{token}");
        }
        throw Error(std::move(message));
    }
    // Only a 401 leads to a new enrolment. Any other status keeps the file, so a 503 from a
    // listener in trouble does not replace a working token.
    return reply.status != 401;
}

json enrollment_body(const CommandContext& ctx, const EnrollArgs& args, const std::string& host) {
    json body = json::object();
    body["hostname"] = host;
    body["os"] = ctx.platform.os;
    body["arch"] = ctx.platform.arch;
    // An option that was not given is sent as an explicit null, so the key is present in the body
    // either way.
    auto optional_text = [](const std::optional<std::string>& value) {
        return value ? json(*value) : json(nullptr);
    };
    switch (args.agent) {
        case EnrollAgentKind::telegraf:
            // The paths are made absolute because telegraf opens them later, from a working
            // directory that may differ from this one.
            body["tls_cert"] = optional_text(absolute_path_string(ctx, args.cert));
            body["tls_key"] = optional_text(absolute_path_string(ctx, args.key));
            break;
        case EnrollAgentKind::vector:
            body["ca_file"] = optional_text(args.ca_cert);
            break;
        case EnrollAgentKind::logstash:
            // Only the presence of --ca-cert counts here. The body names the fixed place the file
            // is copied to, not the path the user gave.
            body["ca_file"] = args.ca_cert ? json("/etc/logstash/corvalith/ca.pem") : json(nullptr);
            break;
        case EnrollAgentKind::alloy:
            body["ca_file"] = optional_text(args.ca_cert);
            body["beyla"] = args.beyla;
            break;
        case EnrollAgentKind::corvalith_agent:
            body["version"] = kOwnAgentVersion;
            break;
    }
    return body;
}

// The texts of the reply that land in an env or service file, checked before anything is written
// or printed, so a value cannot add a line of its own (such as LD_PRELOAD=...).
void check_file_values(const EnrollArgs& args, const Record& reply, std::string_view agent_url) {
    auto member = [&](std::string_view key) {
        // A member that is absent or not a string is passed over, so this check does not enforce
        // that the reply is complete.
        if (const auto value = reply[key].string()) {
            check_line_value(fmt::format("the enrollment response's {}", key), *value);
        }
    };
    // For members that hold a whole block of lines, where line breaks are expected. `member` is
    // for values that must stay on a single line.
    auto lines_member = [&](std::string_view key) {
        if (const auto value = reply[key].string()) {
            check_file_lines(fmt::format("the enrollment response's {}", key), *value);
        }
    };
    switch (args.agent) {
        case EnrollAgentKind::telegraf:
            // The same test picks the output format in enroll_agent. The two must agree, or the
            // members checked would not be those of the format written.
            if (enroll_wants_plist(args.format, args.out)) {
                member("token");
                member("instance_id");
                member("watch_interval");
                lines_member("env");
            } else if (reply["env"].is_string()) {
                // A ready-made environment block is checked as a whole. Without one, the single
                // values token and instance_id are checked instead.
                lines_member("env");
            } else {
                member("token");
                member("instance_id");
            }
            break;
        case EnrollAgentKind::corvalith_agent:
            // This URL comes from the options or the server setting, not from the reply, but it is
            // passed to agent_env_file_text along with the reply's values and gets the same check.
            check_line_value("the agent URL", agent_url);
            member("token");
            member("instance_id");
            break;
        case EnrollAgentKind::logstash:
            lines_member("environment");
            break;
        case EnrollAgentKind::vector:
        case EnrollAgentKind::alloy:
            break;
    }
}

// The listener's reply as a record. Its body must be one JSON value: a body that is not one reads
// as a string (null when empty), and only then is it read strictly, to be refused as the JSON
// reader words it.
RecordDoc enrollment_reply(const ApiResponse& response) {
    RecordDoc doc;
    const Record root = doc.parse(response.body);
    // The result is dropped because the call is made for the error it throws. A body that really
    // is a JSON string, such as "ok", passes and is returned as a record.
    if (root.is_string() || root.is_null()) static_cast<void>(json_from_slice(response.body));
    return doc;
}

// Telegraf and the own agent: the file text goes to --out, or as it is to standard output.
int write_or_print(const CommandContext& ctx, const EnrollArgs& args, const Record& reply,
                   const std::string& host, const std::string& text, std::uint32_t mode) {
    // Only the file text is printed, with no confirmation line, so the output can be redirected
    // straight into a file.
    if (!args.out) {
        write_output(ctx, text);
        return 0;
    }
    const fs::path path = ctx.cwd / fs::path(*args.out);
    // The file is written before the enrolled line is printed, so an error thrown by the write
    // leaves no claim of success.
    write_enroll_file(ctx, path, text, mode);
    print_reply_or_line(ctx, reply, enrolled_line(host, reply, lossy_utf8(path.native()), cell_form(ctx)));
    return 0;
}

}  // namespace

void enroll_args_augment(CommandSpec& cmd) {
    ArgSpec agent = make_positional("agent", "AGENT", "", true);
    // The accepted words come from the enumeration, so a new kind shows up in the grammar without
    // a change here.
    agent.values = enum_values<EnrollAgentKind>();
    cmd.args.push_back(std::move(agent));

    ArgSpec token = make_option("token", "token", "TOKEN",
                                "Enrollment token (" + std::string(core::kTokenPrefix) + "\u2026)");
    token.required = true;
    // The variable can supply the token, which keeps it off the command line even though the
    // argument is required.
    token.env = std::string(kEnrollmentTokenEnv);
    cmd.args.push_back(std::move(token));

    ArgSpec cert = path_option("cert", "cert", "CERT", "Client certificate (PEM) for mTLS");
    // With the matching rule on --key below, this makes the two options usable only together.
    cert.needs = {"key"};
    cmd.args.push_back(std::move(cert));
    ArgSpec key = path_option("key", "key", "KEY", "Client key (PEM) for mTLS");
    key.needs = {"cert"};
    cmd.args.push_back(std::move(key));
    cmd.args.push_back(
        path_option("out", "out", "OUT",
                    "Env file (or launchd plist with --format plist) to write (default: stdout); "
                    "vector, alloy: the bootstrap only; logstash: the environment block only"));
    cmd.args.push_back(
        with_values(make_option("format", "format", "FORMAT",
                                "telegraf: output format (default: plist when --out ends with .plist, "
                                "otherwise env)"),
                    enum_values<EnvFormat>()));
    cmd.args.push_back(
        make_option("telegraf_bin", "telegraf-bin", "TELEGRAF_BIN",
                    "telegraf (plist): path to the telegraf binary (default: "
                    "/opt/homebrew/bin/telegraf on Apple Silicon macOS, /usr/local/bin/telegraf "
                    "otherwise)"));
    ArgSpec reuse =
        make_flag("reuse", "reuse",
                  "Keep the --out file while the server accepts its token, enrolling only when it is "
                  "missing or refused (telegraf, vector, logstash, alloy), so a pod or a configuration "
                  "run can repeat the command");
    // keep_enrolled_file reads the --out path without testing for it and relies on this rule.
    reuse.needs = {"out"};
    cmd.args.push_back(std::move(reuse));
    ArgSpec root =
        path_option("root", "root", "ROOT",
                    "vector, alloy: the root the bootstrap, /etc/default/vector (alloy), the systemd "
                    "drop-in and the identity files are written under; logstash: the root of "
                    "logstash.yml, the unit's environment file and the identity and CA files");
    // Because of this default, required_value finds a root in enroll_args_from_matches even when
    // the option is not given.
    root.default_value = "/";
    cmd.args.push_back(std::move(root));
    cmd.args.push_back(
        make_option("ca_cert", "ca-cert", "CA_CERT",
                    "vector, logstash, alloy: CA certificates on this host for the agent "
                    "listener's certificate (logstash: copied to /etc/logstash/corvalith/ca.pem)"));
    cmd.args.push_back(make_flag(
        "beyla", "beyla",
        "alloy: grant the capabilities beyla.ebpf needs (Linux), and label the instance alloy.beyla=true"));
    cmd.args.push_back(
        make_option("hostname", "hostname", "HOSTNAME", "Host name to enroll as (default: this machine's)"));

    std::string url_help = "Agent listener URL (default: the server's, port 8444 for 8443)";
    // The help shows what the variable holds now (it is no secret), so a surprising default is seen.
    const std::string env_name(kAgentUrlEnv);
    // An empty variable is treated like an unset one. The value is read while the grammar is
    // built, so the help shows the environment of this run.
    if (const char* current = std::getenv(env_name.c_str()); current != nullptr && *current != '\0') {
        url_help += " [" + env_name + "=" + current + "]";
    }
    ArgSpec agent_url = make_option("agent_url", "agent-url", "AGENT_URL", std::move(url_help));
    agent_url.env = env_name;
    cmd.args.push_back(std::move(agent_url));
}

EnrollArgs enroll_args_from_matches(const Matches& m) {
    EnrollArgs a;
    a.agent = enum_value<EnrollAgentKind>(required_value(m, "agent"), "agent");
    a.token = required_value(m, "token");
    a.cert = m.get("cert");
    a.key = m.get("key");
    a.out = m.get("out");
    // The format stays empty when not given, which leaves enroll_wants_plist free to decide from
    // the --out name: "x.plist" means a plist, other names an env file.
    if (auto format = m.get("format")) a.format = enum_value<EnvFormat>(*format, "format");
    a.telegraf_bin = m.get("telegraf_bin");
    a.reuse = m.flag("reuse");
    a.root = required_value(m, "root");
    a.ca_cert = m.get("ca_cert");
    a.beyla = m.flag("beyla");
    a.hostname = m.get("hostname");
    a.agent_url = m.get("agent_url");
    return a;
}

int enroll_agent(const CommandContext& ctx, const EnrollArgs& args) {
    check_options(ctx, args);
    const std::string agent_url = agent_url_of(ctx, args);
    // The own agent has no case in kept_token and so nothing to probe with. The refusal comes
    // after the URL lookup, so a missing URL is reported first.
    if (args.reuse && args.agent == EnrollAgentKind::corvalith_agent) {
        throw UsageError("--reuse supports telegraf, vector, logstash and alloy");
    }
    // --hostname replaces the machine's name in the request body and also in the messages printed.
    const std::string host = args.hostname ? *args.hostname : lossy_utf8(ctx.platform.host_name());

    // Declared before the options that point to it and kept until the function returns, so it
    // covers both the probe and the enrolment.
    const std::unique_ptr<Watcher> watcher = ctx.interrupt ? ctx.interrupt->watch() : nullptr;
    const CallOptions options = call_options(watcher);
    // Read before the probe, so an unreadable certificate or key stops the command even when the
    // kept file would have been reused.
    const std::optional<ClientCert> identity = client_identity(ctx, args);
    // A kept file ends the command with status 0 and without using the enrollment token, which the
    // grammar still requires.
    if (args.reuse && keep_enrolled_file(ctx, args, identity, agent_url, options)) {
        write_output_line(ctx, fmt::format("{} is still enrolled; kept {}", host,
                                           lossy_utf8((ctx.cwd / fs::path(*args.out)).native())));
        return 0;
    }

    ApiRequest request = request_json_body(
        request_new(HttpMethod::POST, fmt::format("/agent/v1/{}/enroll", kind_name(args.agent))),
        enrollment_body(ctx, args, host));
    // This is the enrollment token from the arguments; the probe uses the agent token found in the
    // kept file instead.
    request = request_header(std::move(request), "authorization", "Bearer " + args.token);
    request = request_header(std::move(request), "accept", "application/json");
    request.client_cert = identity;
    const ApiResponse response =
        send_checked(*ctx.api, agent_request(std::move(request), agent_url), options);
    const RecordDoc doc = enrollment_reply(response);
    // The record refers to data held by `doc`, so `doc` must stay alive until the writers below
    // are done.
    const Record reply = doc.root();
    // Has to stay ahead of the switch: the branches below write and print without repeating this
    // check.
    check_file_values(args, reply, agent_url);

    switch (args.agent) {
        case EnrollAgentKind::telegraf: {
            // The plist gets mode 0600, which lets only its owner read or write it; the env form
            // uses kAgentFileMode.
            if (enroll_wants_plist(args.format, args.out)) {
                // `bin` only views the text in args.telegraf_bin, which outlives the call below.
                const std::string_view bin = args.telegraf_bin
                                                 ? std::string_view(*args.telegraf_bin)
                                                 : default_telegraf_bin(ctx.platform.os, ctx.platform.arch);
                return write_or_print(ctx, args, reply, host, telegraf_launchd_plist(reply, agent_url, bin),
                                      0600);
            }
            std::optional<std::string> env_text;
            // The optional stays empty when the reply has no "env" string, and
            // enroll_env_file_text then has only the reply to work from.
            if (const auto env = reply["env"].string()) env_text = std::string(*env);
            return write_or_print(ctx, args, reply, host, enroll_env_file_text(env_text, reply),
                                  kAgentFileMode);
        }
        case EnrollAgentKind::corvalith_agent:
            return write_or_print(ctx, args, reply, host, agent_env_file_text(reply, agent_url),
                                  kAgentFileMode);
        // From here on the kinds have their own writers. Vector and Logstash also receive the
        // client identity already in memory, so its files are not read twice.
        case EnrollAgentKind::vector:
            return enroll_vector_files(ctx, args, identity, reply, host);
        case EnrollAgentKind::logstash:
            return enroll_logstash_files(ctx, args, identity, reply, host);
        case EnrollAgentKind::alloy:
            return enroll_alloy_files(ctx, args, reply, host);
    }
    // Each enumerator's case returns, so only a value outside the enumeration would reach this
    // line.
    return 0;
}

}  // namespace cv::commands
