// The program-wide date-time texts: date "YYYY.MM.DD", time "HH:NN:SS", date-time
// "YYYY.MM.DD HH:NN:SS" (a date-time at exactly midnight is written as the date alone).
// Date-times in memory are days since 1899-12-30 with the time of day as the fraction.
#pragma once

#include <optional>
#include <string>

namespace util {

struct DateTimeParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

double encodeDateTime(const DateTimeParts& p);
DateTimeParts decodeDateTime(double dt);

std::string formatDate(double dt);
std::string formatTime(double dt);
std::string formatDateTime(double dt);
// Reads "YYYY.MM.DD", "YYYY.MM.DD HH:NN[:SS]" or "HH:NN[:SS]" (surrounding blanks allowed);
// nullopt when the text is not such a date-time or names an impossible date.
std::optional<double> parseDateTime(const std::string& text);

// Offset of local time from UTC in whole hours (rounded; negative west of Greenwich).
int utcOffsetHours();
// Now in UTC, on the day scale.
double utcNowDateTime();

// Central European time (the brokers' report zone): UTC+1, and UTC+2 in summer time, from
// 01:00 UTC on the last Sunday of March to 01:00 UTC on the last Sunday of October. The way
// back takes summer time for the hour that the autumn change shows twice.
double centralEuropeanFromUtc(double utc);
double utcFromCentralEuropean(double centralEuropean);

inline constexpr double kOneHour = 1.0 / 24.0;
inline constexpr double kOneSecond = 1.0 / 86400.0;

}  // namespace util
