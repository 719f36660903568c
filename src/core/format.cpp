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
    text.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += separator;
        text += digits[i];
    }
    return text;
}

} // namespace velmora
