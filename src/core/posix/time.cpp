// POSIX side of the local-time helpers of core/time.h.
#include "core/time.h"

#include <ctime>

namespace velmora {

std::string format_local(std::int64_t unix_seconds, const char* pattern) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr)
        return {};
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

} // namespace velmora
