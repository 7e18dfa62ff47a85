/*
 * Reads a duration by adding up number-and-unit pieces as seconds in a double, then splits the sum
 * into whole seconds and nanoseconds. The limit is tested on the sum, before the conversion to
 * integers.
 */
#include "cv-core/duration.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::core {

namespace {

// Signs and exponents are not part of a number: "-5s" is an invalid duration, and "1e3s" fails on
// the unknown unit "e".
bool is_number_char(char c) noexcept {
    return (c >= '0' && c <= '9') || c == '.';
}

struct Unit {
    std::string_view name;
    double factor;
};

constexpr Unit units[] = {
    {"d", 86400.0},   {"h", 3600.0},           {"m", 60.0},         {"s", 1.0}, {"ms", 0.001},
    {"us", 0.000001}, {"\xC2\xB5s", 0.000001}, {"ns", 0.000000001},
};

// Decimal digits and dots, correctly rounded; nullopt when the run is not one number.
std::optional<double> read_number(std::string_view run) {
    double value = 0;
    const auto [ptr, ec] =
        std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
    // A second dot stops the conversion early, so "1.2.3" is refused here. This comes before the
    // range check, which may then assume a well-formed number.
    if (ptr != run.data() + run.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too many digits for a double: huge unless every digit before the point is zero.
        for (const char c : run) {
            if (c == '.') break;
            if (c != '0') return std::numeric_limits<double>::infinity();
        }
        return 0.0;
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

Duration parse_duration(std::string_view text) {
    const std::string_view t = trim_unicode(text);
    if (t.empty()) throw Error("empty duration");
    // The one number allowed without a unit; "15" ends in the missing unit error below.
    if (t == "0") return {};
    double total = 0;
    std::size_t pos = 0;
    while (pos < t.size()) {
        std::size_t end = pos;
        while (end < t.size() && is_number_char(t[end])) ++end;
        if (end == t.size()) throw Error("missing unit in " + cv::quoted(t));
        if (end == pos) throw Error("invalid duration " + cv::quoted(t));
        const auto number = read_number(t.substr(pos, end - pos));
        if (!number) throw Error("invalid number in " + cv::quoted(t));
        // The unit runs up to the next digit or dot and must match a name whole, so "m" and "ms"
        // cannot be confused. An inner blank belongs to the unit, which is why "1h 30m" is
        // refused.
        std::size_t unit_end = end;
        while (unit_end < t.size() && !is_number_char(t[unit_end])) ++unit_end;
        const std::string_view unit = t.substr(end, unit_end - end);
        const Unit* found = nullptr;
        for (const auto& u : units) {
            if (u.name == unit) found = &u;
        }
        if (found == nullptr) throw Error("unknown unit " + cv::quoted(unit) + " in " + cv::quoted(t));
        total += *number * found->factor;
        pos = unit_end;
    }
    // Must precede the cast below, since converting a double too large for the integer type is
    // undefined.
    if (std::isinf(total) || total > static_cast<double>(max_duration_seconds)) {
        throw Error("duration " + cv::quoted(t) + " exceeds 100 years");
    }
    const double whole = std::floor(total);
    // nearbyint rounds half to even in the default rounding mode.
    const double nanos = std::nearbyint((total - whole) * 1e9);
    Duration d{static_cast<std::uint64_t>(whole), 0};
    // Rounding can reach a full second: 1.9999999999s has a fraction that rounds to 1,000,000,000
    // nanoseconds, so it becomes 2 seconds and 0 nanoseconds.
    if (nanos >= 1e9) {
        d.seconds += 1;
    } else {
        d.nanos = static_cast<std::uint32_t>(nanos);
    }
    return d;
}

}  // namespace cv::core
