/*
 * Converts between Unix seconds and proleptic Gregorian dates with integer arithmetic only, parses
 * RFC 3339 text into an Instant and formats UTC and local times. Parsing checks each field at its
 * fixed position, turns the date-time into UTC seconds through days_from_civil, then subtracts the
 * zone offset. Formatting goes the other way, through floor_days and civil_from_days. The
 * local-time helpers read the system clock and pass the result to format_local or
 * format_local_rfc3339.
 */
#include "core/time.h"

#include <chrono>
#include <fmt/core.h>

namespace velmora {

namespace {

// Reads exactly n decimal digits from pos; false when the text is too short or a byte is not 0 to
// 9, leaving out untouched.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size())
        return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

std::int64_t floor_days(std::int64_t seconds) {
    // Division rounded toward minus infinity, so an instant before the epoch falls on the day
    // before: -1 gives (-1 - 86399) / 86400 = -1, which is 1969-12-31, where plain division would
    // give 0.
    return seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
}

} // namespace

bool is_leap_year(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(std::int64_t y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : d[m - 1];
}

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    // 146097 is the number of days in 400 Gregorian years (400 × 365 + 97 leap days). The era is
    // floored here for the same reason as in floor_days.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the month counted from March (0 is March, 11 is February), so each year ends with its
    // leap day and no month table is needed.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? y + 1 : y, m, d};
}

CivilDate utc_date(std::int64_t seconds) {
    return civil_from_days(floor_days(seconds));
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts January and February as the end of the previous year, matching the March-based count
    // that civil_from_days inverts.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length test follows the year's digits, so every fixed position up to 19 can be read.
    // Twenty bytes is the shortest text: the date-time plus a one-byte zone.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ')
        return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, se))
        return std::nullopt;
    // days_in_month only runs when mo is 1 to 12, because the tests before it in the same
    // expression stop it otherwise.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59)
        return std::nullopt;
    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // Each fraction digit is weighted from 100000000 down. Digits after the ninth are read but
        // dropped once scale reaches 0: ".5" gives 500000000.
        int scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) {
                nanos += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
    }
    // A zone is required, so text that ends after the seconds or the fraction is refused.
    if (pos >= s.size())
        return std::nullopt;
    std::int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
        // 01:00:00+01:00 is the same instant as 00:00:00Z.
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size())
        return std::nullopt;
    return Instant{utc_seconds(y, mo, d, h, mi, se) - offset, nanos};
}

std::string format_utc_z(std::int64_t t) {
    const std::int64_t days = floor_days(t);
    // rem always lies in 0 to 86399, even for negative t, because days is floored.
    const std::int64_t rem = t - days * 86400;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rem / 3600,
                       rem / 60 % 60, rem % 60);
}

std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string now_utc_z() {
    return format_utc_z(now_unix());
}

std::string format_local_now(const char* pattern) {
    return format_local(now_unix(), pattern);
}

std::string now_local_rfc3339() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Flooring keeps the nanoseconds from 0 up to one second, even before the epoch.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return format_local_rfc3339(
        Instant{static_cast<std::int64_t>(seconds.count()), static_cast<std::int32_t>(nanos.count())});
}

std::string log_line(std::string_view text) {
    return format_local_now("%H:%M:%S") + " " + std::string(text);
}

} // namespace velmora
