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

// Copies one file through its part file: the data and the part file put on the disk, then the rename
// over the copy. The copy keeps the time of the copy until its folder is put on the disk and its time
// set (Settle): until then it does not count as up to date. Answers the identity of the new copy.
Result<std::pair<std::uint64_t, std::uint64_t>> copy_one(const fs::path& source, const FileInfo& info,
                                                         const fs::path& target) {
    fs::path part = target;
    part += ".part";
    ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(part));
    ASSIGN_OR_RETURN(const std::uint64_t copied, out.copy_from(source));
    if (copied != info.size)
        return fail(
            msg("la taille du fichier a changé pendant la copie", "the file's size changed during the copy"));
    RETURN_IF_ERROR(out.sync());
    ASSIGN_OR_RETURN(auto id, out.identity());
    RETURN_IF_ERROR(out.close());
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec)
        return fail(os_error_text(ec));
    return id;
}

// The copies of one folder that wait for the folder to be put on the disk before their time is set.
// The backup is listed folder by folder, so the folder is flushed once for all its new copies: a power
// cut before that leaves copies whose time is not the backup's, which the next run copies again.
struct Settle {
    struct Copy {
        std::size_t index;
        std::uint64_t size;
        std::int64_t seconds;
        std::uint32_t nanos;
    };
    fs::path folder;
    std::vector<Copy> copies;
};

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

Result<json> run_mirror(JobState& job, const fs::path& backup, Store& store, std::optional<bool> fat_volume) {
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
    // Puts the waiting copies' folder on the disk, then gives each its backup file's time: only then
    // do they count as copied.
    Settle settle;
    const auto settle_folder = [&] {
        if (settle.copies.empty())
            return;
        const auto synced = sync_folder(settle.folder);
        for (const auto& c : settle.copies) {
            const fs::path target = m / files[c.index];
            const auto dated = synced ? set_modified(target, c.seconds, c.nanos) : synced;
            if (!dated) {
                failure(files[c.index], dated.error().message);
                continue;
            }
            ++copied;
            bytes += c.size;
        }
        settle.copies.clear();
    };

    for (std::size_t i = 0; i < files.size(); ++i) {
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
        if (const auto copy = file_info(target)) {
            const auto seen = reached.find({copy->device, copy->inode});
            if (seen != reached.end() &&
                lower_unicode(lossy_utf8(files[seen->second])) == lower_unicode(lossy_utf8(rel))) {
                failure(
                    rel,
                    msgf("le second disque ne distingue pas les majuscules des minuscules : ce nom désigne "
                         "déjà {}",
                         "the second drive does not tell upper from lower case: this name already holds {}",
                         lossy_utf8(files[seen->second])));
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
        const fs::path folder = target.parent_path();
        if (folder != settle.folder) {
            settle_folder();
            settle.folder = folder;
        }
        // The folders below the mirror folder are made only while it is there: a drive unplugged
        // during the run ends it rather than filling its mount point on the system disk.
        if (!is_folder(m))
            return fail(mirror_not_found(m));
        if (auto made = create_dirs(folder); !made) {
            failure(rel, made.error().message);
            continue;
        }
        auto id = copy_one(source, *info, target);
        if (!id) {
            if (!is_folder(m))
                return fail(mirror_not_found(m));
            failure(rel, id.error().message);
            continue;
        }
        reached.insert_or_assign(*id, i);
        settle.copies.push_back({i, info->size, info->modified_seconds, info->modified_nanos});
    }
    settle_folder();

    json result = json::object();
    result["bytes"] = bytes;
    result["copied"] = copied;
    result["failed"] = failed;
    result["skipped"] = skipped;
    // A pause after the last file holds the record back until it ends; a stop drops it.
    const bool stopped = !pause_gate(job.paused, job.stop, kPausePoll);
    if (stopped)
        result["stopped"] = true;
    else
        (void)record_mirror_result(store, result);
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
