// The user's standard folders, as the platform defines them.
#pragma once

#include <filesystem>
#include <optional>

namespace velmora {

enum class KnownFolder {
    roaming_app_data, // Linux: $XDG_CONFIG_HOME, else ~/.config
    local_app_data,   // Linux: $XDG_DATA_HOME, else ~/.local/share
    user_profile,     // Linux: $HOME
};

// nullopt when the folder cannot be determined (no home folder). Any thread; creates nothing.
std::optional<std::filesystem::path> known_folder(KnownFolder which);

} // namespace velmora
