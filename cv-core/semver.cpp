/*
 * Parses semantic versions and version requirements, orders versions and decides whether a version
 * meets a requirement. A Cursor walks the text once from left to right and throws at the first
 * fault, naming the part it was reading. A requirement is a comma-separated list of comparators,
 * each with an operator and up to three numbers, and a version must satisfy all of them.
 * Pre-release versions face one more condition in version_matches, after the comparators have
 * accepted them, so the matches_ helpers alone do not give the final answer.
 */
#include "cv-core/semver.hpp"

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::core {

namespace {

constexpr std::string_view kMajor = "major version number";
constexpr std::string_view kMinor = "minor version number";
constexpr std::string_view kPatch = "patch version number";
constexpr std::string_view kPre = "pre-release identifier";
constexpr std::string_view kBuild = "build metadata";
constexpr std::size_t kMaxComparators = 32;

bool is_ident_char(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_wildcard(char c) noexcept {
    return c == '*' || c == 'x' || c == 'X';
}

// A read position in a text it does not own, so the text must outlive it. peek() does no bounds
// check: test at_end() first.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const noexcept { return pos >= text.size(); }
    char peek() const noexcept { return text[pos]; }
    bool eat(char c) noexcept {
        if (!at_end() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    void skip_blanks() noexcept {
        while (!at_end() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    }

    [[noreturn]] void fail_at(std::string_view what) const {
        if (at_end()) throw Error("unexpected end of input while parsing " + std::string(what));
        // A character that cannot start `what`.
        std::size_t p = pos;
        // Decodes a whole code point, so that a multi-byte character is quoted in full and not as
        // its first byte.
        const char32_t c = next_code_point(text, p);
        throw Error("unexpected character " + quoted_char(c) + " while parsing " + std::string(what));
    }
    // For a character that follows a complete part. It does not handle the end of the text, so
    // callers make sure that a character is left.
    [[noreturn]] void fail_after(std::string_view what) const {
        std::size_t p = pos;
        const char32_t c = next_code_point(text, p);
        throw Error("unexpected character " + quoted_char(c) + " after " + std::string(what));
    }

    std::uint64_t number(std::string_view what) {
        if (at_end() || !is_ascii_digit(peek())) fail_at(what);
        const std::size_t start = pos;
        while (!at_end() && is_ascii_digit(peek())) ++pos;
        const std::string_view digits = text.substr(start, pos - start);
        // "0" is valid and "01" is not.
        if (digits.size() > 1 && digits.front() == '0')
            throw Error("invalid leading zero in " + std::string(what));
        // The text holds nothing but digits by now, so a failed conversion means that the number
        // does not fit in 64 bits.
        const auto v = parse_u64(digits);
        if (!v) throw Error("value of " + std::string(what) + " exceeds 18446744073709551615");
        return *v;
    }

    // Dot-separated identifiers up to `stop` (none when '\0') or the end; returns their text.
    std::string identifiers(std::string_view what, bool numeric_leading_zero_allowed, char stop) {
        // Reads the current character, so it may only be called after at_end() has been ruled out,
        // as both uses below do.
        const auto at_stop = [&] { return stop != '\0' && peek() == stop; };
        const std::size_t start = pos;
        for (;;) {
            const std::size_t id_start = pos;
            while (!at_end() && is_ident_char(peek())) ++pos;
            const std::string_view id = text.substr(id_start, pos - id_start);
            // Reached for "a..b", and for "a." too, since the loop goes round again after each dot
            // and then finds no characters.
            if (id.empty()) {
                if (at_end() || peek() == '.' || at_stop()) {
                    throw Error("empty identifier segment in " + std::string(what));
                }
                fail_at(what);
            }
            // Only purely numeric identifiers are held to this: "rc.01" fails, while "0a" and "0"
            // pass.
            if (!numeric_leading_zero_allowed && id.size() > 1 && id.front() == '0' &&
                id.find_first_not_of("0123456789") == std::string_view::npos) {
                throw Error("invalid leading zero in " + std::string(what));
            }
            if (eat('.')) continue;
            if (at_end() || at_stop()) break;
            fail_at(what);
        }
        return std::string(text.substr(start, pos - start));
    }
};

bool is_numeric_identifier(std::string_view id) noexcept {
    return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) noexcept {
    const bool na = is_numeric_identifier(a);
    const bool nb = is_numeric_identifier(b);
    // Compares numbers by digit count and then as text, which works for any length but relies on
    // there being no leading zeros, as the pre-release parser ensures: "9" is below "10".
    if (na && nb) {
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier sorts below one with letters or hyphens, so "1" comes before "alpha".
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// Parses the optional "-PRE" and "+BUILD" tails of a version with a patch number.
void read_tails(Cursor& in, std::string* pre, std::string* build) {
    // The pre-release must be read first and stops at "+". Once the build part has begun, a "-" is
    // an ordinary character of it, as in "1.0.0+a-b".
    if (in.eat('-')) {
        *pre = in.identifiers(kPre, false, '+');
    }
    if (in.eat('+')) {
        std::string b = in.identifiers(kBuild, true, '\0');
        // With a null `build` the metadata is still checked for faults but then dropped;
        // requirements use this because matching ignores it.
        if (build != nullptr) *build = std::move(b);
    }
}

// Reads one comparator, already trimmed of blanks. Minor and patch stay unset when absent or given
// as a wildcard: ">=1.2" gives major 1, minor 2 and no patch.
Comparator read_comparator(std::string_view text) {
    Cursor in{text};
    Comparator c;
    bool default_op = false;
    if (in.eat('>')) {
        c.op = in.eat('=') ? VersionOp::GreaterEq : VersionOp::Greater;
    } else if (in.eat('<')) {
        c.op = in.eat('=') ? VersionOp::LessEq : VersionOp::Less;
    } else if (in.eat('=')) {
        c.op = VersionOp::Exact;
    } else if (in.eat('~')) {
        c.op = VersionOp::Tilde;
    } else if (in.eat('^')) {
        c.op = VersionOp::Caret;
    } else {
        default_op = true;
    }
    in.skip_blanks();
    c.major = in.number(kMajor);
    // Tracks the last part read, so that a stray character can be reported as coming after it.
    std::string_view last = kMajor;
    bool wildcard = false;
    if (in.eat('.')) {
        if (!in.at_end() && is_wildcard(in.peek())) {
            ++in.pos;
            wildcard = true;
        } else {
            c.minor = in.number(kMinor);
        }
        last = kMinor;
        if (in.eat('.')) {
            if (!in.at_end() && is_wildcard(in.peek())) {
                ++in.pos;
                // After a wildcard only another wildcard may follow: "1.*.*" is accepted and
                // "1.*.3" is refused.
                wildcard = true;
            } else if (wildcard) {
                throw Error("unexpected character after wildcard in version req");
            } else {
                c.patch = in.number(kPatch);
            }
            last = kPatch;
        }
    }
    // A written operator wins over the wildcard, so ">=1.*" behaves exactly like ">=1".
    if (wildcard && default_op) c.op = VersionOp::Wildcard;
    // Tails are allowed only after a full version; in "1.2-rc" the "-" is left unread and reported
    // below as following the minor number.
    if (c.patch) {
        read_tails(in, &c.pre, nullptr);
        if (!c.pre.empty()) last = kPre;
    }
    in.skip_blanks();
    if (!in.at_end()) {
        if (wildcard) throw Error("unexpected character after wildcard in version req");
        in.fail_after(last);
    }
    return c;
}

std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool matches_exact(const Comparator& c, const Version& v) noexcept {
    if (v.major != c.major) return false;
    if (c.minor && v.minor != *c.minor) return false;
    if (c.patch && v.patch != *c.patch) return false;
    return v.pre == c.pre;
}

// The first part that differs decides. When all the given parts are equal and the rest is unset,
// the answer is false: ">1.2" refuses 1.2.9 and accepts 1.3.0.
bool matches_greater(const Comparator& c, const Version& v) noexcept {
    if (v.major != c.major) return v.major > c.major;
    if (!c.minor) return false;
    if (v.minor != *c.minor) return v.minor > *c.minor;
    if (!c.patch) return false;
    if (v.patch != *c.patch) return v.patch > *c.patch;
    return compare_prerelease(v.pre, c.pre) > 0;
}

// Mirrors matches_greater: "<1.2" accepts 1.1.9 and refuses 1.2.0.
bool matches_less(const Comparator& c, const Version& v) noexcept {
    if (v.major != c.major) return v.major < c.major;
    if (!c.minor) return false;
    if (v.minor != *c.minor) return v.minor < *c.minor;
    if (!c.patch) return false;
    if (v.patch != *c.patch) return v.patch < *c.patch;
    return compare_prerelease(v.pre, c.pre) < 0;
}

// Fixes major and, if given, minor, and lets the patch grow: "~1.2.3" accepts 1.2.9 but not 1.3.0,
// and "~1" accepts 1.9.0.
bool matches_tilde(const Comparator& c, const Version& v) noexcept {
    if (v.major != c.major) return false;
    if (c.minor && v.minor != *c.minor) return false;
    if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
    return compare_prerelease(v.pre, c.pre) >= 0;
}

// Lets the parts to the right of the first non-zero number grow: "^1.2.3" accepts 1.9.0, "^0.2.3"
// accepts 0.2.9 but not 0.3.0, and "^0.0.3" accepts no release but 0.0.3.
bool matches_caret(const Comparator& c, const Version& v) noexcept {
    if (v.major != c.major) return false;
    if (!c.minor) return true;
    const std::uint64_t minor = *c.minor;
    // Without a patch, "^1.2" takes any minor from 2 up, while "^0.2" stays within 0.2.
    if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
    const std::uint64_t patch = *c.patch;
    if (c.major > 0) {
        if (v.minor != minor) return v.minor > minor;
        if (v.patch != patch) return v.patch > patch;
    } else if (minor > 0) {
        if (v.minor != minor) return false;
        if (v.patch != patch) return v.patch > patch;
    } else if (v.minor != minor || v.patch != patch) {
        return false;
    }
    // Reached only when all three numbers are equal, so the pre-release settles it.
    return compare_prerelease(v.pre, c.pre) >= 0;
}

bool matches_comparator(const Comparator& c, const Version& v) noexcept {
    switch (c.op) {
        case VersionOp::Exact:
        case VersionOp::Wildcard:
            return matches_exact(c, v);
        case VersionOp::Greater:
            return matches_greater(c, v);
        case VersionOp::GreaterEq:
            // Both tests are needed for partial versions: for ">=1.2", matches_exact covers 1.2.9
            // and matches_greater covers 1.3.0 and above.
            return matches_exact(c, v) || matches_greater(c, v);
        case VersionOp::Less:
            return matches_less(c, v);
        case VersionOp::LessEq:
            return matches_exact(c, v) || matches_less(c, v);
        case VersionOp::Tilde:
            return matches_tilde(c, v);
        case VersionOp::Caret:
            return matches_caret(c, v);
    }
    return false;
}

}  // namespace

std::strong_ordering compare_prerelease(std::string_view a, std::string_view b) noexcept {
    if (a.empty() || b.empty()) {
        // A release sorts after any pre-release of the same version.
        if (a.empty() && b.empty()) return std::strong_ordering::equal;
        return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (;;) {
        const std::size_t da = a.find('.');
        const std::size_t db = b.find('.');
        // Without a dot, find gives npos and substr takes the whole remainder, so the last
        // identifier needs no special case.
        const auto order = compare_identifier(a.substr(0, da), b.substr(0, db));
        if (order != 0) return order;
        if (da == std::string_view::npos || db == std::string_view::npos) {
            // All identifiers so far were equal, so the side that runs out first is lower: "alpha"
            // comes before "alpha.1".
            if (da == db) return std::strong_ordering::equal;
            return da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

// Build metadata takes no part, so 1.0.0+a and 1.0.0+b compare as equal.
std::strong_ordering compare_precedence(const Version& a, const Version& b) noexcept {
    if (a.major != b.major) return a.major <=> b.major;
    if (a.minor != b.minor) return a.minor <=> b.minor;
    if (a.patch != b.patch) return a.patch <=> b.patch;
    return compare_prerelease(a.pre, b.pre);
}

Version parse_version(std::string_view text) {
    if (text.empty()) throw Error("empty string, expected a semantic version");
    Cursor in{text};
    Version v;
    v.major = in.number(kMajor);
    // The message depends on what is missing: "1" reports the end of input while parsing the minor
    // number, "1x" an unexpected character after the major one.
    if (!in.eat('.')) in.at_end() ? in.fail_at(kMinor) : in.fail_after(kMajor);
    v.minor = in.number(kMinor);
    if (!in.eat('.')) in.at_end() ? in.fail_at(kPatch) : in.fail_after(kMinor);
    v.patch = in.number(kPatch);
    read_tails(in, &v.pre, &v.build);
    // Each tail reads to its end or throws, so text can remain only when no tail was present, as
    // in "1.2.3x". That is why the patch number is named.
    if (!in.at_end()) in.fail_after(kPatch);
    return v;
}

// The reason for a failure is discarded; call parse_version when the message matters.
std::optional<Version> try_parse_version(std::string_view text) noexcept {
    try {
        return parse_version(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string version_text(const Version& v) {
    std::string out = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' + std::to_string(v.patch);
    if (!v.pre.empty()) out += '-' + v.pre;
    if (!v.build.empty()) out += '+' + v.build;
    return out;
}

VersionReq parse_version_req(std::string_view text) {
    const std::string_view whole = trim_blanks(text);
    if (whole.empty()) throw Error("empty string, expected a version requirement");
    VersionReq req;
    // A lone wildcard gives a requirement without comparators, which accepts all releases but no
    // pre-release, as version_matches shows.
    if (whole.size() == 1 && is_wildcard(whole.front())) return req;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = whole.find(',', start);
        const std::string_view part =
            trim_blanks(whole.substr(start, comma == std::string_view::npos ? whole.npos : comma - start));
        // Catches an empty part, as in "1.2," or ">1,,<3", before a Cursor is made for it.
        if (part.empty()) throw Error("unexpected end of input while parsing major version number");
        if (part.size() == 1 && is_wildcard(part.front())) {
            throw Error("wildcard req (" + std::string(part) +
                        ") must be the only comparator in the version req");
        }
        // Tested before the push, so 32 comparators are accepted and the 33rd throws.
        if (req.comparators.size() == kMaxComparators) throw Error("excessive number of version comparators");
        req.comparators.push_back(read_comparator(part));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return req;
}

bool version_matches(const VersionReq& req, const Version& v) noexcept {
    for (const Comparator& c : req.comparators) {
        if (!matches_comparator(c, v)) return false;
    }
    // A pre-release must also be asked for by a comparator that has the same three numbers and a
    // pre-release of its own. So ">=1.2.3-rc.1" accepts 1.2.3-rc.2 but refuses 1.3.0-rc.1,
    // although the latter is higher.
    if (v.pre.empty()) return true;
    for (const Comparator& c : req.comparators) {
        if (c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty()) return true;
    }
    return false;
}

}  // namespace cv::core
