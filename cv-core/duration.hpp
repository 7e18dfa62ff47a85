// Durations written as runs of number-and-unit pieces: 90s, 1h30m, 1.5d, 250ms, 0.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace cv::core {

struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // always below 1,000,000,000

    auto operator<=>(const Duration&) const = default;
};

// The longest duration a text may give: 100 years of 365 days.
inline constexpr std::uint64_t max_duration_seconds = 3'153'600'000;

// Reads a duration. Units: d, h, m, s, ms, us, µs (micro sign), ns; pieces may repeat, come in
// any order and carry fractions. The text is trimmed of Unicode white space; "0" alone is the
// zero duration. Throws cv::Error with the reason, the text shown in quoted form.
Duration parse_duration(std::string_view text);

}  // namespace cv::core
