// Targets over texts the fleet and administration commands take from a server reply or a user and
// turn into a file name, a URL or a path segment: the diagnostics bundle's file name, the agents'
// URL of a server URL, and the UUID forms taken as identifiers without a lookup.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cv-commands/api/agent_url.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/cmds/fleet/bundle_file.hpp"
#include "cv-core/text.hpp"
#include "cv-core/url.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits.
bool hyphenated(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

// Whether `text` begins with `lower` (lower-case ASCII) under ASCII case folding.
bool folded_prefix(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lower[i]) return false;
    }
    return true;
}

bool has_control(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = next_code_point(s, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

}  // namespace

// The input is the reply's `file_name` as JSON when it reads as JSON, else as a string. The name
// is the default or one plain name, the tail of the given text ("_" before a leading "."), that
// stays in the directory and is never a dotfile.
void bundle_file_name(Input data) {
    const std::string_view text = as_text(data);
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) value = std::string(text);
    const std::string name = commands::bundle_file_name(value);
    if (name == commands::kDefaultBundleName) return;
    require(!name.starts_with('.'), "a dotfile", name);
    const std::string_view tail = name.starts_with("_.") ? std::string_view(name).substr(1) : name;
    require(value.is_string() && value.get_ref<const std::string&>().ends_with(tail),
            "not the tail of the text", name);
    require(!name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos,
            "not one plain name", name);
    require(is_valid_utf8(name) && !has_control(name), "not printable UTF-8", name);
    const std::filesystem::path dir = "/download/dir";
    require((dir / name).lexically_normal().parent_path() == dir, "the name leaves the directory", name);
}

// A server URL with the port 8443 becomes one with the port 8444, same scheme and host; anything
// else only loses its trailing slashes. Never fails.
void agent_url_for_server(Input data) {
    const std::string_view server = as_text(data);
    const std::string agent = commands::agent_url_for_server(server);
    require(!agent.ends_with('/'), "a trailing slash is left", agent);
    const auto url = core::parse_url(server);
    if (url) {
        // A parsed URL serialises to a text that parses to the same URL.
        const auto again = core::parse_url(url->href());
        require(again && again->href() == url->href(), "the serialisation does not parse back", url->href());
    }
    if (!url || url->port != 8443) {
        std::string_view kept = server;
        while (kept.ends_with('/')) kept.remove_suffix(1);
        require(agent == kept, "a text without the port 8443 changed", agent);
        return;
    }
    const auto moved = core::parse_url(agent);
    require(moved && moved->port == 8444 && moved->scheme == url->scheme && moved->host == url->host,
            "the agents' URL is not the server's on port 8444", agent);
}

// True exactly for the four written forms, so that no "/", "?", "%" or ".." of a text taken as an
// identifier reaches a request path.
void is_uuid_text(Input data) {
    const std::string_view text = as_text(data);
    constexpr std::string_view kUrn = "urn:uuid:";
    const bool urn =
        text.size() == kUrn.size() + 36 && folded_prefix(text, kUrn) && hyphenated(text.substr(kUrn.size()));
    const bool braced =
        text.size() == 38 && text.front() == '{' && text.back() == '}' && hyphenated(text.substr(1, 36));
    const bool plain = text.size() == 32 && std::all_of(text.begin(), text.end(), is_hex);
    const bool want = plain || hyphenated(text) || braced || urn;
    require(commands::is_uuid_text(text) == want, "the UUID forms disagree", text);
    require(!want || text.find_first_of("/?#%.\\") == std::string_view::npos,
            "a UUID form with a path character", text);
}

}  // namespace cv::fuzz
