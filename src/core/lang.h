// The process-wide interface language and the French/English message pairs.
#pragma once

#include <atomic>
#include <fmt/core.h>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// False: French (the default); true: English. Written by the settings loader and set_language,
// read by every producer of a user-visible text at the moment it produces it. Any thread.
extern std::atomic<bool> UI_ENGLISH;

inline bool ui_english() {
    return UI_ENGLISH.load(std::memory_order_relaxed);
}

// Picks the twin of the current language.
inline std::string msg(std::string_view fr, std::string_view en) {
    return std::string(ui_english() ? en : fr);
}

// Picks the twin of the current language and fills its placeholders ("{}") with the same values.
template <class... Args>
std::string msgf(fmt::format_string<Args...> fr, fmt::format_string<Args...> en, Args&&... args) {
    if (ui_english())
        return fmt::format(en, std::forward<Args>(args)...);
    return fmt::format(fr, std::forward<Args>(args)...);
}

} // namespace velmora
