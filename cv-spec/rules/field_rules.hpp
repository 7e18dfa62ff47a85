// Small exact rules on single field values of tests and attachments: allowed hosts, language
// tags, time zones, file names, short versions, "*" wildcards, URL hosts and evidence modes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cv-core/semver.hpp"

namespace cv::spec {

// Whether `host` is covered by one of `patterns`. Both sides are trimmed of white space, freed
// of trailing dots and ASCII-lowercased; "*.d" covers every name below d (never d itself), any
// other pattern only the equal host. Blank patterns are skipped; an empty host matches nothing.
bool host_in_allow_list(std::span<const std::string> patterns, std::string_view host);

// A BCP 47-like tag of at most 35 bytes: a first subtag of 2, 3 or 5-8 ASCII letters, then
// subtags of 1-8 ASCII letters or digits, joined by "-".
bool is_valid_language_tag(std::string_view tag) noexcept;

// Whether the IANA time-zone database knows `name`. "", a leading "/" and ".." are refused
// before the database is touched; the database is loaded on first use, once per process.
bool is_known_time_zone(std::string_view name);

// Throws cv::Error with the first fault of a file name: length of 1-128 characters, forbidden
// characters (controls and / \ : * ? " < > |), a dot or blank at either end, no extension.
void check_file_name(std::string_view name);

// A version text completed to a full semantic version: "v1.2" gives 1.2.0, "1-rc.1" gives
// 1.0.0-rc.1; nothing when it does not read as one.
std::optional<core::Version> complete_version(std::string_view text);

// "*" stands for any run of bytes (the empty run included); everything else matches exactly.
bool wildcard_match(std::string_view pattern, std::string_view text) noexcept;

// The host of a URL (no user info, no port, no IPv6 brackets), or the whole text when it has
// no "://". Never lower-cased or trimmed.
std::string url_host(std::string_view text);

enum class EvidenceMode : std::uint8_t { Off, Failure, Trace, Always };

// "off", "failure", "trace", "always".
std::string_view evidence_mode_name(EvidenceMode mode) noexcept;
// The mode named exactly by `text`; throws cv::Error otherwise.
EvidenceMode evidence_mode_from_str(std::string_view text);

}  // namespace cv::spec
