/*
 * Rewrites a server URL on port 8443 to the same URL on port 8444. The text is cut into views of
 * the argument and reassembled only when every part fits; otherwise it comes back as written, less
 * its trailing slashes.
 */
#include "cv-commands/agent_url.hpp"

#include <algorithm>

#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

// The result is a view into the caller's text and must not outlive it.
std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool is_scheme(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
    });
}

}  // namespace

std::string agent_url_for_server(std::string_view server) {
    const std::string_view trimmed = without_trailing_slashes(server);
    const std::size_t sep = trimmed.find("://");
    if (sep == std::string_view::npos || !is_scheme(trimmed.substr(0, sep))) return std::string(trimmed);
    const std::string_view scheme = trimmed.substr(0, sep);
    const std::string_view after = trimmed.substr(sep + 3);
    // Without a path, query or fragment the search gives npos, which min turns into the full
    // length.
    const std::size_t authority_end = std::min(after.find_first_of("/?#"), after.size());
    const std::string_view authority = after.substr(0, authority_end);
    const std::string_view rest = after.substr(authority_end);

    // The last @ ends the userinfo, which keeps its @ and its letter case.
    const std::size_t at = authority.rfind('@');
    const std::string_view userinfo =
        at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // A bracketed IPv6 host holds colons of its own: the port follows its "]".
    const std::size_t host_end = host_port.starts_with('[') ? host_port.find(']') : 0;
    if (host_end == std::string_view::npos) return std::string(trimmed);
    // For [::1]:8443 the search starts at the bracket, index 4, and finds the colon at 5.
    const std::size_t colon = host_port.find(':', host_end);
    if (colon == std::string_view::npos || host_port.substr(colon + 1) != "8443") return std::string(trimmed);
    const std::string_view host = host_port.substr(0, colon);
    if (host.empty()) return std::string(trimmed);

    std::string out = ascii_lower(scheme);
    out += "://";
    out += userinfo;
    out += ascii_lower(host);
    out += ":8444";
    out += rest;
    return std::string(without_trailing_slashes(out));
}

}  // namespace cv::commands
