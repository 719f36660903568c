#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The decimal digits grouped by three from the right: "1,234,567" in English, "1 234 567" in French.
std::string format_count(std::uint64_t value);

} // namespace velmora
