#include "media/backup_dir.h"

#include <cerrno>

#include <fmt/core.h>

#include "core/fs.h"
#include "core/lang.h"
#include "media/kinds.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

Error backup_dir_not_found(const fs::path& backup_dir) {
    return Error{msgf("Dossier de sauvegarde introuvable : {} (disque débranché ?)",
                      "Backup folder not found: {} (drive unplugged?)", path_text(backup_dir))};
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

} // namespace

Result<fs::path> require_backup_dir(const Store& store) {
    const fs::path dir = store.get().downloadDir;
    std::error_code ec;
    if (!dir.empty() && fs::is_directory(dir, ec))
        return dir;
    return fail(msg("Choisissez d'abord un dossier de sauvegarde.", "Choose a backup folder first."));
}

Result<void> ensure_backup_dir(const fs::path& backup_dir) {
    if (is_dir(backup_dir))
        return {};
    // "/media/disk/bk/" names the folder bk: its parent is that of the last real component.
    fs::path folder = backup_dir.lexically_normal();
    if (!folder.has_filename() && folder.has_parent_path())
        folder = folder.parent_path();
    const fs::path parent = folder.parent_path();
    if (parent.empty() || folder == parent || !is_dir(parent))
        return tl::unexpected(backup_dir_not_found(backup_dir));
    std::error_code ec;
    if (fs::create_directory(folder, ec) || is_dir(folder))
        return {};
    std::error_code exists_ec;
    if (fs::exists(fs::symlink_status(folder, exists_ec)))
        return fail(fmt::format("{}: {}", path_text(backup_dir), os_error_text(ENOTDIR)));
    return fail(fmt::format("{}: {}", path_text(backup_dir), os_error_text(ec)));
}

Result<void> create_backup_subdirs(const fs::path& backup_dir, const fs::path& dir) {
    if (!is_dir(backup_dir))
        return tl::unexpected(backup_dir_not_found(backup_dir));
    return create_dirs(dir);
}

Result<RealDir> enter_backup_subdirs(const fs::path& backup_dir, const std::vector<std::string>& parts) {
    if (!is_dir(backup_dir))
        return tl::unexpected(backup_dir_not_found(backup_dir));
    return RealDir::open(backup_dir, parts, RealDir::Missing::create);
}

} // namespace velmora
