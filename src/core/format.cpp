/*
 * Writes byte sizes, grouped counts and counted nouns in the interface language, which ui_english
 * decides at each call. format_bytes divides by 1024 until it reaches a unit. format_count groups
 * the decimal digits, and counted joins that text with the singular or plural noun.
 */
#include "core/format.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "core/lang.h"

namespace velmora {

std::string format_bytes(std::uint64_t n) {
    if (n < 1024)
        return msgf("{} o", "{} B", n);
    double x = static_cast<double>(n) / 1024.0;
    std::size_t unit = 0;
    // The unit is capped at TB, so larger values stay in TB. For example, n = 1536 gives x = 1.5
    // and unit 0, which is "1.5 KB" or "1,5 Ko".
    while (x >= 1024.0 && unit < 3) {
        x /= 1024.0;
        ++unit;
    }
    static constexpr std::array<const char*, 4> kFrench = {"Ko", "Mo", "Go", "To"};
    static constexpr std::array<const char*, 4> kEnglish = {"KB", "MB", "GB", "TB"};
    std::string text = fmt::format("{:.1f} {}", x, ui_english() ? kEnglish[unit] : kFrench[unit]);
    if (!ui_english())
        std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::string format_count(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    const char separator = ui_english() ? ',' : ' ';
    std::string text;
    // One separator at most per three digits, so size plus size/3 always suffices.
    text.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A separator goes before each position whose remaining digit count is a multiple of
        // three. For "1234567" that is i = 1 and i = 4, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += separator;
        text += digits[i];
    }
    return text;
}

std::string counted(std::uint64_t n, std::string_view fr_one, std::string_view fr_many,
                    std::string_view en_one, std::string_view en_many) {
    const bool one = count_is_singular(n);
    const std::string_view noun = ui_english() ? (one ? en_one : en_many) : (one ? fr_one : fr_many);
    return format_count(n) + " " + std::string(noun);
}

} // namespace velmora
