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
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <thread>
#include <unordered_map>

namespace velmora {

namespace {

constexpr std::size_t kChunk = 16;
constexpr std::uint64_t kSaveEvery = 400;
constexpr std::chrono::milliseconds kProgressInterval{500};

std::uint64_t face_count(const std::vector<PhotoFaces>& index) {
    std::uint64_t count = 0;
    for (const auto& record : index)
        count += record.faces.size();
    return count;
}

// The scan's own writer: moves a damaged index aside once, before the first save replaces it.
struct IndexWriter {
    std::filesystem::path file;
    std::uint64_t bound = kMaxFacesIndexBytes;
    bool damaged = false;

    Result<void> save(const std::vector<PhotoFaces>& index) {
        if (damaged) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) {
                auto moved = move_aside_bad(file);
                if (!moved)
                    return fail(moved.error().message);
            }
            damaged = false;
        }
        return write_faces_index(file, index, bound);
    }
};

using Outcome = Result<FaceScanTally>;

Outcome scan(const FaceScanRun& run) {
    JobState& job = *run.faces->job;
    job.set_status(msg("Liste des photos…", "Listing photos…"));

    DecodedFacesIndex loaded = read_faces_index(run.index_file, run.index_bound);
    std::vector<PhotoFaces> index = std::move(loaded.records);
    IndexWriter writer{run.index_file, run.index_bound, !loaded.clean};
    // A record without a thumbnail size was made while the thumbnail could not be read: it does not
    // count as known, so the photo is analysed again once its thumbnail exists.
    std::unordered_map<std::string, std::uint64_t> known;
    for (const auto& record : index) {
        if (record.tw == 0 && record.th == 0)
            known.erase(record.key);
        else
            known[record.key] = record.size;
    }

    bool listing_cut = false;
    std::vector<ScanEntry> todo;
    for (ScanEntry& entry : list_photos(run.root, walk_gate(job), &listing_cut)) {
        auto found = known.find(entry.key);
        if (found == known.end() || found->second != entry.size)
            todo.push_back(std::move(entry));
    }
    if (listing_cut) {
        // Stopped before the backup was read whole: nothing is analysed, dropped or written, and the
        // answer says so, whatever the part listed held.
        job.total = todo.size();
        return FaceScanTally{0, face_count(index), static_cast<std::uint64_t>(todo.size()), true};
    }
    if (!todo.empty()) {
        std::unordered_map<std::string, bool> again;
        for (const auto& entry : todo)
            again.emplace(entry.key, true);
        std::erase_if(index, [&](const PhotoFaces& record) { return again.count(record.key) > 0; });
    }
    job.total = todo.size();
    std::uint64_t index_bytes = faces_index_bytes(index);
    if (todo.empty()) {
        // A damaged index (junk after its last record, a cut record) is moved aside now, not at the
        // first save of a later scan that finds something new.
        if (writer.damaged) {
            auto saved = writer.save(index);
            drop_face_groups(*run.faces);
            if (!saved)
                return fail(msgf("Impossible d'enregistrer l'index des visages : {}",
                                 "Could not save the faces index: {}", saved.error().message));
        }
        return FaceScanTally{0, face_count(index), 0};
    }

    job.set_status(msg("Préparation de la détection…", "Preparing detection…"));
    // Each worker runs one photo at a time with one operator thread, so workers x threads stays
    // within the logical processors.
    ASSIGN_OR_RETURN(FaceModels models, run.load_models(1));
    tbb::task_arena pool(std::max(1, run.workers));
    job.set_status(msg("Recherche des visages…", "Looking for faces…"));

    std::uint64_t analysed = 0;
    std::uint64_t pending = 0;
    Result<void> last_save;
    // Set once a record would take the index past its bound: that record and the later ones are not
    // kept, the others are saved and the scan ends there.
    bool full = false;
    for (std::size_t start = 0; start < todo.size() && !full; start += kChunk) {
        if (!pause_gate(job.paused, job.stop, kPausePoll))
            break;
        const std::size_t count = std::min(kChunk, todo.size() - start);
        std::vector<std::optional<PhotoFaces>> records(count);
        pool.execute([&] {
            tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
                if (!pause_gate(job.paused, job.stop, kPausePoll))
                    return;
                try {
                    records[i] = run.analyse(models, todo[start + i]);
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
            if (index_bytes + bytes > run.index_bound || index.size() >= kMaxFacesRecords) {
                full = true;
                break;
            }
            index_bytes += bytes;
            index.push_back(std::move(*record));
            ++analysed;
            ++pending;
        }
        if (pending >= kSaveEvery) {
            last_save = writer.save(index);
            drop_face_groups(*run.faces);
            pending = 0;
        }
    }
    last_save = writer.save(index);
    drop_face_groups(*run.faces);
    if (!last_save)
        return fail(msgf("Impossible d'enregistrer l'index des visages : {}",
                         "Could not save the faces index: {}", last_save.error().message));
    if (full)
        return fail(msgf("L'index des visages est plein ({} photos) : les {} photos analysées cette fois "
                         "sont enregistrées, les suivantes ne sont pas analysées.",
                         "The faces index is full ({} photos): the {} photos analysed this time are "
                         "saved, the next ones are not analysed.",
                         format_count(index.size()), format_count(analysed)));
    return FaceScanTally{analysed, face_count(index), static_cast<std::uint64_t>(todo.size())};
}

// The scan on the shared job lifecycle: faces-progress every kProgressInterval, and at the end paused
// and running cleared, the last faces-progress and faces-done.
JobLaunch face_scan_launch(const FaceScanRun& run) {
    JobLaunch launch;
    launch.emit = run.emit;
    launch.progress_event = "faces-progress";
    launch.period = kProgressInterval;
    launch.progress = [job = run.faces->job] { return job_state_progress(*job); };
    launch.done_event = "faces-done";
    launch.report = job_state_report(run.faces->job);
    launch.error_done = [](const std::string& reason) { return faces_done_payload(fail(reason)); };
    launch.work = [run] { return faces_done_payload(scan(run)); };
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
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec)
            continue;
        return ScanEntry{path, relative_slash_path(path, listing.root), size};
    }
    return std::nullopt;
}

std::vector<ScanEntry> list_photos(const std::filesystem::path& root, const std::function<bool()>& go_on,
                                   bool* cut) {
    bool ended = false;
    const auto ask = [&] {
        if (!go_on || go_on())
            return true;
        ended = true;
        return false;
    };
    PhotoListing listing{root, list_media_tree_gated(root, ask), 0};
    std::vector<ScanEntry> photos;
    for (std::size_t sized = 1; !ended; ++sized) {
        // One size query per photo: asked between them as often as within a walk.
        if (sized % kTreeWalkGateEntries == 0 && !ask())
            break;
        auto entry = next_photo_to_scan(listing);
        if (!entry)
            break;
        photos.push_back(std::move(*entry));
    }
    if (cut != nullptr && ended)
        *cut = true;
    return photos;
}

int face_workers(bool fast, unsigned logical_processors) {
    if (!fast)
        return 1;
    const unsigned processors = logical_processors == 0 ? 2 : logical_processors;
    return std::max(1, static_cast<int>(processors / 2));
}

std::string faces_done_payload(const Outcome& outcome) {
    json payload = json::object();
    if (outcome) {
        payload["analyzed"] = outcome->analyzed;
        payload["faces"] = outcome->faces;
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
    if (SharedFaceGroups groups = peek_face_groups(faces))
        answer["analyzed"] = groups->photos.size();
    else
        answer["analyzed"] = faces.count_index();
    // The job last: a scan that ended while the index was read is seen ended, as its events told.
    const JobStatus status = faces.job->snapshot();
    json progress = json::object();
    progress["done"] = status.done;
    progress["name"] = status.name;
    progress["paused"] = status.paused;
    progress["running"] = status.running;
    progress["status"] = status.status;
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
    // Again once the files are gone: a grouping built while they were being deleted is stale too.
    drop_face_groups(faces);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(os_error_text(ec));
    return {};
}

} // namespace velmora
