#include "tools/safe_paths.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "media/kinds.h"
#include "media/thumbnails.h"

#include <fmt/format.h>
#include <system_error>

namespace velmora {

namespace {

namespace fs = std::filesystem;

bool is_service_name(std::string_view name) {
    const std::string lower = lower_ascii(name);
    return lower == "vignettes" || lower == "_doublons" || lower == "_corrompus";
}

bool has_drive_prefix(std::string_view key) {
    return key.size() >= 2 && key[1] == ':' &&
           ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z'));
}

// Whether `inner` lies at or below `outer`, whole components compared.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end())
            break; // trailing separator
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

constexpr int kFreeNames = 1000;

struct FreeNameParts {
    std::string_view stem;
    std::string_view ext; // with its ".", or empty
};

// A name cut as move_to_free_name numbers it: before its last "." unless that is the first character.
FreeNameParts split_free_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// Whether the held folder holds a photo or video (a regular file) whose thumbnail is named
// `thumb_name`; with `deep`, in its sub-folders too (entered without following links). A folder that
// cannot be read counts as holding one.
bool thumbnail_owner_below(const RealDir& folder, const std::string& thumb_name, bool deep,
                           std::uint64_t& read) {
    const auto names = folder.names();
    if (!names)
        return true;
    read += names->size();
    for (const std::string& entry : *names) {
        const bool media = is_photo(path_text(entry)) || is_video(path_text(entry));
        const bool same_thumb = media && thumb_path(fs::path(), fs::path(entry)).native() == thumb_name;
        if (!same_thumb && !deep)
            continue;
        ++read;
        const auto info = folder.info(entry);
        if (!info)
            continue; // gone meanwhile
        if (same_thumb && info->regular)
            return true;
        if (deep && info->directory && !info->link) {
            const auto inner = folder.enter({entry}, RealDir::Missing::fail);
            if (!inner || thumbnail_owner_below(*inner, thumb_name, true, read))
                return true;
        }
    }
    return false;
}

} // namespace

std::string shown_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (static_cast<unsigned char>(c) < 0x20)
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

std::vector<std::string> key_components(std::string_view key) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : key) {
        if (c == '/' || c == '\\') {
            if (!current.empty() && current != ".")
                parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty() && current != ".")
        parts.push_back(current);
    return parts;
}

Result<fs::path> safe_join(const fs::path& root, std::string_view key) {
    const auto refuse = [&](const std::string& reason) -> Result<fs::path> {
        return fail(msgf("chemin refusé : {} ({})", "path refused: {} ({})", shown_key(key), reason));
    };
    if (key.find('\0') != std::string_view::npos)
        return refuse(msg("caractère nul", "NUL character"));
    if (!key.empty() && (key.front() == '/' || key.front() == '\\' || has_drive_prefix(key)))
        return refuse(msg("chemin absolu", "absolute path"));
    const std::vector<std::string> parts = key_components(key);
    if (parts.empty())
        return refuse(msg("chemin vide", "empty path"));
    for (const std::string& part : parts)
        if (part == "..")
            return refuse(msg("remonte avec « .. »", "goes up with “..”"));
    if (is_service_name(parts.front()))
        return refuse(msgf("dossier de service {}", "service folder {}", parts.front()));

    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec)
        return refuse(msg("dossier de sauvegarde illisible", "backup folder unreadable"));
    fs::path joined = root;
    fs::path real = canonical_root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        joined /= parts[i];
        real /= parts[i];
        const fs::file_status st = fs::symlink_status(real, ec);
        if (fs::is_symlink(st))
            return refuse(msg("lien symbolique", "symbolic link"));
        if (!fs::exists(st))
            return refuse(msg("fichier introuvable", "file not found"));
        const bool last = i + 1 == parts.size();
        if (!last && !fs::is_directory(st))
            return refuse(msg("fichier introuvable", "file not found"));
        if (last && !fs::is_regular_file(st))
            return refuse(msg("pas un fichier ordinaire", "not a regular file"));
    }
    const fs::path resolved = fs::canonical(real, ec);
    if (ec || !lies_within(resolved, canonical_root) || resolved == canonical_root)
        return refuse(msg("hors du dossier de sauvegarde", "outside the backup folder"));
    return joined;
}

Result<RealDir> hold_backup(const fs::path& root) {
    return RealDir::open(root, {}, RealDir::Missing::fail);
}

Result<HeldPlace> hold_place(const RealDir& backup, std::vector<std::string> parts, std::string_view shown) {
    const auto refuse = [&](const std::string& reason) -> Result<HeldPlace> {
        return fail(msgf("chemin refusé : {} ({})", "path refused: {} ({})", shown_key(shown), reason));
    };
    if (parts.empty())
        return refuse(msg("chemin vide", "empty path"));
    for (const std::string& part : parts) {
        if (part == "..")
            return refuse(msg("remonte avec « .. »", "goes up with “..”"));
        if (part.find('\0') != std::string::npos)
            return refuse(msg("caractère nul", "NUL character"));
        if (part.empty() || part == "." || part.find('/') != std::string::npos)
            return refuse(msg("nom refusé", "name refused"));
    }
    if (is_service_name(parts.front()))
        return refuse(msgf("dossier de service {}", "service folder {}", parts.front()));
    std::string name = std::move(parts.back());
    parts.pop_back();
    auto folder = backup.enter({}, RealDir::Missing::fail);
    if (!folder)
        return refuse(folder.error().message);
    for (const std::string& part : parts) {
        const auto info = folder->info(part);
        if (info && info->link)
            return refuse(msg("lien symbolique", "symbolic link"));
        if (!info || !info->directory)
            return refuse(msg("fichier introuvable", "file not found"));
        // Entered without following a link: a folder swapped for one since the look above is refused.
        auto next = folder->enter({part}, RealDir::Missing::fail);
        if (!next)
            return refuse(next.error().message);
        folder = std::move(next);
    }
    return HeldPlace{std::move(*folder), std::move(name), std::move(parts)};
}

Result<HeldFile> hold_file(HeldPlace place, std::string_view shown) {
    const auto refuse = [&](const std::string& reason) -> Result<HeldFile> {
        return fail(msgf("chemin refusé : {} ({})", "path refused: {} ({})", shown_key(shown), reason));
    };
    const auto info = place.folder.info(place.name);
    if (!info)
        return refuse(msg("fichier introuvable", "file not found"));
    if (info->link)
        return refuse(msg("lien symbolique", "symbolic link"));
    if (!info->regular)
        return refuse(msg("pas un fichier ordinaire", "not a regular file"));
    return HeldFile{std::move(place.folder), std::move(place.name), std::move(place.parts), *info};
}

Result<HeldFile> hold_parts(const RealDir& backup, std::vector<std::string> parts, std::string_view shown) {
    ASSIGN_OR_RETURN(HeldPlace place, hold_place(backup, std::move(parts), shown));
    return hold_file(std::move(place), shown);
}

Result<HeldPlace> hold_key_place(const RealDir& backup, std::string_view key) {
    const auto refuse = [&](const std::string& reason) -> Result<HeldPlace> {
        return fail(msgf("chemin refusé : {} ({})", "path refused: {} ({})", shown_key(key), reason));
    };
    if (key.find('\0') != std::string_view::npos)
        return refuse(msg("caractère nul", "NUL character"));
    if (!key.empty() && (key.front() == '/' || key.front() == '\\' || has_drive_prefix(key)))
        return refuse(msg("chemin absolu", "absolute path"));
    return hold_place(backup, key_components(key), key);
}

Result<HeldFile> hold_key(const RealDir& backup, std::string_view key) {
    ASSIGN_OR_RETURN(HeldPlace place, hold_key_place(backup, key));
    return hold_file(std::move(place), key);
}

Result<std::string> move_to_free_name(const RealDir& from_dir, const std::string& from, const RealDir& to_dir,
                                      const std::string& name) {
    const FreeNameParts split = split_free_name(name);
    for (int n = 0; n < kFreeNames; ++n) {
        std::string target = n == 0 ? name : fmt::format("{}_{}{}", split.stem, n, split.ext);
        auto moved = from_dir.move_no_replace(from, to_dir, target);
        if (moved)
            return target;
        if (!to_dir.has(target))
            return tl::unexpected(moved.error());
    }
    return fail(msgf("aucun nom libre dans {}", "no free name in {}", path_text(to_dir.path())));
}

bool is_free_name_for(std::string_view entry, std::string_view name) {
    if (entry == name)
        return true;
    const FreeNameParts split = split_free_name(name);
    const std::size_t fixed = split.stem.size() + 1 + split.ext.size();
    if (entry.size() <= fixed || !entry.starts_with(split.stem) || entry[split.stem.size()] != '_' ||
        !entry.ends_with(split.ext))
        return false;
    const std::string_view number = entry.substr(split.stem.size() + 1, entry.size() - fixed);
    if (number.size() > 3 || number.front() == '0' || !is_ascii_digits(number, number.size()))
        return false;
    return true;
}

bool thumbnail_in_use(const RealDir& backup, ThumbnailOwners& owners, const std::vector<std::string>& parts,
                      const std::string& name) {
    fs::path file = backup.path();
    for (const std::string& part : parts)
        file /= part;
    file /= name;
    const std::string thumb_name = thumbnail_file(backup.path(), file).filename().native();
    // The folders whose files share this thumbnail folder, as thumb_dir_parts assigns them: a month
    // folder with everything below it, else the file's own folder (the top folder and `unknown` both
    // under `unknown`).
    struct Place {
        std::vector<std::string> parts;
        bool deep = false;
    };
    std::vector<Place> places;
    if (parts.size() >= 2 && is_ascii_digits(parts[0], 4) && is_ascii_digits(parts[1], 2))
        places.push_back({{parts[0], parts[1]}, true});
    else if (parts.empty() || parts == std::vector<std::string>{"unknown"})
        places = {{{}, false}, {{"unknown"}, false}};
    else
        places.push_back({parts, false});
    for (const Place& place : places) {
        bool there = true;
        auto folder = backup.enter({}, RealDir::Missing::fail);
        for (const std::string& part : place.parts) {
            if (!folder)
                break;
            if (!folder->has(part)) {
                there = false;
                break;
            }
            folder = folder->enter({part}, RealDir::Missing::fail);
        }
        if (!there)
            continue;
        if (!folder || thumbnail_owner_below(*folder, thumb_name, place.deep, owners.entries_read))
            return true;
    }
    return false;
}

void note_thumbnail_owner(ThumbnailOwners&, const std::vector<std::string>&, const std::string&) {}

void delete_unused_thumbnail(const RealDir& backup, ThumbnailOwners& owners,
                             const std::vector<std::string>& parts, const std::string& name) {
    if (thumbnail_in_use(backup, owners, parts, name))
        return;
    fs::path file = backup.path();
    for (const std::string& part : parts)
        file /= part;
    delete_thumbnail(backup.path(), file / name);
}

Result<fs::path> move_to_service_folder(const RealDir& backup, ThumbnailOwners& owners, const HeldFile& file,
                                        const std::string& service) {
    std::vector<std::string> parts = file.parts;
    parts.insert(parts.begin(), service);
    ASSIGN_OR_RETURN(const RealDir folder, backup.enter(parts, RealDir::Missing::create));
    ASSIGN_OR_RETURN(const std::string placed, move_to_free_name(file.folder, file.name, folder, file.name));
    delete_unused_thumbnail(backup, owners, file.parts, file.name);
    return folder.path() / placed;
}

} // namespace velmora
