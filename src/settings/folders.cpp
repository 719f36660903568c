/*
 * Works out the configuration and data folders from an environment variable, then a known platform
 * folder, then the working directory, and creates either folder with owner-only permissions when
 * asked.
 */
#include "settings/folders.h"

#include "core/fs.h"
#include "core/known_folders.h"

#include <cstdlib>

namespace velmora {

namespace {

// A set variable wins even when empty, so an empty value gives an empty path; the fallbacks are
// never consulted then.
std::filesystem::path root(const char* variable, KnownFolder folder, const char* name) {
    if (const char* v = std::getenv(variable); v != nullptr)
        return std::filesystem::path(v);
    if (auto known = known_folder(folder))
        return *known / name;
    return std::filesystem::path(".") / name;
}

} // namespace

std::filesystem::path config_dir() {
    return root("VELMORA_CONFIG_DIR", KnownFolder::roaming_app_data, "Velmora2");
}

std::filesystem::path data_dir() {
    return root("VELMORA_DATA_DIR", KnownFolder::user_profile, ".velmoradata");
}

Result<void> ensure_data_dir() {
    return create_dirs(data_dir(), 0700);
}

Result<void> ensure_config_dir() {
    return create_dirs(config_dir(), 0700);
}

} // namespace velmora
