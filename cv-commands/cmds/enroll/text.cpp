/*
 * Builds, checks and reads back the texts that agent enrolment handles, working on strings and the
 * reply alone and touching no files. The builders turn a reply into environment files, a launchd
 * plist and the result line; the readers pull tokens and values out of such texts. Key names and
 * escaping must stay in step between the two sides: existing_telegraf_token, for one, understands
 * both the environment form and the plist form. Several readers return views into the text they
 * were given, so that text must outlive the result.
 */
#include "cv-commands/cmds/enroll/text.hpp"

#include <fmt/format.h>

#include "cv-core/error.hpp"
#include "cv-core/lines.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

// The reply's string member when it is a non-empty text.
std::optional<std::string_view> non_empty_member(const Record& reply, std::string_view key) {
    // A missing member, one of another type and an empty string all become nothing, which lets
    // callers chain fallbacks.
    const auto s = reply[key].string();
    if (!s || s->empty()) return std::nullopt;
    return s;
}

std::string_view member_or_empty(const Record& reply, std::string_view key) {
    return reply[key].string_or("");
}

// Replaces every `from` in `text` by `to`, left to right.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The result is built apart from the input, so replaced text is not scanned again. `from` must
    // not be empty: an empty match would never move `pos` forward.
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out.append(to);
    }
    out.append(text, pos);
    text = std::move(out);
}

}  // namespace

// An explicit format wins over the file name. Without one, "/tmp/agent.PLIST" is cut to
// "agent.PLIST", its dot is at 5 and the lowered ending matches. A name that is only ".plist" has
// its dot at 0 and counts as having no extension, and a dot in a folder name is ignored.
bool enroll_wants_plist(const std::optional<EnvFormat>& format, const std::optional<std::string>& out) {
    if (format) return *format == EnvFormat::plist;
    if (!out) return false;
    std::string_view name = *out;
    if (const std::size_t slash = name.find_last_of('/'); slash != std::string_view::npos) {
        name = name.substr(slash + 1);
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return ascii_lower(name.substr(dot + 1)) == "plist";
}

void check_line_value(std::string_view what, std::string_view value) {
    // The length 3 is needed: built from the bare literal, the view would stop before the NUL and
    // that character would go unnoticed. Line breaks are refused because the value could otherwise
    // begin a line of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw Error(fmt::format("{} holds a line break or NUL character", what));
    }
}

void check_file_lines(std::string_view what, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // CRLF line ends pass, a lone carriage return does not: "A=1\r\nB=2" is accepted, while
        // "A=1\rB=2" fails at index 3. The end-of-text test must come before the look at the next
        // character, which would otherwise read past the view.
        if (text[i] == '\0' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            throw Error(fmt::format("{} holds a stray carriage return or NUL character", what));
        }
    }
}

std::string_view default_telegraf_bin(std::string_view os, std::string_view arch) noexcept {
    // Homebrew installs under /opt/homebrew on Apple silicon; every other combination gets the
    // /usr/local path.
    return os == "macos" && arch == "aarch64" ? "/opt/homebrew/bin/telegraf" : "/usr/local/bin/telegraf";
}

std::optional<std::string_view> env_text_value(std::string_view text, std::string_view key) {
    core::LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        // The key must start the line and be followed directly by "=", so looking for "TOKEN" does
        // not match "TOKEN2=x" or an indented line.
        if (!line.starts_with(key) || !line.substr(key.size()).starts_with('=')) continue;
        const std::string_view value = trim_unicode(line.substr(key.size() + 1));
        // The first matching line decides: if its value is blank the search ends with nothing,
        // even if a later line sets the key.
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the characters keeps the ampersands of inserted entities from being escaped
    // again. Bytes of multi-byte UTF-8 characters fall to the default case and pass through
    // unchanged.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string telegraf_launchd_plist(const Record& reply, std::string_view agent_url,
                                   std::string_view telegraf_bin) {
    const std::string_view env = member_or_empty(reply, "env");
    std::string block;
    auto entry = [&](std::string_view name, std::string_view value) {
        block +=
            fmt::format("    <key>{}</key>\n    <string>{}</string>\n", xml_escape(name), xml_escape(value));
    };
    // These two keys are always written. The value is the reply's own member if non-empty, else
    // the matching line of the reply's env text, else an empty string.
    for (const std::string_view name : {"TELEGRAF_CONTROLLER_TOKEN", "CORVALITH_INSTANCE_ID"}) {
        const std::string_view member = name == "CORVALITH_INSTANCE_ID" ? "instance_id" : "token";
        entry(
            name,
            non_empty_member(reply, member).or_else([&] { return env_text_value(env, name); }).value_or(""));
    }
    // The TLS entries, in contrast, come from the env text only and are left out when it has no
    // value for them.
    for (const std::string_view name : {"CORVALITH_TLS_CERT", "CORVALITH_TLS_KEY"}) {
        if (const auto value = env_text_value(env, name)) entry(name, *value);
    }
    const std::string_view interval = non_empty_member(reply, "watch_interval").value_or("1m");
    // Trailing slashes are dropped so that the joined address has exactly one slash before
    // "agent".
    std::string_view base = agent_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string config_url = fmt::format("{}/agent/v1/telegraf/config", base);

    // The placeholders are filled in order: binary, config address, interval, environment block.
    // The block goes in as it is because `entry` has already escaped its names and values;
    // escaping it here would destroy its tags.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>com.corvalith.telegraf</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>{}</string>\n"
        "    <string>--config</string>\n"
        "    <string>{}</string>\n"
        "    <string>--config-url-watch-interval</string>\n"
        "    <string>{}</string>\n"
        "    <string>--config-url-retry-attempts</string>\n"
        "    <string>-1</string>\n"
        "  </array>\n"
        "  <key>EnvironmentVariables</key>\n"
        "  <dict>\n"
        "{}"
        "  </dict>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "  <key>KeepAlive</key>\n"
        "  <true/>\n"
        "  <key>ThrottleInterval</key>\n"
        "  <integer>10</integer>\n"
        "  <key>StandardOutPath</key>\n"
        "  <string>/Library/Logs/corvalith-telegraf.log</string>\n"
        "  <key>StandardErrorPath</key>\n"
        "  <string>/Library/Logs/corvalith-telegraf.log</string>\n"
        "</dict>\n"
        "</plist>\n",
        xml_escape(telegraf_bin), xml_escape(config_url), xml_escape(interval), block);
}

std::string enroll_env_file_text(const std::optional<std::string>& env, const Record& reply) {
    // A given text is used verbatim, even an empty one; the reply's members matter only when there
    // is none.
    if (env) return *env;
    return fmt::format("TELEGRAF_CONTROLLER_TOKEN={}\nCORVALITH_INSTANCE_ID={}\n",
                       member_or_empty(reply, "token"), member_or_empty(reply, "instance_id"));
}

std::string agent_env_file_text(const Record& reply, std::string_view agent_url) {
    return fmt::format("CORVALITH_SERVER_URL={}\nCORVALITH_AGENT_TOKEN={}\nCORVALITH_INSTANCE_ID={}\n",
                       agent_url, member_or_empty(reply, "token"), member_or_empty(reply, "instance_id"));
}

std::optional<std::string> existing_telegraf_token(std::string_view text) {
    constexpr std::string_view kEnvKey = "TELEGRAF_CONTROLLER_TOKEN=";
    core::LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        if (!line.starts_with(kEnvKey)) continue;
        const std::string_view value = trim_unicode(line.substr(kEnvKey.size()));
        if (!value.empty()) return std::string(value);
        // A blank value on the first matching line stops the line scan but not the function, which
        // goes on to try the plist form.
        break;
    }

    constexpr std::string_view kPlistKey = "<key>TELEGRAF_CONTROLLER_TOKEN</key>";
    constexpr std::string_view kOpen = "<string>";
    constexpr std::string_view kClose = "</string>";
    const std::size_t key = text.find(kPlistKey);
    if (key == std::string_view::npos) return std::nullopt;
    // White space between the key and its string element is skipped, as the plist builder puts a
    // line break and indentation there. Anything else in between means no token.
    const std::string_view after = trim_unicode_start(text.substr(key + kPlistKey.size()));
    if (!after.starts_with(kOpen)) return std::nullopt;
    const std::size_t close = after.find(kClose, kOpen.size());
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = trim_unicode(after.substr(kOpen.size(), close - kOpen.size()));
    if (inner.empty()) return std::nullopt;
    std::string token(inner);
    // The ampersand entity must be decoded last. A token holding the literal text "&lt;" is stored
    // as "&amp;lt;"; decoding the ampersand first would leave "&lt;" for the next step to turn
    // into "<".
    replace_all(token, "&lt;", "<");
    replace_all(token, "&gt;", ">");
    replace_all(token, "&quot;", "\"");
    replace_all(token, "&apos;", "'");
    replace_all(token, "&amp;", "&");
    return token;
}

std::optional<std::string_view> vector_bootstrap_token(std::string_view text) {
    constexpr std::string_view kPrefix = "Authorization = \"Bearer ";
    core::LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        std::string_view trimmed = trim_unicode(line);
        // The spacing must match exactly, and the first match decides. The line Authorization =
        // "Bearer abc" yields abc once its closing quote is removed; with nothing after the prefix
        // but the quote, the result is an empty view rather than nothing.
        if (!trimmed.starts_with(kPrefix)) continue;
        trimmed.remove_prefix(kPrefix.size());
        while (trimmed.ends_with('"')) trimmed.remove_suffix(1);
        return trimmed;
    }
    return std::nullopt;
}

std::string strip_vector_config_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    core::LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        // Indented settings are removed too, but a commented-out "#VECTOR_CONFIG=" line stays.
        // Each kept line is ended with a newline, even a last one that had none, so a caller can
        // append another line directly.
        if (trim_unicode_start(line).starts_with("VECTOR_CONFIG=")) continue;
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

// In systemd an empty ExecStartPre= or ExecReload= clears the commands inherited from the main
// unit. A start limit interval of zero turns off start rate limiting, so repeated failures do not
// make systemd give up; it is set under both section spellings.
const std::string_view kVectorDropIn =
    "# Written by Corvalith enrollment (docs/agents/vector.md \u00a72).\n"
    "[Unit]\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "ExecStartPre=\n"
    "ExecReload=\n"
    "RestartSec=10s\n"
    "StartLimitInterval=0\n";

// A missing instance id leaves its place empty rather than failing, and the approval note needs a
// true pending_approval. For host web1, id i7 and one file the line reads "enrolled web1 as i7
// (pending approval); wrote /etc/x", given that cell_text leaves the id unchanged.
std::string enrolled_line(std::string_view host, const Record& reply, std::string_view written,
                          CellForm form) {
    return fmt::format("enrolled {} as {}{}; wrote {}", host,
                       cell_text(member_or_empty(reply, "instance_id"), form),
                       reply["pending_approval"].is_true() ? " (pending approval)" : "", written);
}

}  // namespace cv::commands
