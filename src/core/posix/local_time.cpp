// POSIX side of core/local_time.h.
#include "core/local_time.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <time.h>

#include "core/time.h"

namespace velmora {

namespace {

// The TZ variable the zone was last read with (the zone itself is the C library's).
struct LoadedZone {
    std::mutex mutex;
    bool loaded = false;
    bool hasTz = false;
    std::string tz;
};

LoadedZone& loaded_zone() {
    static LoadedZone zone;
    return zone;
}

void read_zone_locked(LoadedZone& zone, const char* tz) {
    ::tzset();
    zone.loaded = true;
    zone.hasTz = tz != nullptr;
    zone.tz = tz != nullptr ? tz : "";
}

// Reads the zone unless it was read already with the TZ variable as it is now.
void ensure_zone() {
    const char* tz = std::getenv("TZ");
    LoadedZone& zone = loaded_zone();
    std::lock_guard lock(zone.mutex);
    if (zone.loaded && zone.hasTz == (tz != nullptr) && (tz == nullptr || zone.tz == tz))
        return;
    read_zone_locked(zone, tz);
}

bool reads_back(std::time_t t, int year, int month, int day, int hour, int minute, int second) {
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr)
        return false;
    return back.tm_year == year - 1900 && back.tm_mon == month - 1 && back.tm_mday == day &&
           back.tm_hour == hour && back.tm_min == minute && back.tm_sec == second;
}

// Every instant whose local time reads back as the given one, found by asking mktime once as
// standard time and once as daylight time; the earlier one when there are two.
std::optional<std::int64_t> search_with_mktime(int year, int month, int day, int hour, int minute,
                                               int second) {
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
        // -1 is both the error value and a real instant: the read-back tells them apart.
        std::time_t t = std::mktime(&tm);
        if (!reads_back(t, year, month, day, hour, minute, second))
            continue;
        std::int64_t instant = static_cast<std::int64_t>(t);
        if (!best || instant < *best)
            best = instant;
    }
    return best;
}

// Wider than any zone's distance from UTC: every instant with the given local time lies inside.
constexpr std::int64_t kAround = 2 * 86400;

} // namespace

void reload_local_zone() {
    const char* tz = std::getenv("TZ");
    LoadedZone& zone = loaded_zone();
    std::lock_guard lock(zone.mutex);
    read_zone_locked(zone, tz);
}

std::optional<std::int64_t> local_to_utc_earlier(int year, int month, int day, int hour, int minute,
                                                 int second) {
    ensure_zone();
    // Away from any change of the zone's offset (the same offset two days before and after), the
    // one instant is the wall time less that offset: two conversions instead of mktime's searches,
    // which for a zone without daylight time scan years for one.
    const std::int64_t wall = utc_seconds(year, month, day, hour, minute, second);
    const std::time_t before = static_cast<std::time_t>(wall - kAround);
    const std::time_t after = static_cast<std::time_t>(wall + kAround);
    std::tm at_before{}, at_after{};
    if (localtime_r(&before, &at_before) != nullptr && localtime_r(&after, &at_after) != nullptr &&
        at_before.tm_gmtoff == at_after.tm_gmtoff) {
        const std::time_t t = static_cast<std::time_t>(wall - at_before.tm_gmtoff);
        if (reads_back(t, year, month, day, hour, minute, second))
            return static_cast<std::int64_t>(t);
    }
    // Near a change of offset: a time that may be missing or repeated.
    return search_with_mktime(year, month, day, hour, minute, second);
}

} // namespace velmora
