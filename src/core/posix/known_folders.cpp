// XDG base directories stand for the roaming and local application-data folders.
#include "core/known_folders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace velmora {

namespace {

std::optional<std::filesystem::path> home() {
    const char* h = std::getenv("HOME");
    if (h != nullptr && *h == '/')
        return std::filesystem::path(h);
    if (const passwd* pw = ::getpwuid(::getuid());
        pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir == '/')
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path; otherwise the default under home.
std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v == '/')
        return std::filesystem::path(v);
    auto h = home();
    if (!h)
        return std::nullopt;
    return *h / fallback;
}

} // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder which) {
    switch (which) {
    case KnownFolder::roaming_app_data:
        return xdg("XDG_CONFIG_HOME", ".config");
    case KnownFolder::local_app_data:
        return xdg("XDG_DATA_HOME", ".local/share");
    case KnownFolder::user_profile:
        return home();
    }
    return std::nullopt;
}

} // namespace velmora
