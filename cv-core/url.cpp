/*
 * Parses an absolute URL into a Url with normalised parts and writes it back as text. Parser
 * cleans the input, reads the scheme and hands the rest on: to the authority or file step, then to
 * the path, then to the query and fragment, each filling one shared Url. Hosts go through
 * parse_host, which tells IPv6, IPv4, domain and opaque hosts apart. A refusal at any step leaves
 * parse_url with an empty result. The parts are stored already percent-encoded, so href, origin
 * and path_text only join them.
 */
#include "cv-core/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <array>
#include <memory>

#include "cv-core/text.hpp"
#include "cv-core/unicode_data.hpp"

namespace cv::core {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that is_hex accepts. Setting bit 0x20 folds upper case into lower, so "F"
// becomes "f" and gives 5 + 10 = 15.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// For these schemes a backslash counts as a slash, hosts are treated as domain names and an empty
// path becomes "/". All but "file" also need a host.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Which bytes are percent-encoded depends on the part of the URL. The sets build on each other:
// Path and SpecialQuery extend Query, and Userinfo extends Path.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    // Controls and all bytes outside ASCII are encoded in every set. "%" is in none of them, so
    // escapes already present in the input are kept and not encoded a second time.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void encode_into(std::string& out, std::string_view s, EncodeSet set) {
    // Works byte by byte, so a character of several bytes becomes several escapes: C3 BC is
    // written as %C3%BC.
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
        }
    }
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text; a "%" without them is copied as it is. The decoded
        // bytes need not be valid UTF-8.
        if (s[i] == '%' && i + 2 < s.size() + 0 && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool forbidden_host(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Unlike an opaque host, a domain has been percent-decoded by the time it is checked, so a "%"
// still in it is refused along with the control characters.
bool forbidden_domain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return forbidden_host(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// One IPv4 part: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // Reached with nothing left only after a bare "0x", which counts as zero. A lone "0" is too
    // short for either prefix and is read as decimal.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (const char c : s) {
        int d = -1;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        if (radix == 10 && is_ascii_digit(c)) d = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        if (d < 0) return std::nullopt;
        // The cap below keeps `v` within 40 bits, so this step cannot overflow 64 bits however
        // long the number is.
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: any such value is out of range
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t dot = s.find('.', from);
        // At the last part `dot` is npos and the length is far too large, which substr cuts to the
        // end. There is thus at least one part, and back() on the result is valid even for an
        // empty text.
        parts.push_back(s.substr(from, dot - from));
        if (dot == std::string_view::npos) return parts;
        from = dot + 1;
    }
}

bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    // One trailing dot is ignored, so "1.2.3.4." is still judged by its "4".
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Digits alone are enough, even where ipv4_number fails: "08" is no octal number, yet the host
    // counts as an address and parse_ipv4 refuses it instead of its passing as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const std::string_view p : parts) {
        const auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::size_t n = numbers.size();
    if (numbers.back() >= (1ull << (8 * (5 - n)))) return std::nullopt;
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::optional<std::string> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> a{};
    std::size_t piece = 0;
    // Index of the first piece after "::", empty while none has been seen. The pieces behind it
    // are stored directly after the gap and moved to the end once their number is known.
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    // Reading past the end gives NUL, which is neither a digit nor a separator, so the look-ahead
    // below needs no bounds checks.
    auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
    if (at(i) == ':') {
        if (at(i + 1) != ':') return std::nullopt;
        i += 2;
        // The "::" takes up a slot of its own, since it stands for at least one zero piece.
        compress = ++piece;
    }
    while (i < s.size()) {
        if (piece == 8) return std::nullopt;
        if (at(i) == ':') {
            if (compress) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits; a fifth then matches none of the checks below and the address
        // is refused.
        while (length < 4 && is_hex(at(i))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal were the first decimal number of an IPv4 tail,
            // so they are read again. The tail fills two pieces, hence the limit of 6.
            i -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (i < s.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(i) == '.' && seen < 4) {
                        ++i;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(i))) return std::nullopt;
                while (is_ascii_digit(at(i))) {
                    const int d = at(i) - '0';
                    if (v4 == -1) {
                        v4 = d;
                    } else if (v4 == 0) {
                        // A further digit after a zero means a leading zero, which is not allowed
                        // in this form.
                        return std::nullopt;
                    } else {
                        v4 = v4 * 10 + d;
                    }
                    if (v4 > 255) return std::nullopt;
                    ++i;
                }
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(i) == ':') {
            ++i;
            // A single colon must be followed by something, so "1:" is refused; the second colon
            // of "::" is handled at the top of the loop.
            if (i >= s.size()) return std::nullopt;
        } else if (i < s.size()) {
            return std::nullopt;
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Swaps the pieces behind the gap to the end, last one first, which leaves zeros in
        // between. For 0:0::1 the gap ends at 3 and the 1 is in a[3], so a single swap moves it to
        // a[7].
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // The longest run of two or more zero pieces is written "::".
    std::size_t best = 8;
    // Starting at 1 keeps a single zero from being shortened, and the strict comparison below lets
    // the first of equal runs win: 2001:db8:0:0:1:0:0:1 is written 2001:db8::1:0:0:1.
    std::size_t best_len = 1;
    for (std::size_t k = 0; k < 8;) {
        std::size_t e = k;
        while (e < 8 && a[e] == 0) ++e;
        if (e - k > best_len) {
            best = k;
            best_len = e - k;
        }
        k = e == k ? k + 1 : e;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t k = 0; k < 8; ++k) {
        if (ignore0 && a[k] == 0) continue;
        ignore0 = false;
        if (k == best) {
            // A piece written before the run has already added one colon, so only a run at the
            // very start needs both.
            out += k == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[k]);
        if (k != 7) out += ':';
    }
    out += ']';
    return out;
}

// Domain to ASCII by UTS #46 (non-transitional, no STD3 rules, hyphens and DNS length unchecked).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    bool plain = true;
    for (const char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) plain = false;
    }
    std::string lowered;
    if (plain) {
        for (const char c : domain) lowered += lower(c);
        // An ASCII name needs no more than lower-casing, and ICU's data is then not asked for. A
        // label with "xn--" goes on all the same, because its encoded form has to be checked.
        if (lowered.find("xn--") == std::string::npos) return lowered;
    }
    need_unicode_data();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status),
        &uidna_close);
    if (U_FAILURE(status)) return std::nullopt;
    // Should the result not fit, ICU reports a failure and the host is refused, not cut short.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (U_FAILURE(status)) return std::nullopt;
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (const char c : input) {
            if (forbidden_host(c)) return std::nullopt;
        }
        std::string out;
        encode_into(out, input, EncodeSet::C0);
        return out;
    }
    // The order matters: escapes are decoded first and forbidden characters looked for only in the
    // final ASCII form, because decoding or mapping can produce them. "a%00b" is refused for the
    // NUL that appears here.
    const std::string domain = lossy_utf8(percent_decode(input));
    const auto ascii = domain_to_ascii(domain);
    // A name made up only of characters that the mapping drops, such as a soft hyphen, ends up
    // empty.
    if (!ascii || ascii->empty()) return std::nullopt;
    for (const char c : *ascii) {
        if (forbidden_domain(c)) return std::nullopt;
    }
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// With `normalized` only "C:" counts, otherwise "C|" does too.
bool is_drive_letter(std::string_view s, bool normalized) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The escaped spellings count as dots as well. They are still recognisable when a path segment is
// checked, because encoding leaves "%" alone.
bool is_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6) return false;
    std::string l;
    for (const char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Holds the cleaned input and the Url being filled. It serves for one run, which moves the Url out
// on success. A step that returns false may leave the Url half filled, and run then drops it.
class Parser {
  public:
    explicit Parser(std::string_view input) {
        while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
        while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
        // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host.
        // The text is kept in a string of its own, and the views passed between the steps point
        // into it.
        for (const char c : input) {
            if (c != '\t' && c != '\n' && c != '\r') s_ += c;
        }
    }

    std::optional<Url> run() {
        if (s_.empty() || !is_alpha(s_[0])) return std::nullopt;
        std::size_t i = 0;
        while (i < s_.size() &&
               (is_alpha(s_[i]) || is_ascii_digit(s_[i]) || s_[i] == '+' || s_[i] == '-' || s_[i] == '.')) {
            url_.scheme += lower(s_[i]);
            ++i;
        }
        // Without a colon after the scheme characters there is no scheme: "example.com" runs to
        // the end and is refused here.
        if (i >= s_.size() || s_[i] != ':') return std::nullopt;
        ++i;
        // Must be set before any of the steps below, which all read it, partly through is_slash.
        special_ = is_special(url_.scheme);
        std::string_view rest = std::string_view(s_).substr(i);
        if (url_.scheme == "file") return file(rest) ? std::optional(std::move(url_)) : std::nullopt;
        if (special_) {
            while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
            return authority(rest) ? std::optional(std::move(url_)) : std::nullopt;
        }
        if (rest.starts_with("//"))
            return authority(rest.substr(2)) ? std::optional(std::move(url_)) : std::nullopt;
        // A path without an authority: the host stays unset, which href later has to allow for.
        if (rest.starts_with('/')) {
            path_and_after(rest);
            return std::move(url_);
        }
        // An opaque path, then the query and fragment.
        const std::size_t end = rest.find_first_of("?#");
        url_.opaque_path.emplace();
        encode_into(*url_.opaque_path, rest.substr(0, end), EncodeSet::C0);
        if (end != std::string_view::npos) query_and_fragment(rest.substr(end));
        return std::move(url_);
    }

  private:
    bool is_slash(char c) const { return c == '/' || (special_ && c == '\\'); }

    bool authority(std::string_view rest) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view auth = rest.substr(0, end);
        // The last "@" ends the user information and the first ":" in it ends the name, so
        // "a@b:c:d@h" gives the user a%40b, the password c%3Ad and the host h.
        if (const std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
            const std::string_view info = auth.substr(0, at);
            const std::size_t colon = info.find(':');
            encode_into(url_.username, info.substr(0, colon), EncodeSet::Userinfo);
            if (colon != std::string_view::npos)
                encode_into(url_.password, info.substr(colon + 1), EncodeSet::Userinfo);
            auth = auth.substr(at + 1);
            if (auth.empty()) return false;
        }
        // The port follows the last ":" outside brackets.
        std::size_t colon = std::string_view::npos;
        bool in_brackets = false;
        for (std::size_t k = 0; k < auth.size(); ++k) {
            // Colons inside brackets belong to an IPv6 address. With "[::1" the bracket never
            // closes, no port is found and parse_host refuses the host.
            if (auth[k] == '[') in_brackets = true;
            if (auth[k] == ']') in_brackets = false;
            if (auth[k] == ':' && !in_brackets) {
                colon = k;
                break;
            }
        }
        const std::string_view host_text = auth.substr(0, colon);
        if (host_text.empty() && (special_ || colon != std::string_view::npos || !url_.username.empty())) {
            return false;
        }
        if (!host_text.empty() || !special_) {
            auto host = host_text.empty() ? std::optional<std::string>("") : parse_host(host_text, special_);
            if (!host) return false;
            url_.host = std::move(host);
        }
        if (colon != std::string_view::npos) {
            const std::string_view port = auth.substr(colon + 1);
            // "host:" with nothing after the colon is accepted and counts as having no port.
            if (!port.empty()) {
                if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
                const auto value = parse_u64(port);
                if (!value || *value > 65535) return false;
                if (default_port(url_.scheme) != *value) url_.port = static_cast<std::uint16_t>(*value);
            }
        }
        path_and_after(rest.substr(end));
        return true;
    }

    bool file(std::string_view rest) {
        url_.host = "";
        if (!rest.empty() && is_slash(rest.front())) {
            rest.remove_prefix(1);
            if (!rest.empty() && is_slash(rest.front())) {
                rest.remove_prefix(1);
                std::size_t end = 0;
                while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#')
                    ++end;
                const std::string_view buffer = rest.substr(0, end);
                if (!is_drive_letter(buffer, false)) {
                    if (!buffer.empty()) {
                        auto host = parse_host(buffer, true);
                        if (!host) return false;
                        // "localhost" and no host mean the same here and are both stored as empty.
                        url_.host = *host == "localhost" ? "" : std::move(*host);
                    }
                    rest = rest.substr(end);
                }
            }
        }
        path_and_after(rest);
        return true;
    }

    // A hierarchical path from `rest` (a leading slash is the path's own), then query and fragment.
    void path_and_after(std::string_view rest) {
        std::size_t i = 0;
        if (special_ && i < rest.size() && is_slash(rest[i])) ++i;
        if (!special_ && i < rest.size() && rest[i] == '/') ++i;
        if (!special_ && rest.empty()) return;
        if (!special_ && i == 0 && (rest.empty() || rest[0] == '?' || rest[0] == '#')) {
            query_and_fragment(rest);
            return;
        }
        std::string buffer;
        while (true) {
            const bool at_end = i >= rest.size();
            const char c = at_end ? '\0' : rest[i];
            if (at_end || is_slash(c) || c == '?' || c == '#') {
                const bool slash = !at_end && is_slash(c);
                // A segment is judged when its end is reached. For /a/./b/../c the list goes a,
                // then unchanged at ".", then a and b, back to a at "..", and finally a and c.
                if (is_double_dot(buffer)) {
                    shorten();
                    // Dots at the end of the path still leave an empty last segment, which keeps
                    // the trailing slash: /a/b/.. becomes /a/.
                    if (!slash) url_.path.emplace_back();
                } else if (is_dot(buffer)) {
                    if (!slash) url_.path.emplace_back();
                } else {
                    if (url_.scheme == "file" && url_.path.empty() && is_drive_letter(buffer, false))
                        buffer[1] = ':';
                    url_.path.push_back(std::move(buffer));
                }
                // The buffer may just have been moved from, and its content is then unspecified,
                // so it must be cleared before the next segment.
                buffer.clear();
                if (at_end) return;
                if (!slash) {
                    query_and_fragment(rest.substr(i));
                    return;
                }
            } else {
                encode_into(buffer, std::string_view(&rest[i], 1), EncodeSet::Path);
            }
            ++i;
        }
    }

    void shorten() {
        if (url_.scheme == "file" && url_.path.size() == 1 && is_drive_letter(url_.path[0], true)) return;
        if (!url_.path.empty()) url_.path.pop_back();
    }

    void query_and_fragment(std::string_view rest) {
        if (rest.starts_with('?')) {
            const std::size_t hash = rest.find('#');
            // Set even when nothing follows the "?", because a present but empty query is written
            // back with its question mark.
            url_.query.emplace();
            // The "#" was found counting from the "?", which is skipped, hence one less. npos is
            // passed on as it is and means up to the end.
            encode_into(*url_.query, rest.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                        special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
            rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
        }
        if (rest.starts_with('#')) {
            url_.fragment.emplace();
            encode_into(*url_.fragment, rest.substr(1), EncodeSet::Fragment);
        }
    }

    std::string s_;
    Url url_;
    bool special_ = false;
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<Url> parse_url(std::string_view input) {
    return Parser(input).run();
}

std::string Url::path_text() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    for (const std::string& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::origin() const {
    // Schemes that are not special, files and URLs without a host give the text "null", which
    // therefore does not show that two such URLs belong together.
    if (!is_special(scheme) || scheme == "file" || !host) return "null";
    std::string out = scheme + "://" + *host;
    if (port) out += fmt::format(":{}", *port);
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Without a host, a path beginning with an empty segment would read "//x" and be parsed
        // back as the host x. The extra "/." prevents that and is dropped again when the text is
        // parsed.
        out += "/.";
    }
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace cv::core
