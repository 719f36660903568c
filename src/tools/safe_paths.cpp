#include "tools/safe_paths.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "media/kinds.h"
#include "media/thumbnails.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <vector>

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

// The name of the thumbnail that a file named `name` has, or would have were it a photo or video.
std::string thumbnail_name(const std::string& name) {
    return thumb_path(fs::path(), fs::path(name)).native();
}

bool is_media(const std::string& name) {
    const std::string text = path_text(name);
    return is_photo(text) || is_video(text);
}

// A file of the backup as ThumbnailOwners records it: its components joined by "/", which no
// component holds, so that two files never share one.
std::string owner_key(const std::vector<std::string>& parts, const std::string& name) {
    std::string key;
    for (const std::string& part : parts) {
        key += part;
        key += '/';
    }
    return key + name;
}

// A group of folders whose files share one thumbnail folder: the top folder and, with `deep`,
// everything below it.
struct OwnerPlace {
    std::vector<std::string> parts;
    bool deep = false;
};

// The groups whose files share the thumbnail folder of a file in `parts`, as thumb_dir_parts assigns
// them: a month folder with everything below it, else the file's own folder (the top folder and
// `unknown` both under `unknown`).
std::vector<OwnerPlace> owner_places(const std::vector<std::string>& parts) {
    if (parts.size() >= 2 && is_ascii_digits(parts[0], 4) && is_ascii_digits(parts[1], 2))
        return {{{parts[0], parts[1]}, true}};
    if (parts.empty() || parts == std::vector<std::string>{"unknown"})
        return {{{}, false}, {{"unknown"}, false}};
    return {{parts, false}};
}

// Adds a photo or video to the files that have its thumbnail, once.
void add_owner(ThumbnailOwners::Group& group, const std::vector<std::string>& parts,
               const std::string& name) {
    std::vector<std::string>& files = group.files[thumbnail_name(name)];
    const std::string key = owner_key(parts, name);
    if (std::find(files.begin(), files.end(), key) == files.end())
        files.push_back(key);
}

// Watches a folder of a group before it is listed, so that what is added to it after the listing is
// told. False when it cannot be watched.
bool watch_folder(ThumbnailOwners& owners, const RealDir& folder, const std::vector<std::string>& group,
                  const std::vector<std::string>& parts, bool deep) {
    if (!owners.watch_tried) {
        owners.watch_tried = true;
        if (auto opened = FolderWatch::open())
            owners.watch.emplace(std::move(*opened));
    }
    if (!owners.watch)
        return false;
    const auto number = owners.watch->watch(folder);
    if (!number)
        return false;
    owners.watched.insert_or_assign(*number, ThumbnailOwners::Watched{group, parts, deep});
    return true;
}

// Records in `group` the photos and videos (regular files, no link) of the held folder whose
// components are `parts` and, with `deep`, those of its sub-folders, entered without following links;
// each folder is watched before it is listed, and `watched` turns false when one cannot be. The
// listing tells files and folders apart; an entry is asked for its type only when the file system
// does not give it. False when a folder cannot be read or entered.
bool read_owners(const RealDir& folder, const std::vector<std::string>& top, std::vector<std::string>& parts,
                 bool deep, ThumbnailOwners& owners, ThumbnailOwners::Group& group, bool& watched) {
    if (!watch_folder(owners, folder, top, parts, deep))
        watched = false;
    const auto listed = folder.entries();
    if (!listed)
        return false;
    owners.entries_read += listed->size();
    for (const DirEntry& entry : *listed) {
        DirEntry::Type type = entry.type;
        if (type == DirEntry::Type::unknown) {
            ++owners.entries_read;
            const auto info = folder.info(entry.name);
            if (!info)
                continue; // gone meanwhile
            type = info->link        ? DirEntry::Type::link
                   : info->directory ? DirEntry::Type::directory
                   : info->regular   ? DirEntry::Type::regular
                                     : DirEntry::Type::other;
        }
        if (type == DirEntry::Type::regular) {
            if (is_media(entry.name))
                add_owner(group, parts, entry.name);
        } else if (type == DirEntry::Type::directory && deep) {
            const auto inner = folder.enter({entry.name}, RealDir::Missing::fail);
            if (!inner)
                return false;
            parts.push_back(entry.name);
            const bool read = read_owners(*inner, top, parts, true, owners, group, watched);
            parts.pop_back();
            if (!read)
                return false;
        }
    }
    return true;
}

// Notes in the groups read what was added to their folders since the last look: a photo or video in
// its group; a folder added to a month, or additions the system dropped, make the group (or every
// group) be read again.
void take_additions(ThumbnailOwners& owners) {
    if (!owners.watch)
        return;
    const FolderWatch::Changes changes = owners.watch->take();
    if (changes.lost)
        for (auto& [top, group] : owners.groups)
            group.current = false;
    for (const FolderWatch::Added& added : changes.added) {
        const auto folder = owners.watched.find(added.folder);
        if (folder == owners.watched.end())
            continue;
        const auto group = owners.groups.find(folder->second.group);
        if (group == owners.groups.end() || !group->second.current)
            continue; // read again at its next look
        if (added.directory) {
            if (folder->second.deep)
                group->second.current = false;
        } else if (is_media(added.name)) {
            add_owner(group->second, folder->second.parts, added.name);
        }
    }
}

// The owners of a group as `owners` holds them, read now when it holds none that are current (not
// read yet, or changed in a way the watch cannot place). A group whose top folder is not there holds
// none, and is looked for again at its next look; one that cannot be reached or read is unreadable.
const ThumbnailOwners::Group& group_owners(const RealDir& backup, ThumbnailOwners& owners,
                                           const OwnerPlace& place) {
    ThumbnailOwners::Group& group = owners.groups[place.parts];
    if (group.current)
        return group;
    group = ThumbnailOwners::Group{};
    ++owners.groups_read;
    auto folder = backup.enter({}, RealDir::Missing::fail);
    for (const std::string& part : place.parts) {
        if (!folder)
            break;
        if (!folder->has(part))
            return group;
        folder = folder->enter({part}, RealDir::Missing::fail);
    }
    std::vector<std::string> parts = place.parts;
    bool watched = true;
    if (!folder || !read_owners(*folder, place.parts, parts, place.deep, owners, group, watched)) {
        group.files.clear();
        group.unreadable = true;
    }
    // Without a watch on every folder, what is added later would go unseen: read it again each time.
    group.current = watched;
    return group;
}

// The photos and videos of the backup that have the thumbnail of `name` in the folder `parts`, as
// thumbnail_in_use finds them; nullopt when a folder of their groups cannot be read.
std::optional<std::vector<std::string>> thumbnail_owners(const RealDir& backup, ThumbnailOwners& owners,
                                                         const std::vector<std::string>& parts,
                                                         const std::string& name) {
    take_additions(owners);
    const std::string thumb = thumbnail_name(name);
    std::vector<std::string> found;
    for (const OwnerPlace& place : owner_places(parts)) {
        const ThumbnailOwners::Group& group = group_owners(backup, owners, place);
        if (group.unreadable)
            return std::nullopt;
        const auto it = group.files.find(thumb);
        if (it != group.files.end())
            found.insert(found.end(), it->second.begin(), it->second.end());
    }
    return found;
}

// The thumbnail folder of the file `name` of the folder `parts`, held for the run: entered from the
// held backup folder one component at a time without following a link the first time a file of it is
// looked at, then the same folder for every later look and removal. Null when it is not there (looked
// for again next time); an error when it could not be entered (an I/O error, too many open files, a
// link in its place). All are let go once kHeldThumbnailFolders are held.
Result<const RealDir*> thumbnail_folder(const RealDir& backup, ThumbnailOwners& owners,
                                        const std::vector<std::string>& parts, const std::string& name) {
    fs::path file = backup.path();
    for (const std::string& part : parts)
        file /= part;
    std::vector<std::string> thumb_parts = thumb_dir_parts(backup.path(), file / name);
    const auto held = owners.thumbnail_folders.find(thumb_parts);
    if (held != owners.thumbnail_folders.end())
        return &held->second;
    ASSIGN_OR_RETURN(std::optional<RealDir> entered, backup.enter_existing(thumb_parts));
    if (!entered)
        return nullptr;
    if (owners.thumbnail_folders.size() >= kHeldThumbnailFolders)
        owners.thumbnail_folders.clear();
    return &owners.thumbnail_folders.emplace(std::move(thumb_parts), std::move(*entered)).first->second;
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
    const auto found = thumbnail_owners(backup, owners, parts, name);
    return !found || !found->empty();
}

void note_thumbnail_owner(ThumbnailOwners& owners, const std::vector<std::string>& parts,
                          const std::string& name) {
    if (!is_media(name))
        return;
    // A group not read yet finds the file when it is read.
    for (const OwnerPlace& place : owner_places(parts)) {
        const auto it = owners.groups.find(place.parts);
        if (it != owners.groups.end() && it->second.current && !it->second.unreadable)
            add_owner(it->second, parts, name);
    }
}

std::string thumbnail_left_line(std::string_view key) {
    return msgf("Vignette de {} laissée en place : rien ne dit que c'est celle vue avant le déplacement",
                "Thumbnail of {} left in place: nothing tells it is the one seen before the move",
                shown_key(key));
}

Result<SeenThumbnail> read_seen_thumbnail(const json& record) {
    SeenThumbnail seen;
    const auto it = record.find("thumbSize");
    if (it == record.end())
        return seen;
    seen.known = true;
    if (it->is_null())
        return seen;
    const auto size = json_as_u64(*it);
    if (!size)
        return tl::unexpected(json_type_error(*it, "u64 or null"));
    seen.size = *size;
    return seen;
}

void write_seen_thumbnail(json& record, const SeenThumbnail& seen) {
    if (!seen.known)
        return;
    if (seen.size)
        record["thumbSize"] = *seen.size;
    else
        record["thumbSize"] = nullptr;
}

std::optional<FileInfo> thumbnail_judged(const RealDir& backup, ThumbnailOwners& owners,
                                         const std::vector<std::string>& parts, const std::string& name,
                                         const SeenThumbnail& seen) {
    const Result<const RealDir*> folder = thumbnail_folder(backup, owners, parts, name);
    if (!folder) {
        // Not looked at: whatever stands there is left, and said.
        owners.thumbnails_left.push_back(owner_key(parts, name));
        return std::nullopt;
    }
    if (*folder == nullptr)
        return std::nullopt;
    const auto there = (*folder)->find(thumbnail_name(name));
    if (!there) {
        owners.thumbnails_left.push_back(owner_key(parts, name));
        return std::nullopt;
    }
    const std::optional<FileInfo>& now = *there;
    if (!now || now->link || !now->regular)
        return std::nullopt;
    if (seen.known && !seen.size)
        return std::nullopt; // made since the search, maybe for another file: not ours to remove
    if (!seen.known || now->size != *seen.size) {
        // Not said, or not the one seen: left, and harmless (the next file placed under the name
        // gets its own thumbnail).
        owners.thumbnails_left.push_back(owner_key(parts, name));
        return std::nullopt;
    }
    return *now;
}

void delete_unused_thumbnail(const RealDir& backup, ThumbnailOwners& owners,
                             const std::vector<std::string>& parts, const std::string& name,
                             const std::optional<FileInfo>& judged) {
    // What was added before the file left is noted first; then its own record goes from the groups
    // read while it was there.
    take_additions(owners);
    const std::string key = owner_key(parts, name);
    for (const OwnerPlace& place : owner_places(parts)) {
        const auto group = owners.groups.find(place.parts);
        if (group == owners.groups.end())
            continue;
        const auto files = group->second.files.find(thumbnail_name(name));
        if (files != group->second.files.end())
            std::erase(files->second, key);
    }
    if (!judged || thumbnail_in_use(backup, owners, parts, name))
        return;
    // The folder it was judged in, held since.
    const Result<const RealDir*> held = thumbnail_folder(backup, owners, parts, name);
    if (!held) {
        owners.thumbnails_left.push_back(key);
        return;
    }
    if (*held == nullptr)
        return;
    const RealDir* folder = *held;
    if (owners.before_removal)
        owners.before_removal();
    const fs::path file = backup.path() / fs::path(key);
    // A writer that added a file sharing the thumbnail between the look above and the removal found
    // it there and made none: the look once it is taken aside names that file.
    const ThumbnailOwnersNow look_again = [&]() -> std::optional<std::vector<fs::path>> {
        if (owners.before_second_look)
            owners.before_second_look();
        const auto keys = thumbnail_owners(backup, owners, parts, name);
        if (owners.after_second_look)
            owners.after_second_look();
        if (!keys)
            return std::nullopt;
        std::vector<fs::path> files;
        files.reserve(keys->size());
        for (const std::string& key : *keys)
            files.push_back(backup.path() / fs::path(key));
        return files;
    };
    if (remove_unowned_thumbnail_in(*folder, backup.path(), file, *judged, look_again, owners.stop) ==
        ThumbnailRemoval::left)
        owners.thumbnails_left.push_back(key);
}

SeenAgain look_again(const HeldFile& file, std::uint64_t judged_size) {
    SeenAgain seen;
    const auto now = file.folder.info(file.name);
    if (!now || now->link || !now->regular)
        return seen;
    seen.present = true;
    seen.size = now->size;
    seen.same = now->device == file.info.device && now->inode == file.info.inode &&
                now->size == judged_size && now->modified_seconds == file.info.modified_seconds &&
                now->modified_nanos == file.info.modified_nanos;
    return seen;
}

Result<OpenedAsSeen> open_as_seen(const HeldFile& file, std::uint64_t judged_size) {
    ASSIGN_OR_RETURN(OpenFile opened, file.folder.open_for_reading(file.name));
    OpenedAsSeen out;
    out.seen.present = true;
    out.seen.size = opened.size;
    out.seen.same =
        opened.device == file.info.device && opened.inode == file.info.inode && opened.size == judged_size;
    if (out.seen.same)
        out.file = std::move(opened);
    return out;
}

Result<SetAside> move_to_service_folder(const RealDir& backup, ThumbnailOwners& owners, const HeldFile& file,
                                        std::uint64_t judged_size, const std::string& service,
                                        const SeenThumbnail& seen_thumbnail) {
    SetAside out;
    // Once before the service folders are made for it, and again right before the move.
    out.seen = look_again(file, judged_size);
    if (!out.seen.same)
        return out;
    std::vector<std::string> parts = file.parts;
    parts.insert(parts.begin(), service);
    ASSIGN_OR_RETURN(const RealDir folder, backup.enter(parts, RealDir::Missing::create));
    out.seen = look_again(file, judged_size);
    if (!out.seen.same)
        return out;
    const std::optional<FileInfo> thumbnail =
        thumbnail_judged(backup, owners, file.parts, file.name, seen_thumbnail);
    ASSIGN_OR_RETURN(const std::string placed, move_to_free_name(file.folder, file.name, folder, file.name));
    delete_unused_thumbnail(backup, owners, file.parts, file.name, thumbnail);
    out.placed = folder.path() / placed;
    return out;
}

} // namespace velmora
