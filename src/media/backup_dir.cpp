#include "media/backup_dir.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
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

// What the index file tells of the backup: nothing (missing, or only white space: a first use), that
// it holds keys, or nothing usable while something stands at its name (a FIFO, a folder, a link that
// leads nowhere, a file that cannot be opened or read), which says nothing either way.
struct IndexLook {
    enum class Kind { no_entries, entries, unknown };
    Kind kind = Kind::no_entries;
    std::string why; // for unknown: what kept it from being read
};

// The first character that is not white space is enough, read in pieces. Opened without waiting, so
// a FIFO in its place never holds the start-up tasks.
IndexLook look_at_index(const fs::path& index_file) {
    auto opened = open_regular_fd(index_file);
    if (!opened) {
        std::error_code ec;
        const auto status = fs::symlink_status(index_file, ec);
        if (status.type() == fs::file_type::not_found)
            return {};
        return {IndexLook::Kind::unknown, opened.error().message};
    }
    std::array<char, 4096> buffer{};
    for (;;) {
        const auto got = read_fd(opened->fd.get(), buffer.data(), buffer.size());
        if (!got)
            return {IndexLook::Kind::unknown, got.error().message};
        if (*got == 0)
            return {};
        for (std::size_t i = 0; i < *got; ++i)
            if (!std::isspace(static_cast<unsigned char>(buffer[i])))
                return {IndexLook::Kind::entries, {}};
    }
}

} // namespace

Result<void> backup_ready_for_automatic_task(const fs::path& backup_dir, const fs::path& index_file) {
    if (backup_dir.empty() || !is_dir(backup_dir))
        return tl::unexpected(backup_dir_not_found(backup_dir));
    std::error_code ec;
    const bool empty = fs::directory_iterator(backup_dir, ec) == fs::directory_iterator();
    if (ec)
        return fail(fmt::format("{}: {}", path_text(backup_dir), os_error_text(ec)));
    if (!empty)
        return {};
    // An empty folder is a first use only when the index says nothing has been backed up yet.
    const IndexLook index = look_at_index(index_file);
    if (index.kind == IndexLook::Kind::entries)
        return fail(
            msgf("Dossier de sauvegarde vide alors que l'index des empreintes en connaît le contenu : "
                 "{} (disque débranché ?)",
                 "Backup folder empty while the fingerprint index knows its content: {} (drive "
                 "unplugged?)",
                 path_text(backup_dir)));
    if (index.kind == IndexLook::Kind::unknown)
        return fail(msgf("Dossier de sauvegarde vide alors que l'index des empreintes ne peut pas être lu "
                         "({}) : {} (disque débranché ?)",
                         "Backup folder empty while the fingerprint index cannot be read ({}): {} (drive "
                         "unplugged?)",
                         index.why, path_text(backup_dir)));
    return {};
}

Result<fs::path> require_backup_dir(const Store& store) {
    // Settings that could not be read name no folder of the user's: said, never "choose one first".
    RETURN_IF_ERROR(store.require_read());
    const fs::path dir = store.get().downloadDir;
    if (dir.empty())
        return fail(msg("Choisissez d'abord un dossier de sauvegarde.", "Choose a backup folder first."));
    if (!is_dir(dir))
        return tl::unexpected(backup_dir_not_found(dir));
    return dir;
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
