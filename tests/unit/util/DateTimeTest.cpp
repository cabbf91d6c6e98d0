#include "core/util/DateTime.h"

#include <gtest/gtest.h>

namespace {

using util::DateTimeParts;
using util::encodeDateTime;
using util::formatDateTime;
using util::parseDateTime;

TEST(DateTimeTest, KnownDaysOnTheDayScale) {
    // Day 0 is 1899-12-30; 1900-03-01 is day 61 and 2000-01-01 is day 36526 on this scale.
    EXPECT_EQ(encodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
    EXPECT_EQ(encodeDateTime({1900, 3, 1, 0, 0, 0, 0}), 61.0);
    EXPECT_EQ(encodeDateTime({2000, 1, 1, 0, 0, 0, 0}), 36526.0);
    EXPECT_EQ(encodeDateTime({2000, 1, 1, 18, 0, 0, 0}), 36526.75);
    EXPECT_EQ(formatDateTime(36526.75), "2000.01.01 18:00:00");
    EXPECT_EQ(util::formatDate(61.5), "1900.03.01");
    EXPECT_EQ(util::formatTime(61.5), "12:00:00");
}

TEST(DateTimeTest, FormatAndParseRoundTrip) {
    const char* const texts[] = {
        "2024.03.01 14:05:09", "2024.02.29 23:59:59", "1999.12.31 00:00:01",
        "2000.01.01 12:00:00", "2100.02.28 08:30:00",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto dt = parseDateTime(text);
        ASSERT_TRUE(dt.has_value());
        EXPECT_EQ(formatDateTime(*dt), text);
    }
}

TEST(DateTimeTest, MidnightFormatsAsDateOnly) {
    const double midnight = encodeDateTime({2024, 3, 1, 0, 0, 0, 0});
    EXPECT_EQ(formatDateTime(midnight), "2024.03.01");
    EXPECT_EQ(formatDateTime(midnight + util::kOneSecond), "2024.03.01 00:00:01");
    // Half a second past midnight is not exactly midnight.
    EXPECT_EQ(formatDateTime(encodeDateTime({2024, 3, 1, 0, 0, 0, 500})), "2024.03.01 00:00:00");
    // A date alone parses to midnight and comes back as the date alone.
    const auto parsed = parseDateTime("2024.03.01");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, midnight);
    EXPECT_EQ(formatDateTime(*parsed), "2024.03.01");
}

TEST(DateTimeTest, ParsesAllAcceptedForms) {
    struct Case {
        const char* text;
        DateTimeParts expected;
    };
    const Case cases[] = {
        {"2024.03.01 14:05:09", {2024, 3, 1, 14, 5, 9, 0}},
        {"2024.03.01 14:05", {2024, 3, 1, 14, 5, 0, 0}},
        {"  2024.03.01 14:05:09  ", {2024, 3, 1, 14, 5, 9, 0}},
        {"2024.02.29", {2024, 2, 29, 0, 0, 0, 0}},
        {"2000.02.29", {2000, 2, 29, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto dt = parseDateTime(c.text);
        ASSERT_TRUE(dt.has_value());
        EXPECT_EQ(*dt, encodeDateTime(c.expected));
    }
    // A time alone is the fraction of a day, with no date part.
    const auto time = parseDateTime("18:00:00");
    ASSERT_TRUE(time.has_value());
    EXPECT_DOUBLE_EQ(*time, 0.75);
}

TEST(DateTimeTest, RejectsImpossibleDatesAndGarbage) {
    const char* const texts[] = {
        "2023.02.29",            // not a leap year
        "1900.02.29",            // century that is not a leap year
        "2024.13.01",            // 13th month
        "2024.00.10",            // month 0
        "2024.04.31",            // April has 30 days
        "2024.03.00",            // day 0
        "2024.03.01 24:00:00",   // hour 24
        "2024.03.01 12:60:00",   // minute 60
        "2024.03.01 12:00:60",   // second 60
        "2024.03.01x12:00:00",   // wrong separator
        "2024.03.01 12:00:00 x", // trailing text
        "2024-03-01 12:00:00",   // foreign date separator
        "12:00:",                // cut short
        "hello",
        "",
        "   ",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseDateTime(text).has_value());
    }
}

TEST(DateTimeTest, MillisecondsNearTheEndOfADay) {
    const double last = encodeDateTime({2024, 12, 31, 23, 59, 59, 999});
    const DateTimeParts p = util::decodeDateTime(last);
    EXPECT_EQ(p.year, 2024);
    EXPECT_EQ(p.month, 12);
    EXPECT_EQ(p.day, 31);
    EXPECT_EQ(p.hour, 23);
    EXPECT_EQ(p.minute, 59);
    EXPECT_EQ(p.second, 59);
    EXPECT_EQ(p.millisecond, 999);
    // Seconds are cut, not rounded: 23:59:59.999 stays on its day.
    EXPECT_EQ(formatDateTime(last), "2024.12.31 23:59:59");
    // One more millisecond is the next day's midnight.
    EXPECT_EQ(formatDateTime(last + 1.0 / 86'400'000.0), "2025.01.01");
}

}  // namespace

// What the brokers write their records in: UTC+1 in winter, UTC+2 from 01:00 UTC on the last
// Sunday of March to 01:00 UTC on the last Sunday of October.
TEST(DateTimeTest, CentralEuropeanTimeFollowsSummerTime) {
    struct Case {
        const char* utc;
        const char* centralEuropean;
    };
    const Case cases[] = {
        {"2027.01.03 15:00:00", "2027.01.03 16:00:00"},
        {"2024.03.31 00:59:59", "2024.03.31 01:59:59"},
        {"2024.03.31 01:00:00", "2024.03.31 03:00:00"},
        {"2024.07.01 12:00:00", "2024.07.01 14:00:00"},
        {"2024.10.27 00:59:59", "2024.10.27 02:59:59"},
        {"2024.10.27 01:00:00", "2024.10.27 02:00:00"},
        {"2025.03.30 01:00:00", "2025.03.30 03:00:00"},
        {"2024.12.31 23:30:00", "2025.01.01 00:30:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utc);
        const double utc = *util::parseDateTime(c.utc);
        EXPECT_EQ(util::formatDateTime(util::centralEuropeanFromUtc(utc)), c.centralEuropean);
    }
}
