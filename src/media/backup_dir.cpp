#include "media/backup_dir.h"

#include "core/lang.h"

namespace velmora {

Result<std::filesystem::path> require_backup_dir(const Store& store) {
    const std::filesystem::path dir = store.get().downloadDir;
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_directory(dir, ec))
        return dir;
    return fail(msg("Choisissez d'abord un dossier de sauvegarde.", "Choose a backup folder first."));
}

} // namespace velmora
