// Five-field cron expressions (minute hour day-of-month month day-of-week) as bit masks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace cv::core {

struct CronSchedule {
    std::uint64_t minutes = 0;        // bits 0-59
    std::uint32_t hours = 0;          // bits 0-23
    std::uint32_t days_of_month = 0;  // bits 1-31
    std::uint16_t months = 0;         // bits 1-12
    std::uint8_t days_of_week = 0;    // bits 0-6 (Sunday is 0; a 7 in the text sets bit 0)
    bool day_of_month_star = false;   // the day-of-month field is exactly "*"
    bool day_of_week_star = false;    // the day-of-week field is exactly "*"
    bool operator==(const CronSchedule&) const = default;
};

// One field's values and whether the field is exactly "*".
struct CronField {
    std::uint64_t values = 0;
    bool star = false;
};

// Three-letter names of a field's values, indexed from `first`.
struct CronNames {
    std::span<const std::string_view> names;
    unsigned first = 0;
};

// Parses an expression; fields are separated by runs of Unicode white space. Throws cv::Error
// with the message of the first fault (no prefix).
CronSchedule parse_cron(std::string_view expression);

CronField parse_cron_field(std::string_view field, unsigned min, unsigned max, std::string_view name,
                           const CronNames* names);
unsigned parse_cron_value(std::string_view text, unsigned min, unsigned max, std::string_view name,
                          const CronNames* names);

}  // namespace cv::core
