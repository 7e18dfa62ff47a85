/*
 * Translates spec kinds to and from their names, gives their directories, and checks texts against
 * the naming rules. One table, indexed by the numeric value of the kind, serves both forward
 * lookups, and the reverse lookup scans the same rows. The name checks keep no state and report a
 * bad text by returning false; only the reverse lookup throws.
 */
#include "cv-spec/schema/kinds.hpp"

#include <string>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::spec {

namespace {

struct KindInfo {
    std::string_view name;
    std::string_view directory;
};

// Row i belongs to the SpecKind with value i, so a new kind needs its row at the same position as
// in the enum. A row too few still compiles and leaves the last entry with an empty name and
// directory.
constexpr std::array<KindInfo, spec_kind_count> kind_info = {{
    {"Layer", "layers/"},
    {"Route", "routes/"},
    {"Secret", "secrets/"},
    {"Test", "tests/"},
    {"TestModule", "test-modules/"},
    {"Monitor", "monitors/"},
    {"Suite", "suites/"},
    {"Usage", "usage/"},
    {"Workload", "workloads/"},
    {"RolloutPolicy", "policies/rollout/"},
    {"ApprovalPolicy", "policies/approval/"},
    {"Settings", "settings/"},
    {"Placement", "placements/"},
    {"Template", "templates/"},
    {"Targets", "targets/"},
    {"Pipeline", "pipelines/"},
    {"Attachment", "attachments/"},
    {"Environment", "environments/"},
}};

// Explicit ranges keep the result independent of the locale, and bytes of non-ASCII characters
// fail.
constexpr bool is_lower_or_digit(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool is_word_byte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The kind must be a declared enumerator, because its value indexes the table unchecked.
std::string_view spec_kind_name(SpecKind kind) noexcept {
    return kind_info[static_cast<std::size_t>(kind)].name;
}

std::string_view spec_kind_directory(SpecKind kind) noexcept {
    return kind_info[static_cast<std::size_t>(kind)].directory;
}

// The index of the matching row is the enum value: "Test" is found at row 3, which is
// SpecKind::Test. Case matters, so "test" throws.
SpecKind spec_kind_from_str(std::string_view text) {
    for (std::size_t i = 0; i < kind_info.size(); ++i) {
        if (kind_info[i].name == text) return static_cast<SpecKind>(i);
    }
    throw Error("unknown SpecKind " + cv::quoted(text));
}

// Only the first byte is barred from being a hyphen: "a-" passes and "-a" does not.
bool is_slug(std::string_view text) noexcept {
    if (text.empty() || text.size() > 63 || !is_lower_or_digit(text.front())) return false;
    for (const char c : text) {
        if (!is_lower_or_digit(c) && c != '-') return false;
    }
    return true;
}

bool is_printable_text(std::string_view text) noexcept {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Moves pos past the character it decodes, so the limit of 256 counts code points, not
        // bytes. Tab and newline are refused as control characters, and an empty text passes.
        const char32_t c = next_code_point(text, pos);
        if (++count > 256) return false;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

bool is_valid_object_name(SpecKind kind, std::string_view name) noexcept {
    if (kind == SpecKind::Secret) return is_identifier(name);
    if (name.empty() || name.size() > 253) return false;
    // front() and back() need a non-empty name, which the check above ensures. Separators may
    // repeat inside, so "a..b" passes.
    if (!is_lower_or_digit(name.front()) || !is_lower_or_digit(name.back())) return false;
    for (const char c : name) {
        if (!is_lower_or_digit(c) && c != '.' && c != '-') return false;
    }
    return true;
}

bool is_identifier(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!is_word_byte(c)) return false;
    }
    return true;
}

}  // namespace cv::spec
