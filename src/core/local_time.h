// Local wall-clock times that must name exactly one instant.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// The UTC instant (Unix seconds) of a local date-time in the process's time zone, with the zone's
// rules for that date: nullopt when the time does not exist there (clocks going forward) or cannot
// be formed; the earlier instant when it occurs twice (clocks going back). The zone is read on first
// use, again whenever the TZ variable changes, and at each reload_local_zone (once per import run);
// not at every call. Any thread.
std::optional<std::int64_t> local_to_utc_earlier(int year, int month, int day, int hour, int minute,
                                                 int second);

// Reads the computer's time zone again (its rules file may have changed since the last read). Any
// thread.
void reload_local_zone();

} // namespace velmora
