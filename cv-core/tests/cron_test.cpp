/*
 * Pins how parse_cron turns five fields of text into a CronSchedule, or into a cv::Error with an
 * exact message. Each field becomes a bit mask in which bit v stands for the value v, and the
 * helpers here build the expected masks in the same form. Two flags kept beside the masks tell a
 * plain star in a day field from a list or step, which the mask alone could not always show. The
 * error table also fixes which complaint wins when a field has more than one fault.
 */
#include "cv-core/cron.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "cv-core/error.hpp"

namespace cv::core {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Sets one bit for each listed value: {0, 15} gives 1 + 32768 = 32769. The shift is done in 64
// bits because minutes reach bit 59.
std::uint64_t bits(std::initializer_list<unsigned> values) {
    std::uint64_t out = 0;
    for (const unsigned v : values) out |= std::uint64_t{1} << v;
    return out;
}

// Both ends are included, so bit_range(1, 5) sets bits 1 to 5 and gives 62.
std::uint64_t bit_range(unsigned low, unsigned high) {
    std::uint64_t out = 0;
    for (unsigned v = low; v <= high; ++v) out |= std::uint64_t{1} << v;
    return out;
}

TEST(Cron, FiveStars) {
    const CronSchedule s = parse_cron("* * * * *");
    EXPECT_EQ(s.minutes, bit_range(0, 59));
    EXPECT_EQ(s.hours, bit_range(0, 23));
    // Days of the month and months count from 1, so bit 0 stays clear in both masks.
    EXPECT_EQ(s.days_of_month, bit_range(1, 31));
    EXPECT_EQ(s.months, bit_range(1, 12));
    EXPECT_EQ(s.days_of_week, bit_range(0, 6));
    EXPECT_TRUE(s.day_of_month_star);
    EXPECT_TRUE(s.day_of_week_star);
}

TEST(Cron, StepsRangesAndNames) {
    const CronSchedule s = parse_cron("*/15 9-17 * * mon-fri");
    EXPECT_EQ(s.minutes, bits({0, 15, 30, 45}));
    EXPECT_EQ(s.hours, bit_range(9, 17));
    EXPECT_EQ(s.days_of_week, bit_range(1, 5));
    EXPECT_TRUE(s.day_of_month_star);
    EXPECT_FALSE(s.day_of_week_star);

    // A single value with a step runs on to the end of the field: 5, 25, 45, and then 65 is past
    // 59.
    EXPECT_EQ(parse_cron("5/20 * * * *").minutes, bits({5, 25, 45}));
    // 59 is the largest step the minute field takes; it still reaches a second value, 0 + 59.
    EXPECT_EQ(parse_cron("*/59 * * * *").minutes, bits({0, 59}));
    EXPECT_EQ(parse_cron("0 0 1,15 Jan,JUL,dec *").months, bits({1, 7, 12}));
    EXPECT_EQ(parse_cron("0 0 1,15 * *").days_of_month, bits({1, 15}));
    EXPECT_EQ(parse_cron("+05 0 * * *").minutes, bits({5}));
    EXPECT_EQ(parse_cron("0-30/+10 0 * * *").minutes, bits({0, 10, 20, 30}));
    // A stepped star does not count as a star, although the text begins with one; only the
    // unstepped form sets the flag in these cases.
    EXPECT_FALSE(parse_cron("0 0 */5 * *").day_of_month_star);
}

TEST(Cron, WeekdaySevenIsSunday) {
    EXPECT_EQ(parse_cron("0 0 * * 7").days_of_week, parse_cron("0 0 * * 0").days_of_week);
    EXPECT_EQ(parse_cron("0 0 * * 7").days_of_week, 1u);
    // Seven is folded onto bit 0 after the range is spread out. Folding it first would turn 5-7
    // into 5-0, which is inverted and would be refused.
    EXPECT_EQ(parse_cron("0 0 * * 5-7").days_of_week, bits({0, 5, 6}));
    EXPECT_EQ(parse_cron("0 0 * * Mon").days_of_week, bits({1}));
    EXPECT_EQ(parse_cron("0 0 * * mon").days_of_week, bits({1}));
}

TEST(Cron, WhiteSpaceBetweenFields) {
    // Any run of white space parts two fields, and it may also stand at either end. The three
    // escaped bytes are U+2003, the em space, so splitting on ASCII blanks alone would fail here.
    EXPECT_EQ(parse_cron("  0\t0  *\n* \xE2\x80\x83 *  "), parse_cron("0 0 * * *"));
}

TEST(Cron, Errors) {
    // Where a number is bad, its size decides the message: 4294967296 does not fit in 32 bits and
    // is an invalid value, while 4294967295 fits and is then out of range. A dash splits the text
    // before numbers are read, so "-5" has an empty low end and "5-" an empty high end, and both
    // report an empty value.
    const std::pair<std::string, std::string> cases[] = {
        {"* * * *", "cron expression must have 5 fields (minute hour day-of-month month day-of-week), got 4"},
        {"* * * * * *",
         "cron expression must have 5 fields (minute hour day-of-month month day-of-week), got 6"},
        {"", "cron expression must have 5 fields (minute hour day-of-month month day-of-week), got 0"},
        {"0 1,,2 * * *", "invalid hour field \"1,,2\""},
        {"0 1, * * *", "invalid hour field \"1,\""},
        {"0 ,1 * * *", "invalid hour field \",1\""},
        {"*/60 * * * *", "step 60 out of range in minute field"},
        {"*/0 * * * *", "step 0 out of range in minute field"},
        {"*/ * * * *", "invalid step \"\" in minute field"},
        {"*/+ * * * *", "invalid step \"+\" in minute field"},
        {"*/-1 * * * *", "invalid step \"-1\" in minute field"},
        {"*/4294967296 * * * *", "invalid step \"4294967296\" in minute field"},
        {"0 0 * jan/feb *", "invalid step \"feb\" in month field"},
        {"70-80/x * * * *", "invalid step \"x\" in minute field"},  // the step is read before the range
        {"10-5 * * * *", "range 10-5 is inverted in minute field"},
        {"60 * * * *", "minute value 60 out of range 0..=59"},
        {"0 0 * * 8", "day-of-week value 8 out of range 0..=7"},
        {"0 0 0 * *", "day-of-month value 0 out of range 1..=31"},
        {"0 0 * * jan", "invalid day-of-week value \"jan\""},
        {"0 0 * mon *", "invalid month value \"mon\""},
        {"0 0 * * monday", "invalid day-of-week value \"monday\""},
        {"0 0 * * mo", "invalid day-of-week value \"mo\""},
        {"x * * * *", "invalid minute value \"x\""},
        {"-5 * * * *", "invalid minute value \"\""},
        {"5- * * * *", "invalid minute value \"\""},
        {"4294967296 * * * *", "invalid minute value \"4294967296\""},
        {"4294967295 * * * *", "minute value 4294967295 out of range 0..=59"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        // StrEq compares the whole message, so a change of wording in the parser has to be made
        // here too.
        EXPECT_THAT([&text = text] { parse_cron(text); }, ThrowsMessage<cv::Error>(StrEq(message)));
    }
}

TEST(Cron, NameLookups) {
    const CronSchedule s = parse_cron("0 0 * SEP sAt");
    EXPECT_EQ(s.months, bits({9}));
    EXPECT_EQ(s.days_of_week, bits({6}));
    EXPECT_EQ(parse_cron("0 0 * * sun").days_of_week, bits({0}));
    // Names are exactly the three-letter forms in any case; a longer one is refused with its
    // spelling kept as written.
    EXPECT_THAT([] { parse_cron("0 0 * Sept *"); },
                ThrowsMessage<cv::Error>(StrEq("invalid month value \"Sept\"")));
}

}  // namespace
}  // namespace cv::core
