/*
 * Judges single values without keeping state between calls; the time-zone database is the one
 * thing shared across the process. Yes-or-no rules return bool, complete_version returns an
 * optional, and check_file_name and evidence_mode_from_str throw cv::Error with a message quoting
 * the value. url_host leaves the spelling of a host as it found it, so tolerance for case and
 * trailing dots comes from host_in_allow_list, which normalises both sides itself. wildcard_match,
 * by contrast, folds nothing.
 */
#include "cv-spec/rules/field_rules.hpp"

#include <date/tz.h>

#include <array>
#include <vector>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::spec {

namespace {

// Trimmed, without trailing dots, ASCII lower case.
std::string normalise_host(std::string_view s) {
    s = trim_unicode(s);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return ascii_lower(s);
}

bool is_ascii_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_alnum(char c) noexcept {
    return is_ascii_alpha(c) || (c >= '0' && c <= '9');
}

bool is_forbidden_in_file_name(char32_t c) noexcept {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case U'/':
        case U'\\':
        case U':':
        case U'*':
        case U'?':
        case U'"':
        case U'<':
        case U'>':
        case U'|':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool host_in_allow_list(std::span<const std::string> patterns, std::string_view host) {
    const std::string h = normalise_host(host);
    if (h.empty()) return false;
    for (const std::string& raw : patterns) {
        const std::string p = normalise_host(raw);
        if (p.empty()) continue;
        // Stripping trailing dots has already turned "*." into "*", so a domain follows here. A
        // lone "*" takes the other branch and equals only a host spelled "*".
        if (p.size() > 1 && p.starts_with("*.")) {
            const std::string_view domain = std::string_view(p).substr(2);
            // The size test keeps the index from wrapping and refuses the domain itself. The dot
            // test holds the match to a label boundary: for "*.example.com", "a.example.com" has
            // "." at index 1 and passes, while "badexample.com" has "d" at index 2 and fails.
            if (domain.size() < h.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.') {
                return true;
            }
        } else if (p == h) {
            return true;
        }
    }
    return false;
}

bool is_valid_language_tag(std::string_view tag) noexcept {
    if (tag.empty() || tag.size() > 35) return false;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = tag.find('-', start);
        const std::string_view sub =
            tag.substr(start, dash == std::string_view::npos ? tag.npos : dash - start);
        if (first) {
            const std::size_t n = sub.size();
            if (n < 2 || n == 4 || n > 8) return false;
            for (const char c : sub) {
                if (!is_ascii_alpha(c)) return false;
            }
            first = false;
        } else {
            if (sub.empty() || sub.size() > 8) return false;
            for (const char c : sub) {
                if (!is_ascii_alnum(c)) return false;
            }
        }
        if (dash == std::string_view::npos) return true;
        start = dash + 1;
    }
}

bool is_known_time_zone(std::string_view name) {
    // Refuse path-like names before the database (backed by the zoneinfo directory) is asked.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
    // The date library throws for a name it does not know, so the handler below is the ordinary
    // answer to a misspelt zone.
    try {
        // The library loads the database on the first lookup, once per process.
        return date::locate_zone(name) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

void check_file_name(std::string_view name) {
    const std::size_t count = code_point_count(name);
    if (count < 1 || count > 128)
        throw Error("file name " + cv::quoted(name) + " is not 1 to 128 characters");
    std::size_t pos = 0;
    char32_t first = 0;
    char32_t last = 0;
    while (pos < name.size()) {
        const char32_t c = next_code_point(name, pos);
        if (is_forbidden_in_file_name(c)) {
            throw Error("file name " + cv::quoted(name) + " has " + quoted_char(c) +
                        ", which a file name cannot have");
        }
        // Zero can mean "not set yet" because a NUL in the name has already thrown above.
        if (first == 0) first = c;
        last = c;
    }
    if (first == U'.' || first == U' ' || last == U'.' || last == U' ') {
        throw Error("file name " + cv::quoted(name) + " starts or ends with a dot or space");
    }
    // Dots at both ends are already refused, so a dot found here lies inside the name; the order
    // of the two checks matters.
    if (name.find('.') == std::string_view::npos) {
        throw Error("file name " + cv::quoted(name) + " has no extension (orders.csv, logo.png)");
    }
}

std::optional<core::Version> complete_version(std::string_view text) {
    std::string_view rest = trim_unicode(text);
    while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
    if (auto v = core::try_parse_version(rest)) return v;
    // The pre-release and build parts may hold dots of their own, so they are set aside before
    // dots are counted: "1-rc.1" splits into "1" and "-rc.1" and is rejoined as "1.0.0-rc.1".
    const std::size_t cut = rest.find_first_of("+-");
    const std::string_view core_part = rest.substr(0, cut);
    const std::string_view suffix = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    const std::size_t dot = core_part.find('.');
    std::string completed;
    if (dot == std::string_view::npos) {
        completed.append(core_part).append(".0.0");
    } else if (core_part.find('.', dot + 1) == std::string_view::npos) {
        completed.append(core_part).append(".0");
    } else {
        return std::nullopt;
    }
    completed.append(suffix);
    return core::try_parse_version(completed);
}

bool wildcard_match(std::string_view pattern, std::string_view text) noexcept {
    const std::size_t first_star = pattern.find('*');
    if (first_star == std::string_view::npos) return pattern == text;
    const std::size_t last_star = pattern.rfind('*');
    const std::string_view head = pattern.substr(0, first_star);
    const std::string_view tail = pattern.substr(last_star + 1);
    // The length test keeps head and tail from sharing bytes: "a*a" must not match "a".
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return false;
    std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    std::size_t start = first_star + 1;
    // Each piece between two stars is taken at its earliest place, which leaves the most text for
    // later pieces, so no backtracking is needed. With a single star the loop does not run, and
    // the empty piece in "**" consumes nothing.
    while (start <= last_star) {
        const std::size_t star = pattern.find('*', start);
        const std::string_view piece = pattern.substr(start, star - start);
        const std::size_t at = middle.find(piece);
        if (at == std::string_view::npos) return false;
        middle.remove_prefix(at + piece.size());
        start = star + 1;
    }
    return true;
}

std::string url_host(std::string_view text) {
    const std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) return std::string(text);
    std::string_view authority = text.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // Brackets are handled before the port because an IPv6 address holds colons itself: "[::1]:80"
    // gives "::1".
    if (authority.starts_with('[')) {
        authority.remove_prefix(1);
        return std::string(authority.substr(0, authority.find(']')));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

std::string_view evidence_mode_name(EvidenceMode mode) noexcept {
    static constexpr std::array<std::string_view, 4> kNames = {"off", "failure", "trace", "always"};
    return kNames[static_cast<std::size_t>(mode)];
}

EvidenceMode evidence_mode_from_str(std::string_view text) {
    // The spellings live only in evidence_mode_name, whose table follows the enum order; a new
    // mode must be added there and to this list.
    for (const EvidenceMode m :
         {EvidenceMode::Off, EvidenceMode::Failure, EvidenceMode::Trace, EvidenceMode::Always}) {
        if (evidence_mode_name(m) == text) return m;
    }
    throw Error("evidence " + cv::quoted(text) + " is not \"off\", \"failure\", \"trace\" or \"always\"");
}

}  // namespace cv::spec
