/*
 * Turns the raw parts of an engine exception (stack, name, message, line value) into the line and
 * text of a CompileFailure; an unusable line gives no value instead of an error.
 */
#include "cv-runner/compile_failure.hpp"

#include <cmath>

namespace cv::runner {

std::optional<std::uint32_t> line_from_stack(std::string_view stack) {
    constexpr std::string_view needle = "test.js:";
    const std::size_t at = stack.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at + needle.size();
    const std::size_t begin = end;
    while (end < stack.size() && stack[end] >= '0' && stack[end] <= '9') ++end;
    if (end == begin) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t k = begin; k < end; ++k) {
        value = value * 10 + static_cast<std::uint64_t>(stack[k] - '0');
        // The test runs after each digit, so value is below 2^32 before the next multiplication
        // and cannot overflow 64 bits.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string error_text(const std::optional<std::string>& name, std::string_view message) {
    if (!name || name->empty() || *name == "Error") return std::string(message);
    std::string out = *name;
    out += ": ";
    out += message;
    return out;
}

std::optional<std::uint32_t> line_from_number(double value) {
    // The negated comparison also rejects NaN; 3.9 becomes 3.
    if (!(value >= 0.0) || value > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(std::trunc(value));
}

}  // namespace cv::runner
