/*
 * Rewrites the two files a Logstash agent reads and recovers the token of an earlier enrolment
 * from them. Both rewriters pass the old text through outside_blocks, which drops managed blocks
 * and hands every other line to a callback that decides what stays, and then append the new block
 * at the end. For logstash.yml the callback also looks for conflicting settings, while for the
 * environment file it filters out competing assignments. The two readers at the end change nothing
 * and return views into their argument, so that text must outlive the result.
 */
#include "cv-lscl/agent_setup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "cv-core/error.hpp"
#include "cv-core/lines.hpp"
#include "cv-core/text.hpp"
#include "cv-core/token.hpp"

namespace cv::lscl {

namespace {

// Blocks already written to files are recognised by these texts, so changing one would leave the
// old blocks behind as ordinary lines. An indented marker does not count.
constexpr std::string_view kBlockBegin = "# BEGIN corvalith";
constexpr std::string_view kBlockEnd = "# END corvalith";
constexpr std::array<std::string_view, 5> kOwnedSettings = {
    "path.config", "config.string", "config.reload.automatic", "config.reload.interval",
    "config.support_escapes"};
// config_url_from_env_file spells out the first name again in its own key, so the two must change
// together.
constexpr std::array<std::string_view, 3> kManagedVariables = {"CORVALITH_CONFIG_URL", "RUBYOPT",
                                                               "SSL_CERT_FILE"};

// The lines outside managed blocks, each handed to `keep`, which appends what stays.
template <class Keep>
std::string outside_blocks(std::string_view text, Keep&& keep) {
    std::string out;
    // The extra byte is for the LF added to a last line that had none.
    out.reserve(text.size() + 1);
    core::LineReader lines(text);
    std::string_view line;
    std::size_t open_line = 0;  // the begin marker's line while inside a block
    while (lines.next(line)) {
        // Inside a block only the end marker matters, so a second begin marker is dropped like any
        // other line. An end marker outside a block goes to `keep` as ordinary text.
        if (open_line != 0) {
            if (line.starts_with(kBlockEnd)) open_line = 0;
            continue;
        }
        if (line.starts_with(kBlockBegin)) {
            open_line = lines.number();
            continue;
        }
        keep(line, out);
    }
    if (open_line != 0) {
        throw Error(fmt::format(
            "the \"# BEGIN corvalith\" block on line {} has no \"# END corvalith\" line; end it or remove it",
            open_line));
    }
    return out;
}

void keep_line(std::string_view line, std::string& out) {
    out.append(line);
    out.push_back('\n');
}

std::string_view trim_quotes(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

// The refusal for one kept logstash.yml line, or nothing.
std::optional<std::string> yml_refusal(std::string_view line) {
    // Only the key is needed, so losing part of a value here does no harm. A line that is all
    // comment becomes empty and passes the next test.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // An indented line belongs to a key above it, and that key is judged on its own line: "path:"
    // is refused before its "  config: x" matters.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim_quotes(trim_unicode(line.substr(0, colon)));
    // The nested spelling would set path.config without ever matching the flat names below. Only
    // the key is tested, whatever its value.
    if (key == "path" || key == "config") {
        return fmt::format(
            "logstash.yml has a nested {0}: map; write its settings flat ({0}.\u2026) so Corvalith can own "
            "{1}",
            key, fmt::join(kOwnedSettings, ", "));
    }
    // The whole key must match, so path.data is left to the user.
    for (const std::string_view owned : kOwnedSettings) {
        if (key == owned) return fmt::format("{} is set in logstash.yml; remove it, Corvalith sets it", key);
    }
    return std::nullopt;
}

}  // namespace

std::string check_logstash_yml(std::string_view yml, std::string_view block) {
    std::optional<std::string> refusal;
    std::string text = outside_blocks(yml, [&](std::string_view line, std::string& out) {
        // Only the first refusal is kept, but the walk goes on to the end, so an unterminated
        // block is reported ahead of any refused setting.
        if (!refusal) refusal = yml_refusal(line);
        keep_line(line, out);
    });
    if (refusal) throw Error(std::move(*refusal));
    // Adds the separating empty line only when it is not there yet: "a: 1\n" gains one LF, and on
    // the next run "a: 1\n\n" stays as it is, so repeated runs don't pile up empty lines.
    if (!text.empty() && (text.size() == 1 || !text.ends_with("\n\n"))) text.push_back('\n');
    text.append(block);
    return text;
}

bool service_env_exports(std::string_view line) {
    std::string_view rest = trim_unicode_start(line);
    while (rest.starts_with("export ")) rest.remove_prefix(7);
    for (const std::string_view name : kManagedVariables) {
        // The "=" must follow the name directly: "export RUBYOPT=-W0" is dropped, but "RUBYOPTS=x"
        // stays.
        if (rest.starts_with(name) && rest.substr(name.size()).starts_with('=')) return false;
    }
    return true;
}

// A block found in the middle of the file moves to the end. Assignments outside it are dropped as
// well, so the block's values are the only ones left.
std::string replace_managed_env_block(std::string_view env, std::string_view block) {
    std::string kept = outside_blocks(env, [](std::string_view line, std::string& out) {
        if (service_env_exports(line)) keep_line(line, out);
    });
    kept.append(block);
    return kept;
}

std::optional<std::string_view> config_url_from_env_file(std::string_view text) {
    constexpr std::string_view kKey = "CORVALITH_CONFIG_URL=";
    core::LineReader lines(text);
    std::string_view line;
    // Reads the whole text, managed block included, since that is where the rewriter above puts
    // its lines.
    while (lines.next(line)) {
        const std::string_view trimmed = trim_unicode(line);
        if (trimmed.starts_with(kKey)) return trimmed.substr(kKey.size());
    }
    return std::nullopt;
}

std::optional<std::string_view> token_from_pipeline_url(std::string_view url) {
    constexpr std::string_view kSuffix = "/pipeline.conf";
    if (!url.ends_with(kSuffix)) return std::nullopt;
    url.remove_suffix(kSuffix.size());
    const std::size_t slash = url.rfind('/');
    // For "host/x/pipeline.conf" the segment is "x"; with no slash left, the whole remainder is
    // tested. The token is returned with its prefix.
    const std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (!segment.starts_with(core::kTokenPrefix)) return std::nullopt;
    return segment;
}

}  // namespace cv::lscl
