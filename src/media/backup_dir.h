// The backup-folder checks: the one the tools, the gallery, the photo positions, the mirror status,
// the face analysis and the missing-thumbnail count share before they read the backup, and the one
// every writer uses before it creates a folder in it (imports, thumbnails, sync).
#pragma once

#include "core/real_dir.h"
#include "core/result.h"
#include "settings/store.h"

#include <filesystem>

namespace velmora {

// The settings' downloadDir when it is not empty and names an existing directory. Otherwise the
// store's unread_error when settings.json could not be read at start-up, "Choose a backup folder
// first." when none is set, and the not-found text of ensure_backup_dir with the path
// when it is missing (an unplugged drive). Copies the settings out of the store; any thread.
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

// Whether an automatic task (the start-up import, the monthly check, the automatic mirror) may use
// the backup folder: it must exist as a folder, and must not be empty while the fingerprint index
// (`index_file`) holds entries, since a drive that is not plugged in leaves its mount point an empty
// folder on the system disk. The index is read only for an empty folder, opened without waiting; an
// empty folder is taken for a first use only when the index is missing or holds nothing but white
// space: an index that is there but cannot be read (a FIFO, a folder, a link that leads nowhere, a
// read error) says nothing of the drive, and the empty folder is refused too. The error says why,
// for the task's log line. The user's own actions do not ask. Any thread.
Result<void> backup_ready_for_automatic_task(const std::filesystem::path& backup_dir,
                                             const std::filesystem::path& index_file);

} // namespace velmora
