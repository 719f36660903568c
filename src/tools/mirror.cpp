#include "tools/mirror.h"

#include "core/lang.h"
#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/volume.h"
#include "media/backup_dir.h"
#include "media/walk.h"

#include <algorithm>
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

struct FileIdHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& id) const {
        return std::hash<std::uint64_t>()(id.first * 0x9e3779b97f4a7c15ULL ^ id.second);
    }
};

// How many copies, and how many bytes, wait in one batch for their flush at most.
constexpr std::size_t kBatchFiles = 64;
constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;

// A copy whose data is in its part file, waiting for the flush of its batch.
struct Pending {
    std::size_t index; // in the list of backup files
    FileInfo info;     // of the backup file when it was copied
    fs::path part;
    OutputFile out;
    std::pair<std::uint64_t, std::uint64_t> id; // of the part file
};

// A part file that will not become a copy: it would stay hidden from every listing.
void remove_part(const fs::path& part) {
    std::error_code ec;
    fs::remove(part, ec);
}

// Writes one file's data to its part file and starts its way to the disk; the batch puts it there.
Result<Pending> start_copy(std::size_t index, const fs::path& source, const FileInfo& info,
                           const fs::path& target) {
    fs::path part = target;
    part += ".part";
    ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(part));
    auto id = out.identity();
    Result<std::uint64_t> copied = id ? out.copy_from(source) : tl::unexpected(id.error());
    if (copied && *copied != info.size)
        copied = fail(
            msg("la taille du fichier a changé pendant la copie", "the file's size changed during the copy"));
    if (!copied) {
        remove_part(part);
        return tl::unexpected(copied.error());
    }
    out.start_writeback();
    return Pending{index, info, std::move(part), std::move(out), *id};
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

Result<json> run_mirror(JobState& job, const fs::path& backup, Store& store, std::optional<bool> fat_volume,
                        const std::function<void(const std::string& rel)>& before_copy) {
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

    job.set_status(msg("Liste des fichiers…", "Listing files…"));
    const std::vector<std::string> files = list_mirror_texts(b);
    job.total.store(files.size());
    job.set_status(msgf("Copie vers {}", "Copying to {}", lossy_utf8(m.native())));
    const bool fat = fat_volume ? *fat_volume : volume_is_fat(m);

    std::uint64_t copied = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes = 0;
    // The mirror files this run reached, by identity, with the index of the backup file they hold: on a
    // drive that does not tell upper from lower case, a second backup name finds the first one's file.
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t, FileIdHash> reached;

    const auto failure = [&](const std::string& rel, const std::string& why) {
        job.log(msgf("Miroir : échec {} ({})", "Mirror: failed {} ({})", lossy_utf8(rel), why));
        ++failed;
    };
    const auto same_name_failure = [&](const std::string& rel, std::size_t first) {
        failure(rel, msgf("le second disque ne distingue pas les majuscules des minuscules : ce nom désigne "
                          "déjà {}",
                          "the second drive does not tell upper from lower case: this name already holds {}",
                          lossy_utf8(files[first])));
    };
    // The drive's folder as the run found it. Unplugged, it is gone, or its mount point (an empty
    // folder of the system disk, or one made anew) stands in its place: nothing may be created there.
    const auto root = file_info(m);
    const auto drive_there = [&] {
        const auto now = file_info(m);
        return root && now && now->directory && now->device == root->device && now->inode == root->inode;
    };

    // Copies are made in batches: their data written to part files one after the other, then put on
    // the disk together (one wait for the whole batch rather than one per file), then each part file
    // renamed to its name, the folders put on the disk, and only then each copy given its backup
    // file's time, so that a copy counts as up to date only once its data and name are on the disk. A
    // power cut before that leaves part files, or copies whose time is not the backup's, which the
    // next run copies again.
    std::vector<Pending> batch;
    std::uint64_t batch_bytes = 0;
    // The lower-case names of the batch: a second name of one file on a drive that does not tell upper
    // from lower case must find the first one's copy in place, so the batch is flushed before it.
    std::unordered_set<std::string> batch_names;
    const auto flush = [&]() -> Result<void> {
        std::vector<Pending> items = std::exchange(batch, {});
        batch_bytes = 0;
        batch_names.clear();
        std::vector<bool> ok(items.size(), false);
        for (std::size_t k = 0; k < items.size(); ++k) {
            auto synced = items[k].out.sync();
            auto closed = items[k].out.close();
            if (!synced || !closed) {
                remove_part(items[k].part);
                failure(files[items[k].index], (!synced ? synced : closed).error().message);
                continue;
            }
            ok[k] = true;
        }
        if (!drive_there())
            return fail(mirror_not_found(m));
        std::vector<fs::path> folders;
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (!ok[k])
                continue;
            const fs::path target = m / files[items[k].index];
            std::error_code ec;
            fs::rename(items[k].part, target, ec);
            if (ec) {
                ok[k] = false;
                remove_part(items[k].part);
                failure(files[items[k].index], os_error_text(ec));
                continue;
            }
            reached.insert_or_assign(items[k].id, items[k].index);
            folders.push_back(target.parent_path());
        }
        std::sort(folders.begin(), folders.end());
        folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
        std::unordered_map<std::string, std::string> unsynced; // folder -> why
        for (const fs::path& folder : folders)
            if (auto synced = sync_folder(folder); !synced)
                unsynced.emplace(folder.native(), synced.error().message);
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (!ok[k])
                continue;
            const std::string& rel = files[items[k].index];
            const fs::path target = m / rel;
            const auto why = unsynced.find(target.parent_path().native());
            if (why != unsynced.end()) {
                failure(rel, why->second);
                continue;
            }
            const FileInfo& info = items[k].info;
            if (auto dated = set_modified(target, info.modified_seconds, info.modified_nanos); !dated) {
                failure(rel, dated.error().message);
                continue;
            }
            ++copied;
            bytes += info.size;
        }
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
        const fs::path target = m / rel;

        const auto info = file_info(source);
        if (!info) {
            failure(rel, info.error().message);
            continue;
        }
        std::string lower;
        if (!batch.empty()) {
            lower = lower_unicode(lossy_utf8(rel));
            if (batch_names.contains(lower))
                RETURN_IF_ERROR(flush());
        }
        if (const auto copy = file_info(target)) {
            const auto seen = reached.find({copy->device, copy->inode});
            if (seen != reached.end() &&
                lower_unicode(lossy_utf8(files[seen->second])) == lower_unicode(lossy_utf8(rel))) {
                same_name_failure(rel, seen->second);
                continue;
            }
            if (mirror_copy_up_to_date(*info, *copy)) {
                ++skipped;
                reached.emplace(std::pair{copy->device, copy->inode}, i);
                continue;
            }
        }
        if (fat && info->size >= kFatFileLimit) {
            failure(rel, msg("trop gros pour un disque FAT32, qui n'accepte pas les fichiers de 4 Go ou plus",
                             "too large for a FAT32 drive, which takes no file of 4 GB or more"));
            continue;
        }
        if (before_copy)
            before_copy(rel);
        // The folders below the mirror folder are made only while the drive is there: a drive
        // unplugged during the run ends it rather than filling its mount point on the system disk.
        if (!drive_there())
            return fail(mirror_not_found(m));
        if (auto made = create_dirs(target.parent_path()); !made) {
            failure(rel, made.error().message);
            continue;
        }
        auto pending = start_copy(i, source, *info, target);
        if (!pending) {
            if (!drive_there())
                return fail(mirror_not_found(m));
            failure(rel, pending.error().message);
            continue;
        }
        // Two names of one part file: the second one's creation emptied the first one's.
        const auto twin =
            std::find_if(batch.begin(), batch.end(), [&](const Pending& p) { return p.id == pending->id; });
        if (twin != batch.end()) {
            same_name_failure(rel, twin->index);
            same_name_failure(files[twin->index], i);
            const fs::path part = twin->part;
            batch.erase(twin);
            remove_part(part);
            continue;
        }
        if (lower.empty())
            lower = lower_unicode(lossy_utf8(rel));
        batch_names.insert(std::move(lower));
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
    else if (auto recorded = record_mirror_result(store, result); !recorded)
        job.log(msgf("Date de la copie non enregistrée : {}", "Copy date not saved: {}",
                     recorded.error().message));
    return result;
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
    status.connected = is_folder(mirror);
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
