// POSIX side of the local-time helpers of core/time.h.
#include "core/time.h"

#include <ctime>
#include <fmt/core.h>

namespace velmora {

// Formats `unix_seconds` as local time with a strftime pattern, or returns empty text when the
// time can't be converted.
std::string format_local(std::int64_t unix_seconds, const char* pattern) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr)
        return {};
    char buf[128];
    // strftime returns 0 when the text would pass 128 bytes, so such a result is empty.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string format_local_rfc3339(Instant instant) {
    std::time_t t = static_cast<std::time_t>(instant.seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr)
        return {};
    // tm_year counts from 1900 and tm_mon from 0.
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", std::int64_t{tm.tm_year} + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The fraction takes the fewest of 3, 6 or 9 digits, e.g. 250'000'000 nanos gives ".250" and
    // 1'500'000 gives ".001500"; zero nanos adds none.
    if (instant.nanos > 0) {
        if (instant.nanos % 1'000'000 == 0)
            text += fmt::format(".{:03}", instant.nanos / 1'000'000);
        else if (instant.nanos % 1'000 == 0)
            text += fmt::format(".{:06}", instant.nanos / 1'000);
        else
            text += fmt::format(".{:09}", instant.nanos);
    }
    // tm_gmtoff is seconds east of UTC, e.g. -16200 gives "-04:30".
    const long offset = tm.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    return text;
}

} // namespace velmora
