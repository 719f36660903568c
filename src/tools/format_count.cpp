/*
 * Writes an unsigned count in decimal, with a separator before each group of three digits counted
 * from the right.
 */
#include "tools/format_count.h"

#include "core/lang.h"

namespace velmora {

std::string format_count(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    const char separator = ui_english() ? ',' : ' ';
    std::string text;
    text.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A separator goes in wherever the digits still to come are a multiple of three: seven
        // digits get one before index 1 and index 4.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += separator;
        text += digits[i];
    }
    return text;
}

} // namespace velmora
