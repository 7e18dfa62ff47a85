/*
 * Turns an enrolment reply into files on the machine for Vector, Logstash and Alloy, then reports
 * the result. Each set-up first takes the reply members it needs, so a reply lacking one fails
 * before any write, and with --out it ends after a single file. Otherwise Vector and Logstash
 * resolve fixed paths below --root, merge their settings into files that may already exist and
 * collect each destination in a WrittenFiles list. Alloy instead writes one Windows file and
 * points a registry value at it. The result is printed last, so it appears only after the writes
 * have succeeded.
 */
#include "cv-commands/cmds/enroll/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "cv-commands/cmds/enroll/text.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/platform.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/lines.hpp"
#include "cv-core/text.hpp"
#include "cv-lscl/agent_setup.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVectorBootstrap = "/etc/vector/corvalith.toml";
constexpr std::string_view kVectorEnv = "/etc/default/vector";
constexpr std::string_view kVectorDropInPath = "/etc/systemd/system/vector.service.d/corvalith.conf";
constexpr std::string_view kLogstashYml = "/etc/logstash/logstash.yml";
// In order of preference: the Logstash set-up takes the first one whose folder exists under the
// root, and falls back to the first entry when neither folder does.
constexpr std::string_view kLogstashEnvCandidates[] = {"/etc/default/logstash", "/etc/sysconfig/logstash"};
constexpr std::string_view kLogstashCa = "/etc/logstash/corvalith/ca.pem";
// Kept with forward slashes. The file write passes it through windows_path, while the registry
// arguments and the result line use this text unchanged.
constexpr std::string_view kAlloyBootstrap = "C:/ProgramData/Corvalith/alloy/corvalith.alloy";
constexpr std::string_view kAlloyStorage = "--storage.path=C:/ProgramData/Corvalith/alloy/data";
constexpr std::string_view kAlloyKey = "HKLM\\Software\\GrafanaLabs\\Alloy";
// How `reg` separates the strings of a REG_MULTI_SZ value on its command line: backslash, zero.
constexpr std::string_view kRegSeparator = "\\0";

// For messages only, as the conversion may lose bytes; file operations must keep using the path
// itself.
std::string text_of(const fs::path& path) {
    return lossy_utf8(path.native());
}

// The reply's string member the writer needs.
std::string_view required_member(const Record& reply, std::string_view key) {
    // Only the lack of a string value is an error here; an empty string is returned as it is. The
    // result is a view, so the reply must outlive it.
    const auto value = reply[key].string();
    if (!value) throw enrollment_member_error(key);
    return *value;
}

// With --out: the writer's one text goes to that file, and the plain result line follows.
int write_single_file(const CommandContext& ctx, const EnrollArgs& args, const Record& reply,
                      std::string_view host, std::string_view text) {
    // Callers test args.out before coming here, as it is dereferenced unchecked. Joining keeps an
    // absolute --out whole: in /srv, "v.toml" becomes /srv/v.toml, while "/tmp/v.toml" stays
    // /tmp/v.toml.
    const fs::path path = ctx.cwd / *args.out;
    write_enroll_file(ctx, path, text, kAgentFileMode);
    print_reply_or_line(ctx, reply, enrolled_line(host, reply, text_of(path), cell_form(ctx)));
    return 0;
}

// A service environment file the operator may have filled: empty when it does not exist; any other
// failure (unreadable, not UTF-8) stops the writer before the file is replaced.
std::string read_service_env(const fs::path& path) {
    std::optional<std::string> text;
    // The read error is caught only to put the path in front of its full text, matching the
    // message for invalid UTF-8 below.
    try {
        text = read_file_if_present(path);
    } catch (const Error& e) {
        throw Error(fmt::format("reading {}: {}", text_of(path), e.full_text()));
    }
    if (!text) return {};
    if (!is_valid_utf8(*text)) throw Error(fmt::format("reading {}: {}", text_of(path), kInvalidUtf8Text));
    return std::move(*text);
}

// The identity files of the agent: the certificate and key when both are given, as read once.
void copy_identity_pair(const CommandContext& ctx, const EnrollArgs& args,
                        const std::optional<ClientCert>& identity, const fs::path& root, std::string_view dir,
                        std::optional<std::uint32_t> group, WrittenFiles& written) {
    // The pair is installed together or not at all: with only one of the two options nothing is
    // copied. The bytes come from `identity` rather than from a second read, which a pipe could
    // not serve. The option texts are passed along only to compare paths.
    if (!args.cert || !args.key || !identity) return;
    install_identity_file(ctx, root, *args.cert, identity->cert_pem, fmt::format("{}/cert.pem", dir), group,
                          written);
    install_identity_file(ctx, root, *args.key, identity->key_pem, fmt::format("{}/key.pem", dir), group,
                          written);
}

}  // namespace

void write_enroll_file(const CommandContext& ctx, const fs::path& path, std::string_view text,
                       std::uint32_t mode, std::optional<std::uint32_t> group) {
    with_context(fmt::format("writing {}", text_of(path)),
                 [&] { ctx.platform.write_private_file(path, text, mode, group); });
}

// The leading slashes must go, because joining a path with an absolute one discards the left side.
// With root /mnt/img, "/etc/default/vector" becomes /mnt/img/etc/default/vector; unstripped, it
// would name the running system's own file.
fs::path path_under_root(const fs::path& root, std::string_view fixed) {
    while (fixed.starts_with('/')) fixed.remove_prefix(1);
    return root / fs::path(fixed);
}

// An absolute --root replaces the working directory, so the default "/" stays "/", while "img"
// given in /srv becomes /srv/img.
fs::path enroll_root(const CommandContext& ctx, const EnrollArgs& args) {
    return ctx.cwd / fs::path(args.root);
}

void install_identity_file(const CommandContext& ctx, const fs::path& root, std::string_view source,
                           std::string_view bytes, std::string_view fixed, std::optional<std::uint32_t> group,
                           WrittenFiles& written) {
    const fs::path destination = path_under_root(root, fixed);
    const auto canonical_from = ctx.platform.canonical_full_path(ctx.cwd / fs::path(source));
    const auto canonical_to = ctx.platform.canonical_full_path(destination);
    // Equal canonical paths mean the operator named the installed file itself, so it is left
    // alone, mode and group included. If either path has no canonical form, the two count as
    // different and the bytes are written.
    if (!(canonical_from && canonical_to && *canonical_from == *canonical_to)) {
        write_enroll_file(ctx, destination, bytes, kAgentFileMode, group);
    }
    written.push_back(destination);
}

void copy_identity_file(const CommandContext& ctx, const fs::path& root, std::string_view source,
                        std::string_view fixed, std::optional<std::uint32_t> group, WrittenFiles& written) {
    const fs::path from = ctx.cwd / fs::path(source);
    // The whole source is in memory before the destination is touched, so a failed read leaves an
    // earlier copy in place.
    const std::string bytes =
        core::read_named_file(from.c_str(), [](int errnum) { return Error(errno_text(errnum)); });
    install_identity_file(ctx, root, source, bytes, fixed, group, written);
}

std::optional<std::uint32_t> group_id_from_etc_group(const fs::path& root, std::string_view name) {
    std::optional<std::string> text;
    try {
        text = read_file_if_present(path_under_root(root, "etc/group"));
    } catch (const Error&) {
        // The group is optional to the callers, so an unreadable file, like one that is not UTF-8,
        // counts as having no such group and does not stop the enrolment.
        return std::nullopt;
    }
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    core::LineReader lines(*text);
    std::string_view line;
    while (lines.next(line)) {
        // Fields are cut at colons. For "vector:x:998:" the first colon is at 6 and the second at
        // 8, the rest is "998:", and cutting at the next colon leaves "998". A line that ends
        // after the id works too, since a missing third colon keeps the whole rest.
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos || line.substr(0, first) != name) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view field = line.substr(second + 1);
        field = field.substr(0, field.find(':'));
        const auto id = parse_u64(field, /*allow_plus=*/true);
        // An id that does not parse or exceeds 32 bits does not end the search; a later line with
        // the same name can still supply one.
        if (id && *id <= UINT32_MAX) return static_cast<std::uint32_t>(*id);
    }
    return std::nullopt;
}

void print_reply_or_line(const CommandContext& ctx, const Record& reply, std::string_view line) {
    // In json mode the line is dropped entirely, including the "next:" hint the callers append to
    // it.
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
    } else {
        write_output_line(ctx, line);
    }
}

std::string written_list(const WrittenFiles& written) {
    std::string out;
    for (const fs::path& path : written) {
        if (!out.empty()) out += ", ";
        out += text_of(path);
    }
    return out;
}

// ---- Vector ----

int enroll_vector_files(const CommandContext& ctx, const EnrollArgs& args,
                        const std::optional<ClientCert>& identity, const Record& reply,
                        std::string_view host) {
    const std::string_view bootstrap = required_member(reply, "bootstrap");
    // With --out the bootstrap is the only file written: no identity copies, no service
    // environment and no drop-in.
    if (args.out) return write_single_file(ctx, args, reply, host, bootstrap);

    const fs::path root = enroll_root(ctx, args);
    // Looked up under the same root as the files, so an image mounted elsewhere gets the id from
    // its own group file. The bootstrap and the identity copies use it; the environment file and
    // the drop-in do not.
    const auto group = group_id_from_etc_group(root, "vector");
    WrittenFiles written;
    written.push_back(path_under_root(root, kVectorBootstrap));
    write_enroll_file(ctx, written.back(), bootstrap, kAgentFileMode, group);
    copy_identity_pair(ctx, args, identity, root, "/etc/vector/corvalith", group, written);

    const fs::path env_path = path_under_root(root, kVectorEnv);
    const std::string old_env = read_service_env(env_path);
    // Old lines are removed before the new one is appended, so repeated enrolments leave one
    // setting. "VECTOR_CONFIG=/old\nVECTOR_LOG=debug\n" becomes
    // "VECTOR_LOG=debug\nVECTOR_CONFIG=/etc/vector/corvalith.toml\n".
    const std::string new_env = strip_vector_config_lines(old_env) + vector_config_env_line();
    // Empty text stands for a missing file as well as an empty one; in both cases there is no
    // operator content to carry over.
    if (old_env.empty()) {
        write_enroll_file(ctx, env_path, new_env, kAgentFileMode);
    } else {
        ctx.platform.replace_file(env_path, new_env, kAgentFileMode);
    }
    written.push_back(env_path);

    // The drop-in configures a service that runs as root: whatever the umask, only its owner may
    // change it or add files beside it. It replaces an earlier one whole, mode included.
    const fs::path drop_in = path_under_root(root, kVectorDropInPath);
    open_folder_path(drop_in.parent_path(), kServiceFolderMode);
    ctx.platform.write_private_file(drop_in, kVectorDropIn, kServiceFileMode, std::nullopt);
    written.push_back(drop_in);

    print_reply_or_line(ctx, reply,
                        enrolled_line(host, reply, written_list(written), cell_form(ctx)) +
                            "\nnext: systemctl daemon-reload && systemctl enable --now vector");
    return 0;
}

// ---- Logstash ----

int enroll_logstash_files(const CommandContext& ctx, const EnrollArgs& args,
                          const std::optional<ClientCert>& identity, const Record& reply,
                          std::string_view host) {
    const std::string_view environment = required_member(reply, "environment");
    // Both members are required even with --out, although that path writes the environment only.
    const std::string_view settings = required_member(reply, "settings_block");
    if (args.out) return write_single_file(ctx, args, reply, host, environment);

    const fs::path root = enroll_root(ctx, args);
    const fs::path yml_path = path_under_root(root, kLogstashYml);
    std::optional<std::string> old_yml;
    // Unlike the environment file, logstash.yml has to exist. Absence is turned into an ENOENT
    // error inside the try block so that it gets the same path prefix and installation hint as an
    // unreadable or non-UTF-8 file.
    try {
        old_yml = read_file_if_present(yml_path);
        if (!old_yml) throw Error(errno_text(ENOENT));
        if (!is_valid_utf8(*old_yml)) throw Error(std::string(kInvalidUtf8Text));
    } catch (const Error& e) {
        throw Error(fmt::format("{}: {}; is Logstash installed?", text_of(yml_path), e.full_text()));
    }
    // The new settings and the new environment are both computed before the first write, so a
    // refusal by either merge leaves both files as they were.
    const std::string new_yml =
        with_context(text_of(yml_path), [&] { return lscl::check_logstash_yml(*old_yml, settings); });

    fs::path env_path = path_under_root(root, kLogstashEnvCandidates[0]);
    for (const std::string_view candidate : kLogstashEnvCandidates) {
        const fs::path path = path_under_root(root, candidate);
        std::error_code ec;
        // The folder is tested, not the file, so a system without a Logstash environment file yet
        // still gets the right place. With only etc/sysconfig under the root the result is
        // etc/sysconfig/logstash. The error_code overload makes a folder that cannot be examined
        // count as absent instead of throwing.
        if (fs::is_directory(path.parent_path(), ec)) {
            env_path = path;
            break;
        }
    }
    const std::string old_env = read_service_env(env_path);
    const std::string new_env = with_context(
        text_of(env_path), [&] { return lscl::replace_managed_env_block(old_env, environment); });

    WrittenFiles written;
    ctx.platform.replace_file(yml_path, new_yml, kAgentFileMode);
    written.push_back(yml_path);
    write_enroll_file(ctx, env_path, new_env, kAgentFileMode);
    written.push_back(env_path);

    const auto group = group_id_from_etc_group(root, "logstash");
    copy_identity_pair(ctx, args, identity, root, "/etc/logstash/corvalith", group, written);
    // The CA does not depend on the client pair: it is installed whenever --ca-cert is given, even
    // without --cert and --key.
    if (args.ca_cert) copy_identity_file(ctx, root, *args.ca_cert, kLogstashCa, group, written);

    std::string line = enrolled_line(host, reply, written_list(written), cell_form(ctx)) +
                       "\nnext: systemctl restart logstash (its pipelines.yml is no longer used)";
    if (args.ca_cert) {
        line += fmt::format(
            "; the heartbeat trusts the CA once heartbeat.caFile = \"{}\" is set in settings/logstash.toml",
            kLogstashCa);
    }
    print_reply_or_line(ctx, reply, line);
    return 0;
}

// ---- Alloy ----

int enroll_alloy_files(const CommandContext& ctx, const EnrollArgs& args, const Record& reply,
                       std::string_view host) {
    const std::string_view bootstrap = required_member(reply, "bootstrap");
    if (args.out) return write_single_file(ctx, args, reply, host, bootstrap);

    // Extra arguments only from an array of texts; `reg` would split one at a "\0" of its own.
    std::string joined = fmt::format("run{0}{1}{0}{2}", kRegSeparator, kAlloyBootstrap, kAlloyStorage);
    const Record flags = reply["flags"];
    // One element that is not a string makes the set-up ignore all the flags, not just that one.
    // For a single flag "--x" the joined value is run, the bootstrap path, the storage option and
    // --x, with a backslash and zero between neighbours.
    if (std::ranges::all_of(flags.elements(), [](const Record f) { return f.is_string(); })) {
        for (const Record flag : flags.elements()) {
            const std::string_view text = *flag.string();
            // Both spellings are refused: a real NUL would end the command-line argument early,
            // and the two-character form would split one flag into two. This runs before the
            // bootstrap is written, so a bad flag changes neither the file nor the registry.
            if (text.find('\0') != std::string::npos || text.find(kRegSeparator) != std::string::npos) {
                throw Error(fmt::format("the enrollment response's flag {} holds \"\\0\" or a NUL character",
                                        cv::quoted(text)));
            }
            joined += kRegSeparator;
            joined += text;
        }
    }

    // The file comes before the registry value, so the service arguments do not point at a
    // bootstrap that has yet to be written.
    with_context(fmt::format("writing {}", kAlloyBootstrap), [&] {
        ctx.platform.write_private_file(ctx.platform.windows_path(kAlloyBootstrap), bootstrap, kAgentFileMode,
                                        std::nullopt);
    });
    // /f overwrites an existing value without asking, so enrolling again does not stop at a
    // prompt. `joined` is passed as one argument, and reg splits it into strings.
    const std::string reg_args[] = {
        "reg", "add", std::string(kAlloyKey), "/v", "Arguments", "/t", "REG_MULTI_SZ", "/d", joined, "/f"};
    if (ctx.platform.run_program(reg_args, ProgramOutput::inherit).status != 0) {
        throw Error(fmt::format("could not set {} Arguments (run as administrator, with Alloy installed)",
                                kAlloyKey));
    }
    print_reply_or_line(
        ctx, reply,
        enrolled_line(host, reply, kAlloyBootstrap, cell_form(ctx)) + "\nnext: Restart-Service Alloy");
    return 0;
}

// The path repeats kVectorBootstrap, and the two must change together. It has no --root prefix
// because the service resolves it on its own system, not on the one that runs the enrolment.
std::string vector_config_env_line() {
    return "VECTOR_CONFIG=/etc/vector/corvalith.toml\n";
}

}  // namespace cv::commands
