#include "tools/mirror.h"

#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/volume.h"
#include "media/backup_dir.h"
#include "media/walk.h"
#include "settings/folders.h"
#include "tools/maintenance.h"
#include "tools/safe_paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// FAT file systems hold files of at most 4 GiB less one byte.
constexpr std::uint64_t kFatFileLimit = std::uint64_t{4} << 30;

std::string mirror_not_set() {
    return msg("Choisissez d'abord le dossier miroir.", "Choose the mirror folder first.");
}

std::string nested_refusal() {
    return msg("Le miroir ne peut pas être dans le dossier de sauvegarde (ni l'inverse).",
               "The mirror cannot be inside the backup folder (or the other way round).");
}

std::string mirror_not_found(const fs::path& mirror) {
    return msgf("Dossier miroir introuvable : {} (disque débranché ?)",
                "Mirror folder not found: {} (drive unplugged?)", lossy_utf8(mirror.native()));
}

// The components that name a folder: empty ones (a trailing "/") and "." left out, ".." applied.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path.lexically_normal()) {
        if (part.empty() || part == ".")
            continue;
        out.push_back(part.native());
    }
    return out;
}

// True when one list of components begins with the other (equal lists included).
bool nested(const fs::path& a, const fs::path& b) {
    const auto x = components(a);
    const auto y = components(b);
    const std::size_t n = std::min(x.size(), y.size());
    return std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin());
}

bool is_folder(const fs::path& path) {
    auto info = file_info(path);
    return info && info->directory;
}

// How many copies, and how many bytes, wait in one batch for their flush at most.
constexpr std::size_t kBatchFiles = 64;
constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::string link_refusal(const fs::path& path) {
    return msgf("{} est un lien symbolique", "{} is a symbolic link", lossy_utf8(path.native()));
}

std::string not_a_file(const fs::path& path) {
    return msgf("{} n'est pas un fichier ordinaire", "{} is not a regular file", lossy_utf8(path.native()));
}

std::string case_clash(const std::string& held) {
    return msgf(
        "le second disque contient déjà {}, un nom qui ne diffère que par les majuscules ou minuscules",
        "the second drive already holds {}, a name that differs only by upper or lower case",
        lossy_utf8(held));
}

// A folder of the mirror as this run knows it: the names it holds, and their lower-case forms once a
// name that it does not hold as such has to be checked against them.
struct Listing {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> lowered; // lower case -> one name of that form
    bool lowered_ready = false;
};

void add_name(Listing& listing, const std::string& name) {
    if (listing.names.insert(name).second && listing.lowered_ready)
        listing.lowered.emplace(lower_unicode(name), name);
}

void drop_name(Listing& listing, const std::string& name) {
    if (listing.names.erase(name) == 0 || !listing.lowered_ready)
        return;
    const auto it = listing.lowered.find(lower_unicode(name));
    if (it != listing.lowered.end() && it->second == name)
        listing.lowered.erase(it);
}

// How the run looks a name up in a folder of the mirror: the drive's own answer (RealDir::info).
using Lookup = std::function<Result<FileInfo>(const RealDir& folder, const std::string& name)>;

// The entry of the folder that the drive finds under `name` although the folder holds it under another
// name: a drive that ignores case (exFAT, FAT, NTFS, many network shares) finds "p.jpg" under "P.jpg",
// and a copy renamed to "P.jpg" would take that file's place. The drive itself is asked, so that one
// which tells case apart takes both names (a backup may hold both: copies made by hand, an old
// archive), and one which folds letters that lower_unicode keeps is caught all the same. A name that
// the folder holds as such is its own; the answer is `name` itself when the entry found is not among
// the names listed.
std::optional<std::string> other_name(const RealDir& dir, Listing& listing, const std::string& name,
                                      const Lookup& lookup) {
    if (listing.names.contains(name))
        return std::nullopt;
    const auto found = lookup(dir, name);
    if (!found)
        return std::nullopt;
    const auto same = [&](const std::string& held) {
        const auto other = dir.info(held);
        return other && other->device == found->device && other->inode == found->inode;
    };
    if (!listing.lowered_ready) {
        for (const std::string& held : listing.names)
            listing.lowered.emplace(lower_unicode(held), held);
        listing.lowered_ready = true;
    }
    if (const auto it = listing.lowered.find(lower_unicode(name));
        it != listing.lowered.end() && same(it->second))
        return it->second;
    for (const std::string& held : listing.names)
        if (same(held))
            return held;
    return name;
}

// The mirror as the run reaches it: its folder, held open (a link there is the user's choice and is
// followed), the folders below entered one name at a time without following any link, and the
// listings read so far, by folder relative to the mirror folder ("" for itself).
struct MirrorTree {
    Lookup lookup;
    std::shared_ptr<const RealDir> root;
    std::unordered_map<std::string, Listing> listings;
    std::string current_rel; // the last folder entered
    std::shared_ptr<const RealDir> current;
};

// One folder of the mirror, held open, and its listing.
struct Place {
    std::shared_ptr<const RealDir> dir;
    Listing* listing = nullptr;
};

Result<Listing*> listing_of(MirrorTree& tree, const std::string& rel, const RealDir& dir) {
    auto it = tree.listings.find(rel);
    if (it == tree.listings.end()) {
        ASSIGN_OR_RETURN(std::vector<std::string> names, dir.names());
        Listing listing;
        listing.names.reserve(names.size());
        for (std::string& name : names)
            listing.names.insert(std::move(name));
        it = tree.listings.emplace(rel, std::move(listing)).first;
    }
    return &it->second;
}

// Keeps only the listing of the last folder entered: the others are read again when needed.
void forget_listings(MirrorTree& tree) {
    for (auto it = tree.listings.begin(); it != tree.listings.end();)
        it = tree.current && it->first == tree.current_rel ? std::next(it) : tree.listings.erase(it);
}

enum class Make { no, yes };

// Enters the folder `rel` of the mirror ("" or names joined by "/") from the mirror folder, one name at
// a time; with Make::yes the missing folders are made. Answers nullopt when a folder is missing and
// Make::no. A name that is a link or not a folder, or that another name of its folder answers to
// (other_name), is an error.
Result<std::optional<Place>> enter_folder(MirrorTree& tree, const std::string& rel, Make make) {
    if (!tree.current || tree.current_rel != rel) {
        std::shared_ptr<const RealDir> dir = tree.root;
        std::size_t start = 0;
        while (start < rel.size()) {
            const std::size_t slash = std::min(rel.find('/', start), rel.size());
            const std::string above = start == 0 ? std::string() : rel.substr(0, start - 1);
            const std::string part = rel.substr(start, slash - start);
            ASSIGN_OR_RETURN(Listing * listing, listing_of(tree, above, *dir));
            if (const auto other = other_name(*dir, *listing, part, tree.lookup))
                return fail(case_clash(joined(above, *other)));
            const bool there = listing->names.contains(part);
            if (!there && make == Make::no)
                return std::optional<Place>();
            ASSIGN_OR_RETURN(RealDir next,
                             dir->enter({part}, there ? RealDir::Missing::fail : RealDir::Missing::create));
            add_name(*listing, part);
            dir = std::make_shared<const RealDir>(std::move(next));
            start = slash + 1;
        }
        tree.current = std::move(dir);
        tree.current_rel = rel;
    }
    ASSIGN_OR_RETURN(Listing * listing, listing_of(tree, rel, *tree.current));
    return Place{tree.current, listing};
}

// A copy whose data is in its part file, waiting for the flush of its batch.
struct Pending {
    std::size_t index; // in the list of backup files
    FileInfo info;     // of the backup file when it was copied
    Place place;       // the copy's folder
    std::string name;  // the copy's name in it
    std::string part;  // the part file's
    OutputFile out;
};

// A part file that will not become a copy: it would stay hidden from every listing.
void remove_part(const Place& place, const std::string& part) {
    (void)place.dir->remove(part);
    drop_name(*place.listing, part);
}

// Writes one file's data to its part file in the copy's folder and starts its way to the disk; the
// batch puts it there. The stop is looked at between the pieces of the copy: a stop during a large
// file removes its part file and answers the copy's stopped error.
Result<Pending> start_copy(std::size_t index, const fs::path& source, const FileInfo& info,
                           const Place& place, const std::string& name, const std::atomic<bool>& stop) {
    std::string part = name + ".part";
    ASSIGN_OR_RETURN(OutputFile out, place.dir->create_file(part));
    add_name(*place.listing, part);
    Result<std::uint64_t> copied = out.copy_from(source, [&stop] { return !stop.load(); });
    if (copied && *copied != info.size)
        copied = fail(
            msg("la taille du fichier a changé pendant la copie", "the file's size changed during the copy"));
    if (!copied) {
        (void)out.close();
        remove_part(place, part);
        return tl::unexpected(copied.error());
    }
    out.start_writeback();
    return Pending{index, info, place, name, std::move(part), std::move(out)};
}

// Renames a finished part file to its copy's name, never in the place of another name's file: just
// before the rename no other entry of the folder may answer to the name (other_name), and unless the
// folder holds the name itself, as an older copy of this very file that the new one replaces, the
// rename refuses to replace anything (which also stops a name that a drive ignoring case finds).
Result<void> put_in_place(const Pending& item, const std::string& folder_rel, const Lookup& lookup) {
    const RealDir& dir = *item.place.dir;
    Listing& listing = *item.place.listing;
    if (const auto other = other_name(dir, listing, item.name, lookup))
        return fail(case_clash(joined(folder_rel, *other)));
    if (listing.names.contains(item.name)) {
        ASSIGN_OR_RETURN(const FileInfo old, dir.info(item.name));
        if (old.link)
            return fail(link_refusal(dir.path() / item.name));
        if (!old.regular)
            return fail(not_a_file(dir.path() / item.name));
        RETURN_IF_ERROR(dir.rename_replacing(item.part, item.name));
    } else {
        RETURN_IF_ERROR(dir.rename_no_replace(item.part, item.name));
    }
    drop_name(listing, item.part);
    add_name(listing, item.name);
    return {};
}

// The folder of a relative path ("" for none) and its last name.
std::pair<std::string, std::string> split_rel(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::uint64_t count_of(const json& result, const char* key) {
    if (!result.is_object())
        return 0;
    const auto it = result.find(key);
    if (it == result.end())
        return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

constexpr const char* kDriveRecordName = "mirror-drive.json";
constexpr std::uint64_t kDriveRecordLimit = 64 * 1024;

// True when the folder holds no entry at all; false when it holds one or cannot be read.
bool holds_nothing(const fs::path& folder) {
    auto dir = RealDir::open(folder, {}, RealDir::Missing::fail);
    if (!dir)
        return false;
    const auto names = dir->names();
    return names && names->empty();
}

// What the configuration folder tells of the mirror's drive: nothing (no record: none written yet,
// or the folder was chosen again), the file system recorded for this mirror folder, or a record that
// is there but says nothing usable of this folder (damaged, empty, too large, not a regular file,
// unreadable, or taken for another mirror folder: settings changed behind the second-drive view).
struct DriveRecord {
    enum class Kind { none, recorded, unknown };
    Kind kind = Kind::none;
    VolumeIdentity identity;
};

DriveRecord read_drive_record(const std::string& mirror_dir) {
    const DriveRecord unknown{DriveRecord::Kind::unknown, {}};
    const fs::path dir = config_dir();
    auto folder = RealDir::open(dir, {}, RealDir::Missing::fail);
    if (!folder) {
        std::error_code ec;
        const bool absent = !fs::exists(fs::symlink_status(dir, ec)) && !ec;
        return absent ? DriveRecord{} : unknown;
    }
    if (!folder->has(kDriveRecordName))
        return {};
    // Read by its name in the folder held open, a link not followed, never waiting on a FIFO.
    const auto text = folder->read_small(kDriveRecordName, kDriveRecordLimit);
    if (!text)
        return unknown;
    const auto value = parse_strict(*text);
    if (!value || !value->is_object())
        return unknown;
    const auto recorded_dir = value->find("mirrorDir");
    const auto device = value->find("device");
    const auto id = value->find("id");
    if (recorded_dir == value->end() || !recorded_dir->is_string() ||
        recorded_dir->get<std::string>() != mirror_dir || device == value->end() ||
        !device->is_number_unsigned() || id == value->end() || !id->is_number_unsigned())
        return unknown;
    return {DriveRecord::Kind::recorded,
            VolumeIdentity{device->get<std::uint64_t>(), id->get<std::uint64_t>()}};
}

// Puts a folder that stands at the record's name aside (nothing in it is lost), so that a record can
// be written there again.
Result<void> move_aside_record_folder(const RealDir& folder) {
    const auto entry = folder.info(kDriveRecordName);
    if (!entry || !entry->directory)
        return {};
    auto moved = move_to_free_name(folder, kDriveRecordName, folder, std::string(kDriveRecordName) + ".bad");
    if (!moved)
        return tl::unexpected(moved.error());
    return {};
}

// The file system of the mirror folder `m` (the mirrorDir text `mirror_dir`), nullopt when it cannot
// be queried; the not-found refusal when the folder is missing, or when it is empty and either sits
// on another file system than the one recorded for it or has a drive record that says nothing
// usable of it.
Result<std::optional<VolumeIdentity>> drive_of(const fs::path& m, const std::string& mirror_dir) {
    if (!is_folder(m))
        return fail(mirror_not_found(m));
    // A folder that holds something is the drive whatever the record says: the record is read only
    // for an empty one.
    const bool empty = holds_nothing(m);
    const DriveRecord record = empty ? read_drive_record(mirror_dir) : DriveRecord{};
    if (record.kind == DriveRecord::Kind::unknown)
        return fail(mirror_not_found(m));
    const auto now = volume_identity(m);
    if (!now)
        return std::optional<VolumeIdentity>();
    if (record.kind == DriveRecord::Kind::recorded && record.identity != *now)
        return fail(mirror_not_found(m));
    return std::optional<VolumeIdentity>(*now);
}

} // namespace

bool mirror_copy_up_to_date(const FileInfo& source, const FileInfo& copy) {
    if (source.size != copy.size)
        return false;
    std::int64_t seconds = 0;
    if (__builtin_sub_overflow(source.modified_seconds, copy.modified_seconds, &seconds) || seconds > 3 ||
        seconds < -3)
        return false;
    const std::int64_t nanos = seconds * 1'000'000'000 + static_cast<std::int64_t>(source.modified_nanos) -
                               static_cast<std::int64_t>(copy.modified_nanos);
    return nanos < 2'000'000'000 && nanos > -2'000'000'000;
}

Result<void> check_mirror_folders(const fs::path& backup, const fs::path& mirror) {
    std::error_code ec;
    const fs::path b = fs::absolute(backup, ec);
    if (ec)
        return fail(os_error_text(ec));
    const fs::path m = fs::absolute(mirror, ec);
    if (ec)
        return fail(os_error_text(ec));
    if (nested(b, m))
        return fail(nested_refusal());
    if (!is_folder(m))
        return fail(mirror_not_found(m));
    // A link on either side could still put one inside the other: every run would then copy the
    // mirror into itself.
    const fs::path real_b = fs::canonical(b, ec);
    if (ec)
        return fail(os_error_text(ec));
    const fs::path real_m = fs::canonical(m, ec);
    if (ec)
        return fail(os_error_text(ec));
    if (nested(real_b, real_m))
        return fail(nested_refusal());
    return {};
}

Result<json> run_mirror(JobState& job, const fs::path& backup, Store& store,
                        const MirrorStandIns& stand_ins) {
    const Settings settings = store.get();
    if (settings.mirrorDir.empty())
        return fail(mirror_not_set());
    std::error_code ec;
    const fs::path b = fs::absolute(backup, ec);
    if (ec)
        return fail(os_error_text(ec));
    const fs::path m = fs::absolute(fs::path(settings.mirrorDir), ec);
    if (ec)
        return fail(os_error_text(ec));
    RETURN_IF_ERROR(check_mirror_folders(b, m));
    ASSIGN_OR_RETURN(const std::optional<VolumeIdentity> volume, drive_of(m, settings.mirrorDir));

    job.set_status(msg("Liste des fichiers…", "Listing files…"));
    const std::vector<std::string> files = list_mirror_texts_gated(b, walk_gate(job));
    job.total.store(files.size());
    job.set_status(msgf("Copie vers {}", "Copying to {}", lossy_utf8(m.native())));
    const bool fat = stand_ins.fat_volume ? *stand_ins.fat_volume : volume_is_fat(m);

    std::uint64_t copied = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes = 0;

    const auto failure = [&](const std::string& rel, const std::string& why) {
        job.log(msgf("Miroir : échec {} ({})", "Mirror: failed {} ({})", lossy_utf8(rel), why));
        ++failed;
    };
    // The drive's folder as the run found it. Unplugged, it is gone, or its mount point (an empty
    // folder of the system disk, or one made anew) stands in its place: nothing may be created there.
    const auto root = file_info(m);
    const auto drive_there = [&] {
        const auto now = file_info(m);
        return root && now && now->directory && now->device == root->device && now->inode == root->inode;
    };
    ASSIGN_OR_RETURN(RealDir opened, RealDir::open(m, {}, RealDir::Missing::fail));
    MirrorTree tree;
    tree.lookup = stand_ins.lookup
                      ? stand_ins.lookup
                      : Lookup([](const RealDir& dir, const std::string& name) { return dir.info(name); });
    tree.root = std::make_shared<const RealDir>(std::move(opened));

    // Copies are made in batches: their data written to part files one after the other, then put on
    // the disk together (one wait for the whole batch rather than one per file), then each part file
    // renamed to its name, the folders put on the disk, and only then each copy given its backup
    // file's time, so that a copy counts as up to date only once its data and name are on the disk. A
    // power cut before that leaves part files, or copies whose time is not the backup's, which the
    // next run copies again.
    std::vector<Pending> batch;
    std::uint64_t batch_bytes = 0;
    const auto flush = [&]() -> Result<void> {
        std::vector<Pending> items = std::exchange(batch, {});
        batch_bytes = 0;
        std::vector<bool> ok(items.size(), false);
        for (std::size_t k = 0; k < items.size(); ++k) {
            auto synced = items[k].out.sync();
            auto closed = items[k].out.close();
            if (!synced || !closed) {
                remove_part(items[k].place, items[k].part);
                failure(files[items[k].index], (!synced ? synced : closed).error().message);
                continue;
            }
            ok[k] = true;
        }
        if (!drive_there())
            return fail(mirror_not_found(m));
        std::vector<const RealDir*> folders;
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (!ok[k])
                continue;
            const std::string& rel = files[items[k].index];
            if (auto placed = put_in_place(items[k], split_rel(rel).first, tree.lookup); !placed) {
                ok[k] = false;
                remove_part(items[k].place, items[k].part);
                failure(rel, placed.error().message);
                continue;
            }
            if (std::find(folders.begin(), folders.end(), items[k].place.dir.get()) == folders.end())
                folders.push_back(items[k].place.dir.get());
        }
        std::unordered_map<const RealDir*, std::string> unsynced; // folder -> why
        for (const RealDir* folder : folders)
            if (auto synced = folder->sync(); !synced)
                unsynced.emplace(folder, synced.error().message);
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (!ok[k])
                continue;
            const std::string& rel = files[items[k].index];
            const auto why = unsynced.find(items[k].place.dir.get());
            if (why != unsynced.end()) {
                failure(rel, why->second);
                continue;
            }
            const FileInfo& info = items[k].info;
            if (auto dated = items[k].place.dir->set_modified(items[k].name, info.modified_seconds,
                                                              info.modified_nanos);
                !dated) {
                failure(rel, dated.error().message);
                continue;
            }
            ++copied;
            bytes += info.size;
        }
        items.clear();
        forget_listings(tree);
        return {};
    };

    for (std::size_t i = 0; i < files.size(); ++i) {
        // A pause or a stop finds every copy so far complete.
        if (!batch.empty() && (job.paused.load() || job.stop.load()))
            RETURN_IF_ERROR(flush());
        if (!pause_gate(job.paused, job.stop, kPausePoll))
            break;
        job.done.fetch_add(1);
        const std::string& rel = files[i];
        const fs::path source = b / rel;
        const auto [folder_rel, name] = split_rel(rel);

        const auto info = file_info(source);
        if (!info) {
            failure(rel, info.error().message);
            continue;
        }
        // The copy's place is looked at without making anything: a missing folder is a missing copy.
        const auto seen = enter_folder(tree, folder_rel, Make::no);
        if (!seen) {
            failure(rel, seen.error().message);
            continue;
        }
        if (*seen) {
            const Place& place = **seen;
            if (const auto other = other_name(*place.dir, *place.listing, name, tree.lookup)) {
                failure(rel, case_clash(joined(folder_rel, *other)));
                continue;
            }
            if (place.listing->names.contains(name)) {
                if (const auto copy = place.dir->info(name)) {
                    if (copy->link || !copy->regular) {
                        failure(rel, copy->link ? link_refusal(place.dir->path() / name)
                                                : not_a_file(place.dir->path() / name));
                        continue;
                    }
                    if (mirror_copy_up_to_date(*info, *copy)) {
                        ++skipped;
                        continue;
                    }
                }
            }
        }
        if (fat && info->size >= kFatFileLimit) {
            failure(rel, msg("trop gros pour un disque FAT32, qui n'accepte pas les fichiers de 4 Go ou plus",
                             "too large for a FAT32 drive, which takes no file of 4 GB or more"));
            continue;
        }
        if (stand_ins.before_copy)
            stand_ins.before_copy(rel);
        // The folders below the mirror folder are made only while the drive is there: a drive
        // unplugged during the run ends it rather than filling its mount point on the system disk.
        if (!drive_there())
            return fail(mirror_not_found(m));
        const auto made = enter_folder(tree, folder_rel, Make::yes);
        if (!made || !*made) {
            failure(rel, made ? os_error_text(ENOENT) : made.error().message);
            continue;
        }
        const Place place = **made;
        if (const auto other = other_name(*place.dir, *place.listing, name + ".part", tree.lookup)) {
            failure(rel, case_clash(joined(folder_rel, *other)));
            continue;
        }
        auto pending = start_copy(i, source, *info, place, name, job.stop);
        if (!pending) {
            if (!drive_there())
                return fail(mirror_not_found(m));
            // The stop cut this file's copy: not a failure, and nothing of it stays.
            if (job.stop.load())
                break;
            failure(rel, pending.error().message);
            continue;
        }
        batch_bytes += info->size;
        batch.push_back(std::move(*pending));
        if (batch.size() >= kBatchFiles || batch_bytes >= kBatchBytes)
            RETURN_IF_ERROR(flush());
    }
    RETURN_IF_ERROR(flush());

    json result = json::object();
    result["bytes"] = bytes;
    result["copied"] = copied;
    result["failed"] = failed;
    result["skipped"] = skipped;
    // A pause after the last file holds the record back until it ends; a stop drops it.
    const bool stopped = !pause_gate(job.paused, job.stop, kPausePoll);
    if (stopped)
        result["stopped"] = true;
    else {
        if (auto recorded = record_mirror_result(store, result); !recorded)
            job.log(msgf("Date de la copie non enregistrée : {}", "Copy date not saved: {}",
                         recorded.error().message));
        if (volume)
            if (auto recorded = record_mirror_drive(settings.mirrorDir, *volume); !recorded)
                job.log(msgf("Disque du miroir non enregistré : {}", "Mirror drive not saved: {}",
                             recorded.error().message));
    }
    return result;
}

std::optional<VolumeIdentity> recorded_mirror_drive(const std::string& mirror_dir) {
    const DriveRecord record = read_drive_record(mirror_dir);
    if (record.kind != DriveRecord::Kind::recorded)
        return std::nullopt;
    return record.identity;
}

Result<void> record_mirror_drive(const std::string& mirror_dir, const VolumeIdentity& identity) {
    RETURN_IF_ERROR(ensure_config_dir());
    {
        ASSIGN_OR_RETURN(const RealDir folder, RealDir::open(config_dir(), {}, RealDir::Missing::fail));
        RETURN_IF_ERROR(move_aside_record_folder(folder));
    }
    ordered_json record = ordered_json::object();
    record["device"] = identity.device;
    record["id"] = identity.id;
    record["mirrorDir"] = mirror_dir;
    return write_file_atomic(config_dir() / kDriveRecordName, dump_compact(record) + "\n");
}

Result<void> forget_mirror_drive() {
    // Removed by its name inside the configuration folder held open; a folder there is put aside.
    RETURN_IF_ERROR(ensure_config_dir());
    ASSIGN_OR_RETURN(RealDir folder, RealDir::open(config_dir(), {}, RealDir::Missing::fail));
    if (!folder.has(kDriveRecordName))
        return {};
    RETURN_IF_ERROR(move_aside_record_folder(folder));
    if (!folder.has(kDriveRecordName))
        return {};
    return folder.remove(kDriveRecordName);
}

Result<void> check_mirror_drive(const std::string& mirror_dir) {
    std::error_code ec;
    const fs::path m = fs::absolute(fs::path(mirror_dir), ec);
    if (ec)
        return fail(os_error_text(ec));
    RETURN_IF_ERROR(drive_of(m, mirror_dir));
    return {};
}

Result<void> record_mirror_result(Store& store, const json& result) {
    const std::uint64_t copied = count_of(result, "copied");
    const std::uint64_t failed = count_of(result, "failed");
    return store.save([&](Settings& s) {
        s.lastMirrorAt = now_utc_z();
        s.lastMirrorCopied = copied;
        s.lastMirrorFailed = failed;
    });
}

MirrorStatus mirror_status_scan(const fs::path& backup, const std::string& mirror_dir) {
    MirrorStatus status;
    const fs::path mirror(mirror_dir);
    status.connected = drive_of(mirror, mirror_dir).has_value();
    std::error_code ec;
    fs::path b = fs::absolute(backup, ec);
    if (ec)
        b = backup;
    const std::vector<std::string> files = list_mirror_texts(b);

    enum class State : unsigned char { missing, changed, up_to_date };
    struct Slot {
        std::uint64_t size = 0;
        State state = State::missing;
    };
    std::vector<Slot> slots(files.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const auto info = file_info(b / files[i]);
            if (!info)
                continue;
            slots[i].size = info->size;
            if (!status.connected)
                continue;
            const auto copy = file_info(mirror / files[i]);
            if (!copy)
                continue;
            slots[i].state = mirror_copy_up_to_date(*info, *copy) ? State::up_to_date : State::changed;
        }
    });
    status.files = files.size();
    for (const Slot& slot : slots) {
        status.bytes += slot.size;
        switch (slot.state) {
        case State::up_to_date:
            ++status.up_to_date;
            status.up_to_date_bytes += slot.size;
            break;
        case State::changed:
            ++status.changed;
            status.todo_bytes += slot.size;
            break;
        case State::missing:
            ++status.missing;
            status.todo_bytes += slot.size;
            break;
        }
    }
    if (!status.connected)
        return status;

    const std::unordered_set<std::string_view> listed(files.begin(), files.end());
    for (const std::string& rel : list_tree_texts(mirror)) {
        if (!rel.ends_with(".part") && !listed.contains(rel))
            ++status.only_on_mirror;
    }
    if (const auto space = volume_space(mirror)) {
        status.free = space->free;
        status.capacity = space->capacity;
    }
    return status;
}

ordered_json mirror_status_json(const MirrorStatus& s) {
    const auto maybe = [](const std::optional<std::uint64_t>& v) {
        return v ? ordered_json(*v) : ordered_json(nullptr);
    };
    ordered_json out = ordered_json::object();
    out["bytes"] = s.bytes;
    out["capacity"] = maybe(s.capacity);
    out["changed"] = s.changed;
    out["connected"] = s.connected;
    out["files"] = s.files;
    out["free"] = maybe(s.free);
    out["missing"] = s.missing;
    out["onlyOnMirror"] = s.only_on_mirror;
    out["todoBytes"] = s.todo_bytes;
    out["upToDate"] = s.up_to_date;
    out["upToDateBytes"] = s.up_to_date_bytes;
    return out;
}

Result<ordered_json> mirror_status(const Store& store) {
    ASSIGN_OR_RETURN(const fs::path backup, require_backup_dir(store));
    const std::string mirror_dir = store.get().mirrorDir;
    if (mirror_dir.empty())
        return fail(mirror_not_set());
    return mirror_status_json(mirror_status_scan(backup, mirror_dir));
}

} // namespace velmora
