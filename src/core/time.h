// Time helpers on the C library (no time-zone database in std::chrono here).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Seconds since the Unix epoch (UTC) and the fraction's nanoseconds, as an RFC 3339 text gives them.
struct Instant {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
};

// Parses an RFC 3339 date-time: YYYY-MM-DD, "T"/"t"/" ", HH:MM:SS, optional fraction, then "Z"/"z" or
// a signed HH:MM offset. Field ranges are checked (leap seconds refused). nullopt when it does not parse.
std::optional<Instant> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" of the instant in UTC.
std::string format_utc_z(std::int64_t unix_seconds);

// The current time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_utc_z();

std::int64_t now_unix();

// The calendar (proleptic Gregorian), in one place for every component.
struct CivilDate {
    std::int64_t year = 0;
    unsigned month = 0; // 1 to 12
    unsigned day = 0;   // 1 to 31

    bool operator==(const CivilDate&) const = default;
};

bool is_leap_year(std::int64_t year);

// 28 to 31; the month is 1 to 12.
int days_in_month(std::int64_t year, int month);

// Days since 1970-01-01 for a civil date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
CivilDate civil_from_days(std::int64_t days);

// The UTC civil date of an instant (seconds since the epoch; before 1970 too).
CivilDate utc_date(std::int64_t unix_seconds);

// UTC seconds for a civil date-time taken as UTC.
std::int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second);

// Formats the local time of the instant with strftime's pattern (for example "%H:%M:%S").
std::string format_local(std::int64_t unix_seconds, const char* pattern);
std::string format_local_now(const char* pattern);

// RFC 3339 text of the instant in local time with its offset: "YYYY-MM-DDTHH:MM:SS", then a fraction
// only when it is not zero (3, 6 or 9 digits, the fewest that show it exactly), then "+HH:MM" or
// "-HH:MM" (a zero offset is "+00:00", never "Z"). Empty when the local time cannot be formed.
std::string format_local_rfc3339(Instant instant);

// The current time in that form.
std::string now_local_rfc3339();

// "HH:MM:SS text": one job log line in local time.
std::string log_line(std::string_view text);

} // namespace velmora
