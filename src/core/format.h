// Numbers written for people, in the interface language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// "1023 o", "1,5 Ko" / "1023 B", "1.5 KB" ... up to To / TB (powers of 1024, one decimal).
std::string format_bytes(std::uint64_t n);

// The decimal digits grouped by three from the right: "1,234,567" in English, "1 234 567" in French.
std::string format_count(std::uint64_t value);

// The count, grouped as above, a space and its noun phrase in the form the count takes in the interface
// language: counted(1, "fichier", "fichiers", "file", "files") is "1 fichier" / "1 file", 0 gives
// "0 fichier" / "0 files".
std::string counted(std::uint64_t n, std::string_view fr_one, std::string_view fr_many,
                    std::string_view en_one, std::string_view en_many);

} // namespace velmora
