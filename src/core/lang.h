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

// Whether a count takes the singular in the interface language: French for 0 and 1, English for 1 only.
inline bool count_is_singular(unsigned long long n) {
    return ui_english() ? n == 1 : n < 2;
}

// The twin of the current language in the form the count `n` takes there, its placeholders filled with
// the values (which usually hold the count, formatted). For a sentence whose verb or adjective agrees
// with the count: msgn(n, "{} fichier traité", "{} fichiers traités", "{} file processed", "{} files
// processed", format_count(n)).
template <class... Args>
std::string msgn(unsigned long long n, fmt::format_string<Args...> fr_one,
                 fmt::format_string<Args...> fr_many, fmt::format_string<Args...> en_one,
                 fmt::format_string<Args...> en_many, Args&&... args) {
    const bool one = count_is_singular(n);
    if (ui_english())
        return fmt::format(one ? en_one : en_many, std::forward<Args>(args)...);
    return fmt::format(one ? fr_one : fr_many, std::forward<Args>(args)...);
}

} // namespace velmora
