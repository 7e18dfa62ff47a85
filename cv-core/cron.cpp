/*
 * Turns a five-field cron expression into bit masks, one bit per permitted value. The text is cut
 * at white space into fields, each field into comma-separated items, and each item into an
 * optional step and a value or range whose ends are numbers or, for months and weekdays, names.
 * Nothing is kept between calls, and the first fault throws cv::Error, so a caller gets a whole
 * schedule or none. Range checks happen before a bit is set, which is what makes the shifts and
 * the narrowing casts lossless.
 */
#include "cv-core/cron.hpp"

#include <array>
#include <string>
#include <vector>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::core {

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
// The second member is the number of the first name: "jan" is month 1, while "sun" is weekday 0.
constexpr CronNames kMonths{kMonthNames, 1};
constexpr CronNames kWeekdays{kWeekdayNames, 0};

// Matches without regard to ASCII case and only on exactly three characters, so "January" finds
// nothing. "Mar" becomes "mar", index 2, and with the month table's first of 1 gives 3.
std::optional<unsigned> lookup_name(const CronNames& table, std::string_view text) noexcept {
    if (text.size() != 3) return std::nullopt;
    char lower[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = text[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    const std::string_view key(lower, 3);
    for (std::size_t i = 0; i < table.names.size(); ++i) {
        if (table.names[i] == key) return table.first + static_cast<unsigned>(i);
    }
    return std::nullopt;
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) noexcept {
    const auto v = parse_u64(s, /*allow_plus=*/true);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// The returned views point into `text`, which must outlive them. Leading, trailing and repeated
// white space yields no empty fields, because a field is pushed only once a start has been noted.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        // next_code_point moves `pos` past the character, so its first byte is remembered here; a
        // field must end before a multi-byte space, not inside it.
        const std::size_t at = pos;
        const char32_t c = next_code_point(text, pos);
        if (is_unicode_space(c)) {
            if (start != std::string_view::npos) fields.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) fields.push_back(text.substr(start));
    return fields;
}

std::string field_message(std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

}  // namespace

unsigned parse_cron_value(std::string_view text, unsigned min, unsigned max, std::string_view name,
                          const CronNames* names) {
    std::optional<unsigned> value;
    // A number is tried first and a name only when that fails. Text that is neither, including
    // digits too large for 32 bits, is reported as invalid; a number that reads but does not fit,
    // such as minute 60, is reported as out of range.
    if (const auto n = parse_u32(text)) {
        value = *n;
    } else if (names != nullptr) {
        value = lookup_name(*names, text);
    }
    if (!value) throw Error(field_message("invalid ", name, " value " + cv::quoted(text)));
    if (*value < min || *value > max) {
        throw Error(std::string(name) + " value " + std::to_string(*value) + " out of range " +
                    std::to_string(min) + "..=" + std::to_string(max));
    }
    return *value;
}

CronField parse_cron_field(std::string_view field, unsigned min, unsigned max, std::string_view name,
                           const CronNames* names) {
    CronField out;
    out.star = field == "*";
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = field.find(',', start);
        const std::string_view item =
            field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Catches an empty field as well as stray commas: "1,,2" and "1," both produce an empty
        // item.
        if (item.empty()) throw Error(field_message("invalid ", name, " field " + cv::quoted(field)));

        std::string_view range = item;
        unsigned step = 1;
        bool stepped = false;
        if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
            const std::string_view step_text = item.substr(slash + 1);
            const auto s = parse_u32(step_text);
            if (!s)
                throw Error("invalid step " + cv::quoted(step_text) + " in " + std::string(name) + " field");
            // A step of zero would keep the loop below from ever advancing.
            if (*s == 0 || *s > max) {
                throw Error("step " + std::to_string(*s) + " out of range in " + std::string(name) +
                            " field");
            }
            step = *s;
            stepped = true;
            range = item.substr(0, slash);
        }

        unsigned low = min;
        unsigned high = max;
        if (range != "*") {
            if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
                low = parse_cron_value(range.substr(0, dash), min, max, name, names);
                high = parse_cron_value(range.substr(dash + 1), min, max, name, names);
                if (high < low) {
                    throw Error("range " + std::to_string(low) + "-" + std::to_string(high) +
                                " is inverted in " + std::string(name) + " field");
                }
            } else {
                low = parse_cron_value(range, min, max, name, names);
                // A single value with a step runs on to the end of the field: minute "5/20" gives
                // 5, 25 and 45, while plain "5" gives just 5.
                high = stepped ? max : low;
            }
        }
        // Items are merged with OR, so overlaps and duplicates do no harm. The shift needs `max`
        // to stay below 64; the largest passed by parse_cron is 59.
        for (unsigned v = low; v <= high; v += step) out.values |= std::uint64_t{1} << v;

        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

CronSchedule parse_cron(std::string_view expression) {
    const std::vector<std::string_view> fields = split_fields(expression);
    if (fields.size() != 5) {
        throw Error("cron expression must have 5 fields (minute hour day-of-month month day-of-week), got " +
                    std::to_string(fields.size()));
    }
    CronSchedule out;
    out.minutes = parse_cron_field(fields[0], 0, 59, "minute", nullptr).values;
    out.hours = static_cast<std::uint32_t>(parse_cron_field(fields[1], 0, 23, "hour", nullptr).values);
    const CronField dom = parse_cron_field(fields[2], 1, 31, "day-of-month", nullptr);
    out.days_of_month = static_cast<std::uint32_t>(dom.values);
    out.day_of_month_star = dom.star;
    out.months = static_cast<std::uint16_t>(parse_cron_field(fields[3], 1, 12, "month", &kMonths).values);
    const CronField dow = parse_cron_field(fields[4], 0, 7, "day-of-week", &kWeekdays);
    std::uint64_t weekdays = dow.values;
    // Sunday may be written 0 or 7, so bit 7 is folded into bit 0. "5-7" sets bits 5, 6 and 7
    // (0xE0) and ends as 0x61: Friday, Saturday and Sunday.
    if (weekdays & (std::uint64_t{1} << 7)) weekdays = (weekdays & 0x7F) | 1;
    out.days_of_week = static_cast<std::uint8_t>(weekdays & 0x7F);
    out.day_of_week_star = dow.star;
    return out;
}

}  // namespace cv::core
