// Local wall-clock times that must name exactly one instant.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// The UTC instant (Unix seconds) of a local date-time in the process's time zone, with the zone's
// rules for that date: nullopt when the time does not exist there (clocks going forward) or cannot
// be formed; the earlier instant when it occurs twice (clocks going back). Any thread.
std::optional<std::int64_t> local_to_utc_earlier(int year, int month, int day, int hour, int minute,
                                                 int second);

} // namespace velmora
