/*
 * Converts date-times between one double and calendar fields, text and Central European time.
 * encodeDateTime and decodeDateTime are the centre: the formatters decode first, and the parser
 * fills a DateTimeParts and encodes it. Calendar arithmetic runs on days counted from 1970, and
 * kEpochShift moves the result to the 1899 scale. No state is kept between calls; utcOffsetHours
 * and utcNowDateTime read the system clock.
 */
#include "core/util/DateTime.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace util {
namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (H. Hinnant's civil-date algorithm).
long daysFromCivil(long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here and February 11; (153 * month + 2) / 5 is the number of days before
    // that month, e.g. 31 for April and 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// Inverse of daysFromCivil, through the same 400-year eras and March-based years.
void civilFromDays(long z, int& y, int& m, int& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last day of an era, 146096, becomes
    // 145999 and so year 399; undivided by this correction it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<long>(yoe) + era * 400 + (m <= 2));
}

constexpr long kEpochShift = 25569;  // 1970-01-01 on the 1899-12-30 scale
constexpr long kMsPerDay = 86'400'000;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1..12, as it indexes the table unchecked.
int daysInMonth(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// 01:00 UTC on the last Sunday of the month, on the day scale.
double lastSundayAtOneUtc(int year, int month) {
    long days = daysFromCivil(year, static_cast<unsigned>(month),
                              static_cast<unsigned>(daysInMonth(year, month)));
    // 31 October 2024 is day 20027: 20031 % 7 is 4, which steps back to Sunday the 27th. The added
    // 7 keeps the remainder from going negative before 1970.
    days -= ((days + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday: weekday 4, Sunday 0
    return static_cast<double>(days + kEpochShift) + 1.0 / 24.0;
}

bool europeanSummerTime(double utc) {
    const int year = decodeDateTime(utc).year;
    return utc >= lastSundayAtOneUtc(year, 3) && utc < lastSundayAtOneUtc(year, 10);
}

}  // namespace

// Fields are not range-checked. The time of day is added forwards even to negative days:
// 1899-12-29 06:00 is -0.75.
double encodeDateTime(const DateTimeParts& p) {
    const long days = daysFromCivil(p.year, static_cast<unsigned>(p.month),
                                    static_cast<unsigned>(p.day)) + kEpochShift;
    const long ms = ((p.hour * 60L + p.minute) * 60L + p.second) * 1000L + p.millisecond;
    return static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
}

DateTimeParts decodeDateTime(double dt) {
    // floor, not truncation, so that -0.75 is day -1 at 06:00.
    long days = static_cast<long>(std::floor(dt));
    long ms = std::lround((dt - static_cast<double>(days)) * kMsPerDay);
    // Rounding to the nearest millisecond can reach a full day; the carry gives midnight of the
    // next day instead of hour 24.
    if (ms >= kMsPerDay) {
        ++days;
        ms -= kMsPerDay;
    }
    DateTimeParts p;
    civilFromDays(days - kEpochShift, p.year, p.month, p.day);
    p.millisecond = static_cast<int>(ms % 1000);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.minute = static_cast<int>(ms / 60000 % 60);
    p.hour = static_cast<int>(ms / 3600000);
    return p;
}

std::string formatDate(double dt) {
    const DateTimeParts p = decodeDateTime(dt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", p.year, p.month, p.day);
    return buf;
}

std::string formatTime(double dt) {
    const DateTimeParts p = decodeDateTime(dt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
    return buf;
}

std::string formatDateTime(double dt) {
    const DateTimeParts p = decodeDateTime(dt);
    if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.millisecond == 0) return formatDate(dt);
    return formatDate(dt) + " " + formatTime(dt);
}

std::optional<double> parseDateTime(const std::string& text) {
    const size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return std::nullopt;
    const size_t e = text.find_last_not_of(" \t");
    const std::string t = text.substr(b, e - b + 1);

    DateTimeParts p;
    int used = 0;
    bool haveDate = false;
    size_t pos = 0;
    // %n is not counted in sscanf's result. One-digit months and days pass: "2024.3.1" uses
    // exactly 8 characters.
    if (std::sscanf(t.c_str(), "%4d.%2d.%2d%n", &p.year, &p.month, &p.day, &used) == 3 &&
        used >= 8) {
        haveDate = true;
        pos = static_cast<size_t>(used);
        // The month must be checked before daysInMonth uses it as an index.
        if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysInMonth(p.year, p.month))
            return std::nullopt;
        if (pos < t.size()) {
            if (t[pos] != ' ') return std::nullopt;
            pos = t.find_first_not_of(' ', pos);
        }
    } else {
        p = DateTimeParts{};  // the failed scan may have filled the year of a time-only text
    }
    if (pos < t.size()) {
        const std::string rest = t.substr(pos);
        int h = 0, n = 0, s = 0;
        used = 0;
        // used is set after the minutes and again after the seconds, so "14:05" matches at 5
        // characters, while "14:05:" leaves one over and is refused.
        const int got = std::sscanf(rest.c_str(), "%2d:%2d%n:%2d%n", &h, &n, &used, &s, &used);
        if (got < 2 || static_cast<size_t>(used) != rest.size()) return std::nullopt;
        if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59) return std::nullopt;
        p.hour = h;
        p.minute = n;
        p.second = s;
    } else if (!haveDate) {
        return std::nullopt;
    }
    // A time alone keeps the default date, day 0 of the scale: "06:00" gives 0.25.
    if (!haveDate) return encodeDateTime(p) - encodeDateTime(DateTimeParts{});
    return encodeDateTime(p);
}

int utcOffsetHours() {
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return static_cast<int>(std::lround(static_cast<double>(local.tm_gmtoff) / 3600.0));
}

double utcNowDateTime() {
    return static_cast<double>(std::time(nullptr)) / 86400.0 + static_cast<double>(kEpochShift);
}

double centralEuropeanFromUtc(double utc) {
    return utc + (europeanSummerTime(utc) ? 2 : 1) * kOneHour;
}

// Tries the summer reading first and keeps it if that instant lies in summer time. In the skipped
// spring hour, 02:30 would be 00:30 UTC, still winter, so it is read as UTC+1 and gives 01:30 UTC.
double utcFromCentralEuropean(double centralEuropean) {
    const double summer = centralEuropean - 2 * kOneHour;
    return europeanSummerTime(summer) ? summer : centralEuropean - kOneHour;
}

}  // namespace util
