// The importer: the run of one import from its request to its outcome, the copy workers, the
// statistics and the job's threads.
//
// Threads: run_import_job runs on the kind's job thread; copy_parallel starts 1 to 16 copy workers
// for one source at a time and waits for them. The ImportRun is shared by the job thread and the
// workers; its three sets each have their own mutex, never held together nor during file work.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/thumbnail_pool.h"
#include "backup/writer.h"
#include "core/job.h"
#include "core/json.h"
#include "core/result.h"
#include "media/archive.h"
#include "media/fingerprint.h"
#include "takeout/job.h"
#include "takeout/scanner.h"

namespace velmora {

// The statistics of one run.
struct ImportReport {
    std::uint64_t total = 0;
    std::uint64_t photos = 0;
    std::uint64_t videos = 0;
    std::uint64_t bytes = 0;
    std::uint64_t edited = 0;
    std::uint64_t bySidecar = 0;
    std::uint64_t byFilename = 0;
    std::uint64_t byExif = 0;
    std::uint64_t byFileDate = 0;
    std::uint64_t noDate = 0;
    std::uint64_t alreadyPresent = 0;
    std::uint64_t duplicate = 0;
    std::map<std::int32_t, std::uint64_t> byYear; // local calendar year of the date
    std::map<std::string, std::uint64_t> undatedAlbums;
    std::optional<ImportInstant> oldest;
    std::optional<ImportInstant> newest;
    std::vector<std::string> examples; // "album / name" of the first 40 undated items

    // total - alreadyPresent - duplicate, or 0.
    std::uint64_t toCopy() const;
};

inline constexpr std::size_t kUndatedExamples = 40;

struct ImportStats {
    // Adds a handled item to the report; the caller holds the report's mutex.
    static void record(ImportReport& report, const ImportItem& item, bool is_video);
};

// The outcome of a run, payload of takeout-done / folder-done.
struct ImportDone {
    bool dryRun = false;
    bool completed = false;
    std::optional<std::string> report;
    ImportReport stats;
    // The job's counters at the end: items really copied, and failures. An analysis copies nothing
    // and counts its items to copy in `copied`.
    std::uint64_t copied = 0;
    std::uint64_t failed = 0;
    // Files of the run (written, or found in place) left without a thumbnail at its end.
    std::uint64_t thumbnailsMissing = 0;
};

ordered_json import_done_json(const ImportDone& done);

// What one run shares with its copy workers: the backup writer's run and the statistics.
struct ImportRun {
    ImportRun(std::filesystem::path backup_root, const std::filesystem::path& index_file, bool dry_run,
              bool folder_mode)
        : backup(std::move(backup_root), index_file), dryRun(dry_run), folderMode(folder_mode) {}

    BackupRun backup;

    // Where the copy workers hand the thumbnails of the files they wrote (a pool of the run's own);
    // null: each worker makes them itself, before its next item.
    ThumbnailPool* thumbnails = nullptr;

    std::mutex reportMutex;
    ImportReport report;

    // The first failure of the run ("name: reason"), for the status and the report.
    std::mutex failureMutex;
    std::string firstFailure;
    // Set by the first copy that fails on a full disk (is_disk_full): the workers take no further
    // item and no further source is read.
    std::atomic<bool> diskFull{false};

    const bool dryRun;
    const bool folderMode;
};

// A copy worker's open archives, by path; each worker opens each archive at most once.
using ArchiveCache = SourceCache;

// A reader of the item's bytes (8 KiB buffered file, or the zip entry). The error is the OS's or
// the zip reader's text.
Result<ReadFn> open_item_source(ArchiveCache& cache, const ItemSource& source);

// root/YYYY/MM/name for a dated item (UTC year and month), else root/unknown/album/name (the
// writer's backup_destination with the fallbacks "takeout" and "divers").
std::filesystem::path import_destination(const ImportItem& item, const std::filesystem::path& root);

enum class ItemEnd { handled, counted };

// Handles one item: dates it, records it, then counts it (analysis) or has the backup writer
// store it. handled: the caller counts it as processed. counted: its figures and `processed` are
// counted together already or, when its thumbnail went to the run's pool, will be once that
// thumbnail is made (or has failed).
ItemEnd import_item(ImportItem& item, ImportJob& job, ImportRun& run, ArchiveCache& cache);

// Runs import_item over the bucket in order; passes the pause gate (200 ms polls) before each item;
// on stop, or once the disk is full, drops the rest. An item counts as processed once handled, its
// thumbnail included, and its outcome (copied and bytes, skipped, failed) counts at the same moment,
// so the progress figures never run ahead of the bar.
void copy_worker_main(std::vector<ImportItem> bucket, ImportJob& job, ImportRun& run);

// The number of copy workers for the request's `threads`: 0 gives 1, more than 16 gives 16.
std::size_t copy_worker_count(std::uint64_t threads);

// Deals the items round-robin to `workers` threads and waits for all of them.
void copy_parallel(std::vector<ImportItem> items, std::size_t workers, ImportJob& job, ImportRun& run);

// The whole run (see the import screen): validation, phase 1, phase 2 per source, the end.
Result<ImportDone> run_import_job(const ImportRequest& request, ImportJob& job);

// What the job thread reaches outside the imports.
struct ImportHooks {
    EmitFn emit;                       // progress and done events
    std::function<void()> afterBackup; // after a real import that copied at least one file
};

// How often the progress thread sends the kind's progress event.
inline constexpr std::chrono::milliseconds kImportProgressPeriod{300};

// Steps of the start after the caller's busy check: claims `running` (refusing with "Un import est
// déjà en cours" / "An import is already running"), resets the job and starts the progress thread
// and the job thread, both detached. Any thread.
Result<void> launch_import(const std::shared_ptr<ImportJob>& job, const std::string& kind,
                           ImportRequest request, ImportHooks hooks);

// The failure payload of the done event.
ImportDone failed_import_done(bool dry_run);

} // namespace velmora
