// The backup-folder check shared by the tools, the gallery, the photo positions, the mirror status,
// the face analysis and the missing-thumbnail count.
#pragma once

#include "core/result.h"
#include "settings/store.h"

#include <filesystem>

namespace velmora {

// The settings' downloadDir when it is not empty and names an existing directory; otherwise
// "Choose a backup folder first.". Copies the settings out of the store; any thread.
Result<std::filesystem::path> require_backup_dir(const Store& store);

} // namespace velmora
