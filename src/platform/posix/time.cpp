// POSIX side of the local-time helpers of core/time.h.
#include "core/time.h"

#include <ctime>

namespace velmora {

// localtime_r keeps no shared buffer; a time it cannot convert gives the empty text, and so does a
// result that does not fit the 128-byte buffer, since strftime then returns 0.
std::string format_local(std::int64_t unix_seconds, const char* pattern) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr)
        return {};
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::optional<std::int64_t> local_to_utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // With tm_isdst at -1, mktime decides whether daylight saving applies. errno is cleared
    // because -1 is also a real result, one second before the epoch.
    tm.tm_isdst = -1;
    errno = 0;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(t);
}

} // namespace velmora
