// Numbers written for people, in the interface language.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// "1023 o", "1,5 Ko" / "1023 B", "1.5 KB" ... up to To / TB (powers of 1024, one decimal).
std::string format_bytes(std::uint64_t n);

// The decimal digits grouped by three from the right: "1,234,567" in English, "1 234 567" in French.
std::string format_count(std::uint64_t value);

} // namespace velmora
