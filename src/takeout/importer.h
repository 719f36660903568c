// The importer: the run of one import from its request to its outcome, the copy workers, the
// statistics and the job's threads.
//
// Threads: run_import_job runs on the kind's job thread; copy_parallel starts 1 to 16 copy workers
// for one source at a time and waits for them. The ImportRun is shared by the job thread and the
// workers; its three sets each have their own mutex, never held together nor during file work.
#pragma once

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

#include "core/job.h"
#include "core/json.h"
#include "core/result.h"
#include "media/fingerprint.h"
#include "takeout/archive.h"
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
};

ordered_json import_done_json(const ImportDone& done);

// "1023 o", "1,5 Ko" / "1023 B", "1.5 KB" ... up to To / TB.
std::string format_bytes(std::uint64_t n);

// Where a destination name was handed out in this run, and by which content.
struct DestinationClaim {
    std::optional<std::string> fingerprint; // known in real mode, and for files found on disk
    std::optional<ItemSource> source;       // the claiming item (analysis mode computes lazily)
    std::uint64_t size = 0;
};

// What one run shares with its copy workers.
struct ImportRun {
    ImportRun(std::filesystem::path backup_root, const std::filesystem::path& index_file, bool dry_run,
              bool folder_mode)
        : root(std::move(backup_root)), index(FingerprintIndex::open(index_file)), dryRun(dry_run),
          folderMode(folder_mode) {}

    const std::filesystem::path root;
    FingerprintIndex index;

    std::mutex reportMutex;
    ImportReport report;

    // Lower-cased destination paths handed out in this run.
    std::mutex destinationsMutex;
    std::unordered_map<std::string, DestinationClaim> destinations;

    // Fingerprints of the contents taken for copying in this run (real mode). A fingerprint whose
    // copy failed leaves the set again.
    std::mutex fingerprintsMutex;
    std::unordered_set<std::string> fingerprints;

    const bool dryRun;
    const bool folderMode;
};

// A copy worker's open archives, by path; each worker opens each archive at most once.
using ArchiveCache = std::map<std::filesystem::path, ZipArchive>;

// A reader of the item's bytes (8 KiB buffered file, or the zip entry). The error is the OS's or
// the zip reader's text.
Result<ReadFn> open_item_source(ArchiveCache& cache, const ItemSource& source);

// The longest file name the importer writes, in bytes: room is left for a "_N" counter and ".part".
inline constexpr std::size_t kMaxNameBytes = 240;

// The text, or the fallback when it is blank; \ / : * ? " < > | and control characters become "_",
// a name of "." or ".." becomes "_" or "__", and a name longer than kMaxNameBytes is shortened
// (the extension kept, cut at a character boundary).
std::string sanitize_name(std::string_view text, std::string_view fallback);

// root/YYYY/MM/name for a dated item (UTC year and month), else root/unknown/album/name.
std::filesystem::path import_destination(const ImportItem& item, const std::filesystem::path& root);

// Sets only the file's last-write time to the instant. The error is the OS text.
Result<void> set_modified_time(const std::filesystem::path& file, ImportInstant instant);

// Handles one item: dates it, records it, then counts it (analysis) or copies it.
void import_item(ImportItem& item, ImportJob& job, ImportRun& run, ArchiveCache& cache);

// Runs import_item over the bucket in order; waits while paused (200 ms polls); on stop drops the rest.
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
