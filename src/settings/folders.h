// The configuration and data folders.
#pragma once

#include "core/result.h"

#include <filesystem>

namespace velmora {

// VELMORA_CONFIG_DIR as it stands when set (even empty), else the roaming application-data folder
// joined with "Velmora2", else "./Velmora2". Computed at each call; creates nothing. Any thread.
std::filesystem::path config_dir();

// VELMORA_DATA_DIR as it stands when set, else the user's home folder joined with ".velmoradata",
// else "./.velmoradata". Computed at each call; creates nothing. Any thread.
std::filesystem::path data_dir();

// Creates the data folder (mode 0700) with its missing parents; writers call it before writing there.
Result<void> ensure_data_dir();

// Creates the configuration folder (mode 0700) with its missing parents.
Result<void> ensure_config_dir();

} // namespace velmora
