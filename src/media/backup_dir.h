// The backup-folder checks: the one the tools, the gallery, the photo positions, the mirror status,
// the face analysis and the missing-thumbnail count share before they read the backup, and the one
// every writer uses before it creates a folder in it (imports, thumbnails, sync).
#pragma once

#include "core/real_dir.h"
#include "core/result.h"
#include "settings/store.h"

#include <filesystem>

namespace velmora {

// The settings' downloadDir when it is not empty and names an existing directory; otherwise
// "Choose a backup folder first.". Copies the settings out of the store; any thread.
Result<std::filesystem::path> require_backup_dir(const Store& store);

// Makes sure the backup folder exists before anything is written into it. An existing directory is
// taken as it is. A missing one is created only when its parent folder exists, and only its last
// component: the folder of an unplugged drive is never made again inside the empty mount point.
// Otherwise "Dossier de sauvegarde introuvable : {} (disque débranché ?)" / "Backup folder not
// found: {} (drive unplugged?)" with the path. Any thread.
Result<void> ensure_backup_dir(const std::filesystem::path& backup_dir);

// Creates `dir` (a folder below the backup folder) with its missing parents, but only while the
// backup folder itself exists; otherwise the not-found error of ensure_backup_dir. Any thread.
Result<void> create_backup_subdirs(const std::filesystem::path& backup_dir, const std::filesystem::path& dir);

// Enters the folders `parts` below the backup folder, making the missing ones, without following any
// link (RealDir), but only while the backup folder itself exists; otherwise the not-found error of
// ensure_backup_dir. A link or a file on the way is an error (RealDir::open's). Any thread.
Result<RealDir> enter_backup_subdirs(const std::filesystem::path& backup_dir,
                                     const std::vector<std::string>& parts);

} // namespace velmora
