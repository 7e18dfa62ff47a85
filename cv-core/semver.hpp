// Semantic versions (Semantic Versioning 2.0.0) and version requirements
// (">=1.2, <2", "^1.4", "~2.1", "1.*", "*").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::core {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release identifiers without the "-", empty when none
    std::string build;  // build metadata without the "+", empty when none

    bool operator==(const Version&) const = default;
};

// Precedence order: build metadata is ignored, a pre-release sorts before its release,
// numeric identifiers compare as numbers and before alphanumeric ones.
std::strong_ordering compare_precedence(const Version& a, const Version& b) noexcept;
std::strong_ordering compare_prerelease(std::string_view a, std::string_view b) noexcept;

// Reads a full version "MAJOR.MINOR.PATCH[-PRE][+BUILD]": no leading zeros in numbers or in
// numeric pre-release identifiers, no empty identifiers, no blanks. Throws cv::Error.
Version parse_version(std::string_view text);
std::optional<Version> try_parse_version(std::string_view text) noexcept;
std::string version_text(const Version& v);

enum class VersionOp : std::uint8_t { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

// One comparator; a missing minor or patch was left out or written as *, x or X.
struct Comparator {
    VersionOp op = VersionOp::Caret;
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor;
    std::optional<std::uint64_t> patch;
    std::string pre;
    bool operator==(const Comparator&) const = default;
};

// Comparators that must all hold; none at all is the lone wildcard "*".
struct VersionReq {
    std::vector<Comparator> comparators;
    bool operator==(const VersionReq&) const = default;
};

// Reads a requirement: comparators joined by ",", each an optional operator (=, >, >=, <, <=,
// ~, ^; none means ^) and a partial version, or a lone *, x or X. Throws cv::Error.
VersionReq parse_version_req(std::string_view text);

// Whether `v` satisfies every comparator. A pre-release version only matches when some
// comparator names the same major.minor.patch with a pre-release.
bool version_matches(const VersionReq& req, const Version& v) noexcept;

}  // namespace cv::core
