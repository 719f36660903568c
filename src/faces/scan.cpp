#include "faces/scan.h"

#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/lang.h"
#include "core/thread_name.h"
#include "core/tree_walk.h"
#include "faces/analyse.h"
#include "faces/grouping.h"
#include "media/backup_dir.h"
#include "media/kinds.h"
#include "media/walk.h"
#include "settings/folders.h"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <thread>
#include <unordered_map>

namespace velmora {

namespace {

constexpr std::size_t kChunk = 16;
constexpr std::uint64_t kSaveEvery = 400;
constexpr std::chrono::milliseconds kProgressInterval{500};

// The faces of the records that `keep` marks (every record when it is empty).
std::uint64_t face_count(const FacesIndex& index, RecordMask keep) {
    std::uint64_t count = 0;
    for (std::size_t r = 0; r < index.records.size(); ++r)
        if (keep.empty() || keep[r] != 0)
            count += index.records[r].face_count;
    return count;
}

std::uint64_t record_bytes(const IndexRecord& record) {
    return faces_index_record_bytes(record.key_length, record.face_count);
}

// The scan's own writer: moves a damaged index aside once, before the first save replaces it.
struct IndexWriter {
    std::filesystem::path file;
    std::uint64_t bound = kMaxFacesIndexBytes;
    bool damaged = false;

    Result<void> save(const FacesIndex& index, RecordMask keep) {
        if (damaged) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) {
                auto moved = move_aside_bad(file);
                if (!moved)
                    return fail(moved.error().message);
            }
            damaged = false;
        }
        return write_faces_index(file, index, bound, keep);
    }
};

// The in-memory index of one scan and what each record is to the saves. `live` marks the records a
// save writes while the scan goes on; `held` the ones an end with the index full writes: the live ones
// and the old records of the photos being analysed again, which stay until their new record fits. The
// bound is always checked against the held records, so a full end can always write them.
struct ScanIndex {
    FacesIndex index;
    std::vector<std::uint8_t> live;
    std::vector<std::uint8_t> held;
    // The records of photos that the listing did not find (room can be made by dropping them).
    std::vector<std::uint8_t> gone;
    std::uint64_t held_bytes = 0;
    std::size_t held_count = 0;
    // The old records of each photo being analysed again, by key.
    std::unordered_map<std::string, std::vector<std::uint32_t>> old_records;

    void drop(std::size_t r) {
        if (held[r] != 0) {
            held_bytes -= record_bytes(index.records[r]);
            --held_count;
        }
        live[r] = 0;
        held[r] = 0;
    }
};

// Whether a record of `bytes` for `key` fits within the bound once the old records of its photo leave.
bool fits(const ScanIndex& scan, const std::string& key, std::uint64_t bytes, std::uint64_t bound) {
    std::uint64_t freed = 0;
    std::size_t freed_count = 0;
    if (auto old = scan.old_records.find(key); old != scan.old_records.end())
        for (std::uint32_t r : old->second)
            if (scan.held[r] != 0) {
                freed += record_bytes(scan.index.records[r]);
                ++freed_count;
            }
    return scan.held_bytes - freed + bytes <= bound && scan.held_count - freed_count < kMaxFacesRecords;
}

// Room for a record that does not fit: the records of the photos the listing did not find are dropped,
// once per scan, and only when the listing can be believed (`room_allowed`). True when it dropped any.
bool make_room(ScanIndex& scan, bool& room_tried, bool room_allowed) {
    if (room_tried || !room_allowed)
        return false;
    room_tried = true;
    bool dropped = false;
    for (std::size_t r = 0; r < scan.gone.size(); ++r)
        if (scan.gone[r] != 0 && scan.held[r] != 0) {
            scan.drop(r);
            dropped = true;
        }
    return dropped;
}

std::string index_full_text(std::size_t photos, std::uint64_t analysed) {
    return msgf(
        "L'index des visages est plein ({} photos, dont {} analysées cette fois) : aucune autre photo "
        "ne sera analysée. Les visages déjà trouvés restent dans Personnes. Les photos qui ont quitté le "
        "dossier de sauvegarde (doublons mis de côté, fichiers supprimés) libèrent leur place à la "
        "prochaine détection, pourvu que le dossier se lise en entier et garde au moins la moitié des "
        "photos analysées. Sinon, effacez les données des visages (Personnes › Données des visages) puis "
        "relancez la détection : toutes les photos seront analysées de nouveau, et les noms donnés seront "
        "perdus.",
        "The faces index is full ({} photos, {} of them analysed this time): no more photos will be "
        "analysed. The faces already found stay in People. Photos that have left the backup folder "
        "(duplicates set aside, files deleted) free their place at the next detection, provided the "
        "folder is read whole and still holds at least half of the photos analysed. Otherwise, erase the "
        "face data (People › Face data) and run the detection again: every photo will be analysed anew, "
        "and the names given will be lost.",
        format_count(photos), format_count(analysed));
}

using Outcome = Result<FaceScanTally>;

Outcome scan(const FaceScanRun& run) {
    JobState& job = *run.faces->job;
    job.set_status(msg("Liste des photos…", "Listing photos…"));

    // The index is read between the job's gate too: a stop while a large one is read ends the scan as
    // a stop during the listing does, with nothing analysed or written. How many faces the index holds
    // and how many photos are left are not known then: both are 0.
    const std::function<bool()> go_on = walk_gate(job);
    DecodedFacesIndex loaded = read_faces_index(run.index_file, run.index_bound, go_on);
    if (loaded.cut) {
        FaceScanTally tally;
        tally.listing_stopped = true;
        return tally;
    }
    // An index that a passing failure kept from being read may hold every record: the scan ends
    // there, and the file is neither set aside nor replaced.
    if (loaded.error)
        return fail(faces_index_read_error(*loaded.error));
    ScanIndex si;
    si.index = std::move(loaded.records);
    FacesIndex& index = si.index;
    const std::size_t old_count = index.size();
    IndexWriter writer{run.index_file, run.index_bound, !loaded.clean};
    // The last record of each key. A record without a thumbnail size was made while the thumbnail
    // could not be read: it does not count as known, so the photo is analysed again once its
    // thumbnail exists. The views point into the index's keys, which do not change until the
    // to-do list is made.
    std::unordered_map<std::string_view, std::uint32_t> last_of_key;
    last_of_key.reserve(old_count);
    for (std::uint32_t r = 0; r < old_count; ++r) {
        // A large index takes a while to look through: the gate is asked as often as within a walk,
        // and its no ends the scan as a stop during the listing does.
        if (r % kTreeWalkGateEntries == kTreeWalkGateEntries - 1 && !go_on()) {
            FaceScanTally tally{0, face_count(index, {}), 0, {}, {}};
            tally.listing_stopped = true;
            return tally;
        }
        last_of_key[index[r].key] = r;
    }
    const auto known_size = [&](const std::string& key) -> std::optional<std::uint64_t> {
        auto found = last_of_key.find(key);
        if (found == last_of_key.end())
            return std::nullopt;
        const IndexRecord& record = index.records[found->second];
        if (record.tw == 0 && record.th == 0)
            return std::nullopt;
        return record.size;
    };

    // The keys the listing holds, marked on the last record of each.
    std::vector<std::uint8_t> listed(old_count, 0);
    // The photos listed that the index already holds.
    std::size_t held_listed = 0;
    std::vector<ScanEntry> todo;
    const PhotoWalkEnd walked = walk_photos(
        run.root, run.list, go_on,
        [&](const std::string& key) {
            if (auto found = last_of_key.find(key); found != last_of_key.end()) {
                held_listed += listed[found->second] == 0 ? 1 : 0;
                listed[found->second] = 1;
            }
        },
        [&](ScanEntry&& entry) {
            const auto known = known_size(entry.key);
            if (!known || *known != entry.size)
                todo.push_back(std::move(entry));
        });
    if (walked.cut) {
        // Stopped before the backup was read whole: nothing is analysed, dropped or written, and the
        // answer says so, whatever the part listed held.
        job.total = todo.size();
        FaceScanTally tally{0, face_count(index, {}), static_cast<std::uint64_t>(todo.size()), {}, {}};
        tally.listing_stopped = true;
        return tally;
    }

    si.live.assign(old_count, 1);
    si.held.assign(old_count, 1);
    si.gone.assign(old_count, 0);
    si.held_bytes = faces_index_bytes(index) - kFacesIndexHeaderBytes;
    si.held_count = old_count;
    if (!todo.empty()) {
        std::unordered_map<std::string_view, bool> again;
        again.reserve(todo.size());
        for (const auto& entry : todo)
            again.emplace(entry.key, true);
        for (std::uint32_t r = 0; r < old_count; ++r) {
            const std::string_view key = index[r].key;
            if (again.count(key) > 0) {
                // Left out of the saves until its photo has been analysed again; kept for a full end.
                si.live[r] = 0;
                si.old_records[std::string(key)].push_back(r);
            }
        }
    }
    for (std::uint32_t r = 0; r < old_count; ++r)
        si.gone[r] = listed[last_of_key.at(index[r].key)] == 0 ? 1 : 0;
    const std::size_t held_photos = last_of_key.size();
    std::unordered_map<std::string_view, std::uint32_t>().swap(last_of_key);
    std::vector<std::uint8_t>().swap(listed);
    // Only a whole listing that found most of the photos the index holds (half of them at least) tells
    // which photos left: a missing, unplugged or unreadable drive lists nothing, part of the tree, or
    // only the new photos that an import wrote into the empty folder where it was mounted, some of them
    // under names the index knows (another camera's counter).
    const bool room_allowed = walked.whole && held_listed > 0 && held_listed >= held_photos - held_listed;

    job.total = todo.size();
    if (todo.empty()) {
        // A damaged index (junk after its last record, a cut record) is moved aside now, not at the
        // first save of a later scan that finds something new.
        if (writer.damaged) {
            auto saved = writer.save(index, si.live);
            drop_face_groups(*run.faces);
            if (!saved)
                return fail(msgf("Impossible d'enregistrer l'index des visages : {}",
                                 "Could not save the faces index: {}", saved.error().message));
        }
        FaceScanTally tally{0, face_count(index, si.live), 0, {}, {}};
        tally.without_thumbnail = faces_records_without_thumbnail(index, si.live);
        return tally;
    }

    std::uint64_t analysed = 0;
    // Set once a record does not fit even after room was made: that record and the later ones are not
    // kept, every record held is saved and the scan ends there.
    bool full = false;
    bool room_tried = false;
    // The records' bytes within the bound, the header aside.
    const std::uint64_t room =
        run.index_bound > kFacesIndexHeaderBytes ? run.index_bound - kFacesIndexHeaderBytes : 0;
    const auto room_for = [&](const std::string& key, std::uint64_t bytes) {
        if (fits(si, key, bytes, room))
            return true;
        if (make_room(si, room_tried, room_allowed && !job.stop.load()))
            return fits(si, key, bytes, room);
        return false;
    };
    // Not even the smallest record of the first photo fits: the scan ends full before any analysis.
    if (!room_for(todo.front().key, faces_index_record_bytes(todo.front().key.size(), 0)))
        full = true;

    std::optional<FaceModels> models;
    std::optional<tbb::task_arena> pool;
    if (!full) {
        job.set_status(msg("Préparation de la détection…", "Preparing detection…"));
        // Each worker runs one photo at a time with one operator thread, so workers x threads stays
        // within the logical processors.
        ASSIGN_OR_RETURN(FaceModels loaded_models, run.load_models(1));
        models = std::move(loaded_models);
        pool.emplace(std::max(1, run.workers));
        job.set_status(msg("Recherche des visages…", "Looking for faces…"));
    }

    std::uint64_t pending = 0;
    Result<void> last_save;
    for (std::size_t start = 0; start < todo.size() && !full; start += kChunk) {
        if (!pause_gate(job.paused, job.stop, kPausePoll))
            break;
        const std::size_t count = std::min(kChunk, todo.size() - start);
        std::vector<std::optional<PhotoFaces>> records(count);
        pool->execute([&] {
            tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
                if (!pause_gate(job.paused, job.stop, kPausePoll))
                    return;
                try {
                    records[i] = run.analyse(*models, todo[start + i]);
                } catch (...) {
                    // A photo that throws gets the record of an unreadable thumbnail: analysed again later.
                    PhotoFaces record;
                    record.key = todo[start + i].key;
                    record.size = todo[start + i].size;
                    records[i] = std::move(record);
                }
                job.done.fetch_add(1);
            });
        });
        for (auto& record : records) {
            if (!record)
                continue;
            const std::uint64_t bytes = faces_index_bytes(*record);
            if (!room_for(record->key, bytes)) {
                full = true;
                break;
            }
            // The new record takes the place of the old ones of its photo.
            if (auto old = si.old_records.find(record->key); old != si.old_records.end()) {
                for (std::uint32_t r : old->second)
                    si.drop(r);
                si.old_records.erase(old);
            }
            index.append(*record);
            si.live.push_back(1);
            si.held.push_back(1);
            si.gone.push_back(0);
            si.held_bytes += bytes;
            ++si.held_count;
            ++analysed;
            ++pending;
        }
        if (pending >= kSaveEvery) {
            last_save = writer.save(index, si.live);
            drop_face_groups(*run.faces);
            pending = 0;
        }
    }
    // A full end keeps what the index held: the old records of the photos not analysed again stay.
    const RecordMask kept = full ? RecordMask(si.held) : RecordMask(si.live);
    // Full before anything was analysed or dropped: the file already holds exactly these records, and
    // the grouping built from it stays current.
    const bool unchanged = full && analysed == 0 && si.held_count == old_count && !writer.damaged;
    if (!unchanged) {
        last_save = writer.save(index, kept);
        drop_face_groups(*run.faces);
    }
    if (!last_save)
        return fail(msgf("Impossible d'enregistrer l'index des visages : {}",
                         "Could not save the faces index: {}", last_save.error().message));
    FaceScanTally tally{analysed, face_count(index, kept), static_cast<std::uint64_t>(todo.size()), {}, {}};
    tally.without_thumbnail = faces_records_without_thumbnail(index, kept);
    if (full)
        tally.full = index_full_text(si.held_count, analysed);
    return tally;
}

// The scan on the shared job lifecycle: faces-progress every kProgressInterval, and at the end paused
// and running cleared, the last faces-progress and faces-done.
JobLaunch face_scan_launch(const FaceScanRun& run) {
    JobLaunch launch;
    launch.emit = run.emit;
    launch.progress_event = "faces-progress";
    launch.period = kProgressInterval;
    launch.progress = [job = run.faces->job] { return faces_progress(*job); };
    launch.done_event = "faces-done";
    launch.report = job_state_report(run.faces->job);
    launch.error_done = [](const std::string& reason) { return faces_done_payload(fail(reason)); };
    launch.work = [run] {
        Outcome outcome = scan(run);
        run.faces->index_full = outcome && !outcome->full.empty();
        run.faces->listing_stopped = outcome && outcome->listing_stopped;
        return faces_done_payload(outcome);
    };
    return launch;
}

} // namespace

void drop_face_groups(Faces& faces) {
    faces.index_generation.fetch_add(1);
    std::shared_ptr<const FaceGroups> released;
    std::lock_guard lock(faces.groups_mutex);
    // Released after the lock, by `released` going out of scope last.
    released = std::move(faces.groups);
}

std::optional<ScanEntry> next_photo_to_scan(PhotoListing& listing) {
    while (listing.next < listing.files.size()) {
        const std::filesystem::path& path = listing.files[listing.next++];
        if (!is_photo(path_text(path)))
            continue;
        std::string key = relative_slash_path(path, listing.root);
        if (listing.on_photo)
            listing.on_photo(key);
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec)
            continue;
        return ScanEntry{path, std::move(key), size};
    }
    return std::nullopt;
}

PhotoWalkEnd walk_photos(const std::filesystem::path& root, const PhotoLister& list,
                         const std::function<bool()>& go_on,
                         const std::function<void(const std::string& key)>& on_photo,
                         const std::function<void(ScanEntry&&)>& on_entry) {
    PhotoWalkEnd end;
    const auto ask = [&] {
        if (!go_on || go_on())
            return true;
        end.cut = true;
        return false;
    };
    MediaListing media = list(root, ask);
    end.whole = media.whole && !end.cut;
    PhotoListing listing{root, std::move(media.files), 0, on_photo};
    for (std::size_t sized = 1; !end.cut; ++sized) {
        // One size query per photo: asked between them as often as within a walk.
        if (sized % kTreeWalkGateEntries == 0 && !ask())
            break;
        auto entry = next_photo_to_scan(listing);
        if (!entry)
            break;
        on_entry(std::move(*entry));
    }
    if (end.cut)
        end.whole = false;
    return end;
}

bool faces_stopping(const JobState& job, const JobStatus& status) {
    return status.running && job.stop.load();
}

std::string faces_progress(JobState& job) {
    const JobStatus status = job.snapshot();
    ordered_json record = job_status_json(status);
    if (faces_stopping(job, status))
        record["stopping"] = true;
    return job_progress_payload(record, job.take_log());
}

int face_workers(bool fast, unsigned logical_processors) {
    if (!fast)
        return 1;
    const unsigned processors = logical_processors == 0 ? 2 : logical_processors;
    return std::max(1, static_cast<int>(processors / 2));
}

std::string faces_done_payload(const Outcome& outcome) {
    json payload = json::object();
    if (outcome && !outcome->full.empty()) {
        payload["error"] = outcome->full;
        payload["full"] = true;
    } else if (outcome) {
        payload["analyzed"] = outcome->analyzed;
        payload["faces"] = outcome->faces;
        if (outcome->without_thumbnail > 0)
            payload["noThumbnail"] = outcome->without_thumbnail;
        // The photos analysed decide, not the stop flag: a stop asked after the last chunk left none out.
        // A listing that the stop cut read only part of the backup, whatever it found there.
        if (outcome->listing_stopped || outcome->analyzed < outcome->total) {
            if (outcome->listing_stopped)
                payload["listingStopped"] = true;
            payload["stopped"] = true;
            payload["total"] = outcome->total;
        }
    } else {
        payload["error"] = outcome.error().message;
    }
    return dump_compact(payload);
}

void run_face_scan(const FaceScanRun& run) {
    run_job_thread(job_flags(run.faces->job), face_scan_launch(run));
}

Result<void> faces_start(const std::shared_ptr<Faces>& faces, const Store& store, const EmitFn& emit,
                         bool fast) {
    ASSIGN_OR_RETURN(std::filesystem::path root, require_backup_dir(store));
    if (!face_models_embedded())
        return fail(face_models_missing_text());
    std::lock_guard lock(faces->clear_mutex);
    if (!faces->job->begin("faces"))
        return fail(msg("La détection des visages est déjà en cours", "Face detection is already running"));

    FaceScanRun run;
    run.root = root;
    run.index_file = faces_index_path();
    run.faces = faces;
    run.workers = face_workers(fast, std::thread::hardware_concurrency());
    run.emit = emit;
    run.load_models = [](int threads) { return load_face_models(threads); };
    run.analyse = [root](const FaceModels& models, const ScanEntry& entry) {
        return detect_and_embed_faces(models, root, entry.path, entry.key, entry.size);
    };
    JobLaunch launch = face_scan_launch(run);
    launch.work = [work = std::move(launch.work)] {
        // The scan thread's name, as system tools show it.
        set_current_thread_name("visages");
        return work();
    };
    return start_job(job_flags(faces->job), std::move(launch));
}

std::string faces_status(Faces& faces) {
    json answer = json::object();
    // The current grouping already counts the records; without one the index file is read.
    std::size_t without_thumbnail = 0;
    if (SharedFaceGroups groups = peek_face_groups(faces)) {
        answer["analyzed"] = groups->photos.size();
        without_thumbnail = faces_records_without_thumbnail(groups->photos);
    } else {
        const FacesIndexCount counted = faces.count_index();
        answer["analyzed"] = counted.records;
        without_thumbnail = counted.without_thumbnail;
    }
    if (without_thumbnail > 0)
        answer["noThumbnail"] = without_thumbnail;
    answer["full"] = faces.index_full.load();
    if (faces.listing_stopped.load())
        answer["listingStopped"] = true;
    // The job last: a scan that ended while the index was read is seen ended, as its events told.
    const JobStatus status = faces.job->snapshot();
    json progress = json::object();
    progress["done"] = status.done;
    progress["name"] = status.name;
    progress["paused"] = status.paused;
    progress["running"] = status.running;
    progress["status"] = status.status;
    if (faces_stopping(*faces.job, status))
        progress["stopping"] = true;
    progress["total"] = status.total;
    answer["progress"] = std::move(progress);
    return dump_compact(answer);
}

void faces_stop(Faces& faces) {
    faces.job->paused = false;
    faces.job->stop = true;
}

void faces_pause(Faces& faces, bool paused) {
    faces.job->paused = paused;
}

Result<void> faces_clear(Faces& faces) {
    std::lock_guard lock(faces.clear_mutex);
    if (faces.job->running.load())
        return fail(msg("Arrêtez d'abord la détection des visages.", "Stop face detection first."));
    std::lock_guard people(faces.people_mutex);
    drop_face_groups(faces);
    std::error_code ec;
    std::filesystem::remove_all(config_dir() / "faces", ec);
    // An empty index is not full.
    faces.index_full = false;
    faces.listing_stopped = false;
    // Again once the files are gone: a grouping built while they were being deleted is stale too.
    drop_face_groups(faces);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(os_error_text(ec));
    return {};
}

} // namespace velmora
