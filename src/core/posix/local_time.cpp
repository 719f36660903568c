// POSIX side of core/local_time.h.
#include "core/local_time.h"

#include <ctime>
#include <time.h>

namespace velmora {

std::optional<std::int64_t> local_to_utc_earlier(int year, int month, int day, int hour, int minute,
                                                 int second) {
    // Ask mktime once as standard time and once as daylight time; keep the answers that read back
    // as the same wall-clock time. None: the time falls in a gap. Two: it is repeated.
    tzset();
    std::optional<std::int64_t> best;
    for (int isdst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = isdst;
        // -1 is both the error value and a real instant: the read-back below tells them apart.
        std::time_t t = std::mktime(&tm);
        std::tm back{};
        if (localtime_r(&t, &back) == nullptr)
            continue;
        if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
            back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
            continue;
        std::int64_t instant = static_cast<std::int64_t>(t);
        if (!best || instant < *best)
            best = instant;
    }
    return best;
}

} // namespace velmora
