/*
 * Pins how parse_duration reads text made of number and unit pieces and sums them into a Duration
 * of seconds and nanoseconds. Accepted texts are compared by value; refused ones go through
 * failure, which turns the thrown cv::Error into its message. The cases at the edges matter most:
 * rounding below a nanosecond, the limit of 100 years, and numbers too large or too small for a
 * double.
 */
#include "cv-core/duration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cv-core/error.hpp"

namespace {

using cv::core::Duration;
using cv::core::parse_duration;

// The marker returned when nothing is thrown equals no expected message, so a text accepted by
// mistake fails the comparison and shows up in its output.
std::string failure(std::string_view text) {
    try {
        parse_duration(text);
    } catch (const cv::Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(Duration, ReadsPiecesInAnyOrder) {
    struct Case {
        std::string text;
        Duration want;
    };
    // Pieces add up whatever their order, and a unit may repeat: 1h1h is 3600 + 3600 = 7200
    // seconds. The limit itself is allowed: 36500d is 36500 * 86400 = 3153600000 seconds.
    const Case cases[] = {
        {"0", {0, 0}},
        {"  0\t", {0, 0}},
        {"0s", {0, 0}},
        {"0ms", {0, 0}},
        {"0.0h", {0, 0}},
        {"90s", {90, 0}},
        {"1.5h", {5400, 0}},
        {"1h30m", {5400, 0}},
        {"30m1h", {5400, 0}},
        {"1h1h", {7200, 0}},
        {"1d1d", {172800, 0}},
        {".5s", {0, 500'000'000}},
        {"5.s", {5, 0}},
        {"250ms", {0, 250'000'000}},
        {"5us", {0, 5000}},
        {"5\xC2\xB5s", {0, 5000}},  // micro sign
        {"7ns", {0, 7}},
        {"1.1s", {1, 100'000'000}},
        {"0.3ns", {0, 0}},
        {"0.6ns", {0, 1}},
        {"0.5ns", {0, 0}},  // a tie goes to the even count
        {"1.5ns", {0, 2}},
        {"36500d", {3'153'600'000, 0}},
        {"\xE2\x80\x83"
         "2m\xE2\x80\x83",
         {120, 0}},  // Unicode white space trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
    }
}

TEST(Duration, RefusesWithMessages) {
    struct Case {
        std::string text, message;
    };
    // A bare "0" is the one number taken without a unit; "00" and "0.0" are not. White space is
    // trimmed at the ends only, and a unit runs up to the next digit, so "1h 30m" has the unit "h
    // " with its blank. The 400 nines exceed the range of a double, yet must be reported as too
    // long, not as a bad number.
    const Case cases[] = {
        {"", "empty duration"},
        {"   ", "empty duration"},
        {"00", "missing unit in \"00\""},
        {"0.0", "missing unit in \"0.0\""},
        {"5", "missing unit in \"5\""},
        {"5 ", "missing unit in \"5\""},
        {"1h 30m", "unknown unit \"h \" in \"1h 30m\""},
        {"5 s", "unknown unit \" s\" in \"5 s\""},
        {"-5s", "invalid duration \"-5s\""},
        {"+5s", "invalid duration \"+5s\""},
        {"s", "invalid duration \"s\""},
        {"1.2.3s", "invalid number in \"1.2.3s\""},
        {".s", "invalid number in \".s\""},
        {"5S", "unknown unit \"S\" in \"5S\""},
        {"5min", "unknown unit \"min\" in \"5min\""},
        {"5sec", "unknown unit \"sec\" in \"5sec\""},
        {"5\xCE\xBCs", "unknown unit \"\xCE\xBCs\" in \"5\xCE\xBCs\""},  // Greek mu
        {"36500.5d", "duration \"36500.5d\" exceeds 100 years"},
        {std::string(400, '9') + "s", "duration \"" + std::string(400, '9') + "s\" exceeds 100 years"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.text), c.message) << c.text;
    }
}

TEST(Duration, TinyFractionsWithManyDigitsRoundToZero) {
    // The value is 1e-401 seconds, below the smallest double, so underflow has to read as zero and
    // not as an invalid number.
    EXPECT_EQ(parse_duration("0." + std::string(400, '0') + "1s"), (Duration{0, 0}));
}

}  // namespace
