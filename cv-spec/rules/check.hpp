// The local check of one spec file of a working copy: its path, its text within the reading
// limits, its document, the rules of its kind, and its canonical text.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-core/diagnostic.hpp"
#include "cv-spec/schema/document.hpp"

namespace cv::spec {

// A spec file that passed the check.
struct CheckedSpecFile {
    SpecObject object;
    std::string path;            // as given to the check
    std::string canonical_text;  // at most 1048576 bytes
};

// Either the checked file or its findings (never an empty list), sorted by message.
using SpecFileCheck = std::variant<CheckedSpecFile, std::vector<core::Diagnostic>>;

// The canonical text of a passing file, or the findings.
using CanonicalSpecText = std::variant<std::string, std::vector<core::Diagnostic>>;

inline constexpr std::size_t max_spec_path_bytes = 1024;

// Whether a working-copy relative path may name a spec file: ends in ".toml", at most 1024 bytes,
// no leading "/", no empty piece and none beginning with ".", valid UTF-8 without control
// characters or "\". Paths that would escape or alias on Windows are refused too: a ":" anywhere,
// a device name as a piece ("CON", "nul.toml", "COM1"), a piece ending in "." or a blank.
bool check_spec_path(std::string_view path) noexcept;

// Checks one file: path rule, reading, document, the kind's rules, canonical size. The findings
// carry `file` = `path` unchanged, level syntax and severity error.
SpecFileCheck check_spec_file(std::string_view path, std::string_view text);

// check_spec_file, keeping only the canonical text of a passing file.
CanonicalSpecText canonicalize_spec_file(std::string_view path, std::string_view text);

// The rules of one object, in the order they produced their findings (unsorted): the metadata
// rules, then the rules of the object's kind.
std::vector<core::Diagnostic> check_spec_rules(std::string_view path, const SpecObject& object);

}  // namespace cv::spec
