/*
 * Shared yes-or-no tests on single values, plus a duration reader that turns a parse error into an
 * empty optional, so rule checks can ask about input without handling exceptions.
 */
#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/rules.hpp"

namespace cv::spec {

namespace {

bool is_scalar(const nlohmann::json& v) noexcept {
    return v.is_string() || v.is_number() || v.is_boolean();
}

}  // namespace

bool is_param_identifier(std::string_view text) noexcept {
    if (text.empty() || text.size() > 63) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = is_ascii_letter(c) || c == '_' || c == '$' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Null, objects and lists inside lists fail, while an empty list passes because no element refuses
// it.
bool is_scalar_or_scalar_list(const nlohmann::json& value) noexcept {
    if (is_scalar(value)) return true;
    if (!value.is_array()) return false;
    for (const auto& element : value) {
        if (!is_scalar(element)) return false;
    }
    return true;
}

bool has_control_char(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_code_point(text, pos);
        // Tested on decoded code points: the bytes 0x80 to 0x9F also occur inside ordinary UTF-8
        // characters and would be refused bytewise.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

bool has_unicode_space(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_unicode_space(next_code_point(text, pos))) return true;
    }
    return false;
}

std::optional<core::Duration> read_duration(std::string_view text) {
    try {
        return core::parse_duration(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The limit itself is allowed: with seconds = 60, 60 s passes and 60 s plus 1 ns exceeds.
bool duration_exceeds(const core::Duration& d, std::uint64_t seconds) noexcept {
    return d.seconds > seconds || (d.seconds == seconds && d.nanos != 0);
}

}  // namespace cv::spec
