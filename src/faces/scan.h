// The face analysis job: the scan thread "visages" with its private worker pool and its progress
// thread, on the job state of `Faces`, and the five commands that steer it.
//
// faces_start claims the job state and starts the job on the shared lifecycle (core/job.h): the
// progress thread ("faces-progress" every 500 ms while running, then once more) and the scan thread,
// and returns at once. The scan lists the photos,
// analyses the new and changed ones in chunks of 16 on its pool, saves the index every 400 new records
// and at the end, and sends "faces-done". The commands only read and flip the state's atomics, except
// faces_clear, which deletes the faces folder while no scan runs.
#pragma once

#include "core/job.h"
#include "core/result.h"
#include "faces/index.h"
#include "faces/models.h"
#include "media/walk.h"
#include "settings/store.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct FaceGroups;

struct Faces {
    std::shared_ptr<JobState> job = std::make_shared<JobState>();
    // Moves on at every change of the index on disk (a save of the scan, faces_clear): a grouping
    // built from an older generation is stale.
    std::atomic<std::uint64_t> index_generation{0};
    // Held by faces_start around its claim and by faces_clear around its check and deletion, so a
    // scan never starts while the folder is being deleted.
    std::mutex clear_mutex;
    // The cached grouping (faces/grouping.h) and the lock held only to test, take or store it.
    std::mutex groups_mutex;
    std::shared_ptr<const FaceGroups> groups;
    // Held around a build, so one grouping is built at a time and the callers share it.
    std::mutex build_mutex;
    // Held by every people edit around its load, change and save of people.json, and by faces_clear
    // around its deletion, so no edit in flight writes the people back after they were erased.
    std::mutex people_mutex;
    // What a grouping build reads: the faces index file; tests put a stand-in here.
    std::function<DecodedFacesIndex()> load_index = [] { return read_faces_index(faces_index_path()); };
    // How faces_status counts the records of the index file when no grouping is cached; tests put a
    // stand-in here.
    std::function<FacesIndexCount()> count_index = [] { return count_faces_index(faces_index_path()); };
    // Whether the last scan of this run of the program ended with the index full (faces_status tells).
    std::atomic<bool> index_full{false};
    // Whether the stop cut the last scan of this run of the program while it listed the photos.
    std::atomic<bool> listing_stopped{false};
};

// drop_face_groups: forgets every grouping built from the index as it was (the generation moves on
// and the cache is emptied; holders keep their copy). Any thread.
void drop_face_groups(Faces& faces);

struct ScanEntry {
    std::filesystem::path path;
    std::string key;
    std::uint64_t size = 0;
};

// next_photo_to_scan over a listing: the next file that is a photo by name and whose metadata can be
// read, as a scan entry; nothing at the end of the listing.
struct PhotoListing {
    std::filesystem::path root;
    std::vector<std::filesystem::path> files;
    std::size_t next = 0;
    // Told the key of every photo by name that the listing holds, whether its metadata reads or not.
    std::function<void(const std::string& key)> on_photo;
};
std::optional<ScanEntry> next_photo_to_scan(PhotoListing& listing);

// Lists a backup folder, asking `go_on` as it walks (list_media_tree_checked; tests put a stand-in
// in FaceScanRun::list).
using PhotoLister =
    std::function<MediaListing(const std::filesystem::path& root, const std::function<bool()>& go_on)>;

// How a walk of the photos ended: whether the listing read every folder, and whether `go_on` cut it.
struct PhotoWalkEnd {
    bool whole = true;
    bool cut = false;
};

// The photos below the root as `list` lists them, each handed to `on_entry` in listing order as
// next_photo_to_scan gives it (`on_photo` is told every photo's key). `go_on` is asked as a job's walk
// asks it (before each folder and every kTreeWalkGateEntries entries within one) and again every
// kTreeWalkGateEntries size queries; once it says no, nothing more is listed or asked. Any thread.
PhotoWalkEnd walk_photos(const std::filesystem::path& root, const PhotoLister& list,
                         const std::function<bool()>& go_on,
                         const std::function<void(const std::string& key)>& on_photo,
                         const std::function<void(ScanEntry&&)>& on_entry);

// Whether a stop is under way: the job runs and was asked to stop. The end of a stopped scan (the save
// of a large index) takes a while, and the page says so until the job's end.
bool faces_stopping(const JobState& job, const JobStatus& status);

// The "faces-progress" payload: [job status, log lines], the status with "stopping":true after its
// other keys while a stop is under way (absent otherwise).
std::string faces_progress(JobState& job);

// The worker count: 1, or with `fast` half the logical processors (2 when unknown), at least 1.
int face_workers(bool fast, unsigned logical_processors);

// What one scan runs with.
struct FaceScanRun {
    std::filesystem::path root;
    std::filesystem::path index_file;
    std::shared_ptr<Faces> faces;
    int workers = 1;
    EmitFn emit;
    // Loads the models for the given number of operator threads per session (load_face_models).
    std::function<Result<FaceModels>(int intra_threads)> load_models;
    // Analyses one photo (detect_and_embed_faces); tests put a stand-in here.
    std::function<PhotoFaces(const FaceModels&, const ScanEntry&)> analyse;
    // Lists the backup folder, asking the job's gate as it walks; tests put a stand-in here.
    PhotoLister list = [](const std::filesystem::path& root, const std::function<bool()>& go_on) {
        return list_media_tree_checked(root, go_on);
    };
    // The bound of the index file for its read and its saves (kMaxFacesIndexBytes; tests lower it).
    std::uint64_t index_bound = kMaxFacesIndexBytes;
};

// What one scan did: the photos it analysed, the faces of the whole index after it, the photos it
// set out to analyse, and whether the stop cut the listing (then `total` counts the photos to analyse
// found before the stop, and nothing was analysed). A stop while the index was being read, before the
// listing, counts as one that cut the listing, with `faces` and `total` 0: neither is known.
struct FaceScanTally {
    std::uint64_t analyzed = 0;
    std::uint64_t faces = 0;
    std::uint64_t total = 0;
    // Set when the scan ended because the index is full: the text that says so (sent as the error).
    std::string full;
    bool listing_stopped = false;
    // The photos of the whole index after it that were analysed without a thumbnail to read (no face
    // looked for: faces_records_without_thumbnail).
    std::uint64_t without_thumbnail = 0;
};

// The body of the scan thread (run_job_thread; public for tests that run it inline). Ends with paused
// and running cleared, the last "faces-progress", then "faces-done": {"analyzed": A, "faces": F} or
// {"error": T}.
//
// An index that a passing failure (too many open files, an I/O error) kept from being read ends the
// scan at its start with {"error": "Impossible de lire l'index des visages : …" / "Could not read the
// faces index: …"}; the file stays as it is. An index that would pass its bound is never written. When the
// next record would not fit, the scan first makes room: it drops the records of the photos that its listing
// did not find (set aside, moved, deleted), but only after a whole listing (every folder read, no stop) that
// found at least half the photos the index holds, so a drive that is missing, not mounted or unreadable
// never loses a record, even when new photos were written where it was mounted under names it knows. When
// the record still does not fit, the scan ends full: it saves every record the index held (a photo whose size
// changed keeps its old record until a new one fits) and the records that fitted, and ends with
// {"error": "L'index des visages est plein …" / "The faces index is full …", "full": true}.
void run_face_scan(const FaceScanRun& run);

// The "faces-done" payload: {"analyzed", "faces"}, "noThumbnail" (the photos of the index analysed
// without a thumbnail to read) when there are any, and for a scan that the stop left with photos not
// analysed (fewer analysed than it set out to, or a listing the stop cut) "stopped":true and "total"
// (the photos it set out to analyse) after them, with "listingStopped":true before them when the
// listing was cut; {"error", "full": true} for a scan that ended with the index full; or {"error"}.
std::string faces_done_payload(const Result<FaceScanTally>& outcome);

// faces_start: needs the backup folder and the embedded models, claims the job state ("faces") and
// starts the two threads. Refusals: "Choose a backup folder first.", "face models not included in this
// build", "Face detection is already running", or the system's text when a thread cannot start (the
// job is then left free). Any thread.
Result<void> faces_start(const std::shared_ptr<Faces>& faces, const Store& store, const EmitFn& emit,
                         bool fast);

// faces_status: {"analyzed": records of the index (of the current grouping when one is cached, else
// of the file), "full": whether the last scan ended with the index full, "noThumbnail": how many of the
// records were made without a thumbnail to read (absent when none), "listingStopped": true when
// the stop cut its listing (absent otherwise), "progress": job status, with "stopping":true while a stop
// is under way (absent otherwise)}, keys sorted. The job status is read
// after the count, so an answer is never older than the progress and done events the scan sent while the
// index was read. Reads the whole index file (count_faces_index): never on the main thread.
std::string faces_status(Faces& faces);

// faces_stop: paused false, then stop true; no test of running.
void faces_stop(Faces& faces);

// faces_pause: stores the flag.
void faces_pause(Faces& faces, bool paused);

// faces_clear: refused with "Stop face detection first." while a scan runs; else forgets the groupings
// and deletes the faces folder (a missing one is fine). The error is the operating system's text.
Result<void> faces_clear(Faces& faces);

} // namespace velmora
