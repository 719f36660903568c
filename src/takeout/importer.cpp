/*
 * Imports photos and videos from Takeout zips and folders into the backup, or, in a dry run, only
 * works out where each would go. run_import_job checks the paths, indexes sidecars, then plans
 * each archive's and each folder's items and hands them to copy_parallel, whose threads complete
 * each item's date, record it in the run's report and either store it through the backup writer or
 * only look for its place. Figures live in two places: ImportJob's atomic counters, read by
 * progress events, and ImportRun's report and first failure under their mutexes. Thumbnails queued
 * during copies finish before the done figures are taken. launch_import claims the job, resets its
 * counters and starts the work through start_job.
 */
#include "takeout/importer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "backup/writer.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/local_time.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/time.h"
#include "media/backup_dir.h"
#include "media/capture_date.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "media/walk.h"
#include "takeout/records.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 8192;
constexpr std::chrono::milliseconds kPausePollImport{200};
// Cap on copy threads: a request for 64 gets 16, and 0 gets 1 (copy_worker_count).
constexpr std::size_t kMaxWorkers = 16;

// Deleter of the shared FILE handle, so the file closes when the last copy of the ReadFn holding
// it goes away.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f)
            std::fclose(f);
    }
};

// The year comes from the local-zone text; when that text is empty or not a number, the UTC year
// is used instead, which near New Year can differ by one.
std::int32_t local_year(ImportInstant seconds) {
    const std::string text = format_local(seconds, "%Y");
    try {
        if (!text.empty())
            return static_cast<std::int32_t>(std::stol(text));
    } catch (const std::exception&) {
    }
    return static_cast<std::int32_t>(utc_date(seconds).year);
}

std::string item_label(const ImportItem& item) {
    // A zip entry is shown as "archive!entry".
    if (const auto* zip = std::get_if<ZipEntrySource>(&item.source))
        return path_text(*zip->archive) + "!" + zip->entry;
    return path_text(std::get<fs::path>(item.source));
}

bool is_zip_item(const ImportItem& item) {
    return std::holds_alternative<ZipEntrySource>(item.source);
}

// Counts and logs a failed item; the first failure of the run is kept for the status and the
// report, and a full disk ends the run's copies.
void log_failure(ImportJob& job, ImportRun& run, const ImportItem& item, std::string_view error) {
    job.failed.fetch_add(1);
    job.log(msgf("Échec import {} : {}", "Import failed {}: {}", item_label(item), error));
    {
        std::lock_guard lock(run.failureMutex);
        if (run.firstFailure.empty())
            run.firstFailure = msgf("{} : {}", "{}: {}", item.name, error);
    }
    // exchange(true) hands false to only the first failing worker, so the disk-full line and
    // status are written once even when several workers hit a full disk together.
    if (is_disk_full(error) && !run.diskFull.exchange(true)) {
        job.log(msg("Disque plein : l'import s'arrête, les médias restants ne sont pas essayés",
                    "Disk full: the import stops, the remaining media are not tried"));
        job.set_status(
            msgf("Disque plein : import interrompu ({})", "Disk full: import interrupted ({})", error));
    }
}

// Completes the date from the content, then (folder imports, files on disk) from the file's time.
void complete_date(ImportItem& item, const ImportRun& run, ArchiveCache& cache) {
    // A date already set on the item is kept; content comes next, read from the path for a file or
    // through the worker's cache for a zip entry, and an entry that cannot be opened gets no
    // content date.
    if (item.date)
        return;
    std::optional<UnixSeconds> found;
    if (const auto* file = std::get_if<fs::path>(&item.source)) {
        found = capture_date(*file);
    } else if (auto reader = open_item_source(cache, item.source)) {
        found = capture_date(item.name, *reader);
    }
    if (found) {
        item.date = *found;
        item.dateSource = DateSource::exif;
        return;
    }
    if (run.folderMode && !is_zip_item(item)) {
        std::error_code ec;
        const auto written = fs::last_write_time(std::get<fs::path>(item.source), ec);
        if (!ec) {
            const auto sys = std::chrono::file_clock::to_sys(written);
            // floor, not truncation, so a modification time before 1970 with a fraction of a
            // second rounds down to the earlier second.
            item.date = std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
            item.dateSource = DateSource::fileDate;
        }
    }
}

// The opener captures its own copy of the source, so it stays valid while the writer keeps the
// ByteSource; each call opens a new reader through the cache the writer passes.
ByteSource item_bytes(const ImportItem& item) {
    return ByteSource{[source = item.source](SourceCache& cache) { return open_item_source(cache, source); },
                      item.size};
}

void analyse_item(const ImportItem& item, const fs::path& destination, ImportJob& job, ImportRun& run,
                  ArchiveCache& cache) {
    // Dry-run path: place_file only decides where the item would land. Same content in this run or
    // already on disk counts as skipped and goes into the report; a free name counts as a would-be
    // copy with its size. A failure here is counted without a log line or first failure.
    std::optional<std::string> mine;
    const Destination placed = place_file(run.backup, destination, item_bytes(item), mine, cache);
    switch (placed.placement) {
    case Placement::same_in_run: {
        std::lock_guard lock(run.reportMutex);
        ++run.report.duplicate;
        job.skipped.fetch_add(1);
        break;
    }
    case Placement::same_on_disk: {
        std::lock_guard lock(run.reportMutex);
        ++run.report.alreadyPresent;
        job.skipped.fetch_add(1);
        break;
    }
    case Placement::free_name:
        job.copied.fetch_add(1);
        job.bytes.fetch_add(item.size);
        break;
    case Placement::failed:
        job.failed.fetch_add(1);
        break;
    }
}

// The pointer to member lets one locked helper raise either duplicate or alreadyPresent.
void count_in_report(ImportRun& run, std::uint64_t ImportReport::*counter) {
    std::lock_guard lock(run.reportMutex);
    ++(run.report.*counter);
}

// An item stored by the writer, counted once its store and every thumbnail it queued are over (a file
// found in place under several of its names may queue one for each).
struct ItemTally {
    // Starts at 1 for the store; each queued thumbnail adds 1, and whoever brings it to 0 counts
    // the item, so processed moves only when the store and all its thumbnails are over.
    std::atomic<int> pending{1};    // the store's, and one more for each thumbnail queued
    // The acq_rel decrement in finish_tally makes these fields, written before the store's own
    // decrement, visible to whichever thread ends last.
    Stored result = Stored::failed; // written before the store's part of `pending` is given back
    std::uint64_t size = 0;
};

// Adds a stored item to the job's figures, with `processed`.
void count_stored(ImportJob& job, Stored result, std::uint64_t size) {
    switch (result) {
    case Stored::copied:
        job.copied.fetch_add(1);
        job.bytes.fetch_add(size);
        break;
    case Stored::duplicate:
    case Stored::already_present:
        job.skipped.fetch_add(1);
        break;
    case Stored::failed:
        break; // counted by log_failure
    }
    job.processed.fetch_add(1);
}

void finish_tally(ImportJob& job, ItemTally& tally) {
    // fetch_sub returns the old value, so 1 means this was the last part: a store with two
    // thumbnails raises pending to 3, and of the three finishes seeing 3, 2 and 1 only the last
    // counts.
    if (tally.pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
        count_stored(job, tally.result, tally.size);
}

void log_thumbnail_failure(ImportJob& job, const std::string& name, const ThumbOutcome& outcome) {
    if (outcome.result == ThumbResult::failed)
        job.log(msgf("Erreur vignette : {} -> {}", "Thumbnail error: {} -> {}", name, outcome.message));
}

ItemEnd copy_item(const ImportItem& item, const fs::path& destination, bool video, ImportJob& job,
                  ImportRun& run, ArchiveCache& cache) {
    StoreHooks hooks;
    // Shared because thumbnail callbacks may run on the pool's threads after copy_item has
    // returned; each callback holds its own reference.
    auto tally = std::make_shared<ItemTally>();
    if (run.thumbnails != nullptr)
        hooks.thumbnail = [&](const fs::path& file, MediaKind kind, ExistingThumbnail existing) {
            // Raised before the job is queued, so the callback's decrement always has an increment
            // already made.
            tally->pending.fetch_add(1, std::memory_order_relaxed);
            run.thumbnails->add({file, kind,
                                 [&job, &run, tally, file, name = item.name](const ThumbOutcome& outcome) {
                                     if (outcome.result == ThumbResult::failed)
                                         note_thumbnail_failed(run.backup, file);
                                     log_thumbnail_failure(job, name, outcome);
                                     finish_tally(job, *tally);
                                 },
                                 existing});
        };
    hooks.log = [&job](std::string_view line) { job.log(line); };
    hooks.written = [&](const StoreOutcome& stored) {
        job.log(msgf("Importé : {} ({} octets){}", "Imported: {} ({} bytes){}",
                     relative_slash_path(stored.path, run.backup.root), stored.size,
                     item.date ? std::string() : msg(" [date inconnue]", " [unknown date]")));
    };
    const StoreOutcome stored = store_file(run.backup, destination, item_bytes(item), item.date,
                                           video ? MediaKind::video : MediaKind::photo, cache, hooks);
    // A failure goes through log_failure (failed count, first failure, disk full); duplicates and
    // files already present enter the report, and the copy figures wait for the tally.
    switch (stored.result) {
    case Stored::failed:
        log_failure(job, run, item, stored.error);
        break;
    case Stored::duplicate:
        count_in_report(run, &ImportReport::duplicate);
        break;
    case Stored::already_present:
        count_in_report(run, &ImportReport::alreadyPresent);
        break;
    case Stored::copied:
        break;
    }
    // The thumbnail the store handled itself is logged here; queued ones log from their callbacks.
    log_thumbnail_failure(job, item.name, stored.thumbnail);
    tally->result = stored.result;
    tally->size = stored.size;
    finish_tally(job, *tally);
    // counted: processed is added through the tally, so the worker must not add it again.
    return ItemEnd::counted;
}

std::string kind_word(bool folder_mode) {
    return folder_mode ? msg("dossier", "folder") : std::string("Takeout");
}

std::string mode_word(bool dry_run) {
    return dry_run ? msg("Analyse", "Analysis") : std::string("Import");
}

std::string finished_word(bool dry_run) {
    return dry_run ? msg("terminée", "finished") : msg("terminé", "finished");
}

std::string summary_text(const ImportReport& r) {
    return msgf("{} ({}, {}, {}), date : {} sidecar, {} nom de fichier, {} EXIF, {} date du "
                "fichier, {} sans date ; déjà présents {}, doublons {}",
                "{} ({}, {}, {}), date: {} sidecar, {} file name, {} EXIF, {} file date, {} "
                "undated; already present {}, duplicates {}",
                counted(r.total, "média", "médias", "media file", "media"),
                counted(r.photos, "photo", "photos", "photo", "photos"),
                counted(r.videos, "vidéo", "vidéos", "video", "videos"), format_bytes(r.bytes), r.bySidecar,
                r.byFilename, r.byExif, r.byFileDate, r.noDate, r.alreadyPresent, r.duplicate);
}

// The failures of a run for its status: their number and the first one's reason.
std::string failures_text(const CopyCounts& counts) {
    if (counts.failed == 0)
        return {};
    if (counts.firstFailure.empty())
        return msgf(" ; {} en échec", "; {} failed", counts.failed);
    return msgf(" ; {} en échec, le premier : {}", "; {} failed, the first: {}", counts.failed,
                counts.firstFailure);
}

} // namespace

std::uint64_t ImportReport::toCopy() const {
    const std::uint64_t skipped = alreadyPresent + duplicate;
    // Clamped: total 5 with 3 already present and 4 duplicates gives 0 instead of wrapping around.
    return total > skipped ? total - skipped : 0;
}

// Each item raises the total and exactly one date-source counter; an undated one is also counted
// under its album, and up to kUndatedExamples "album / name" examples are kept. Dated items go
// into their local year and stretch oldest and newest, compared on raw seconds.
void ImportStats::record(ImportReport& r, const ImportItem& item, bool is_video) {
    ++r.total;
    r.bytes += item.size;
    if (is_video)
        ++r.videos;
    else
        ++r.photos;
    if (item.edited)
        ++r.edited;
    switch (item.dateSource) {
    case DateSource::sidecar:
        ++r.bySidecar;
        break;
    case DateSource::filename:
        ++r.byFilename;
        break;
    case DateSource::exif:
        ++r.byExif;
        break;
    case DateSource::fileDate:
        ++r.byFileDate;
        break;
    case DateSource::none:
        ++r.noDate;
        ++r.undatedAlbums[item.album];
        if (r.examples.size() < kUndatedExamples)
            r.examples.push_back(fmt::format("{} / {}", item.album, item.name));
        break;
    }
    if (item.date) {
        ++r.byYear[local_year(*item.date)];
        if (!r.oldest || *r.oldest > *item.date)
            r.oldest = item.date;
        if (!r.newest || *r.newest < *item.date)
            r.newest = item.date;
    }
}

ordered_json import_done_json(const ImportDone& d) {
    const ImportReport& r = d.stats;
    ordered_json out = ordered_json::object();
    out["dryRun"] = d.dryRun;
    out["completed"] = d.completed;
    // The report path when one was written, else null.
    out["report"] = d.report ? ordered_json(*d.report) : ordered_json(nullptr);
    out["total"] = r.total;
    out["photos"] = r.photos;
    out["videos"] = r.videos;
    out["bytes"] = r.bytes;
    out["edited"] = r.edited;
    out["bySidecar"] = r.bySidecar;
    out["byFilename"] = r.byFilename;
    out["byExif"] = r.byExif;
    out["byFileDate"] = r.byFileDate;
    out["noDate"] = r.noDate;
    out["alreadyPresent"] = r.alreadyPresent;
    out["duplicate"] = r.duplicate;
    out["toCopy"] = r.toCopy();
    out["copied"] = d.copied;
    out["failed"] = d.failed;
    out["thumbnailsMissing"] = d.thumbnailsMissing;
    ordered_json years = ordered_json::object();
    for (const auto& [year, count] : r.byYear)
        years[std::to_string(year)] = count;
    out["byYear"] = std::move(years);
    out["oldest"] = r.oldest ? ordered_json(format_utc_z(*r.oldest)) : ordered_json(nullptr);
    out["newest"] = r.newest ? ordered_json(format_utc_z(*r.newest)) : ordered_json(nullptr);
    return out;
}

// Every figure stays zero and completed false; only the dry-run flag is kept.
ImportDone failed_import_done(bool dry_run) {
    ImportDone done;
    done.dryRun = dry_run;
    return done;
}

Result<ReadFn> open_item_source(ArchiveCache& cache, const ItemSource& source) {
    if (const auto* file = std::get_if<fs::path>(&source)) {
        // A FIFO, a folder or a device in place of the file is refused at once, never waited for.
        ASSIGN_OR_RETURN(StdioFile opened, open_regular_file(*file));
        std::shared_ptr<std::FILE> handle(opened.release(), FileCloser{});
        std::setvbuf(handle.get(), nullptr, _IOFBF, kCopyBuffer);
        return ReadFn([handle](char* buffer, std::size_t size) -> Result<std::size_t> {
            const std::size_t got = std::fread(buffer, 1, size, handle.get());
            // fread returning 0 without an error flag is end of file and returns 0; with the flag
            // set, the errno text is the error.
            if (got == 0 && std::ferror(handle.get()))
                return fail(os_error_text(errno));
            return got;
        });
    }
    const auto& zip = std::get<ZipEntrySource>(source);
    // Keyed by the archive's path, so each worker's cache opens an archive once and reuses it for
    // all its entries. operator[] inserts an empty slot on first look.
    std::shared_ptr<void>& held = cache.held[zip.archive->native()];
    if (!held) {
        auto archive = ZipArchive::open(*zip.archive);
        if (!archive) {
            // The empty slot is removed so a later item of the same archive tries the open again.
            cache.held.erase(zip.archive->native());
            return tl::unexpected(archive.error());
        }
        held = std::make_shared<ZipArchive>(std::move(*archive));
    }
    ASSIGN_OR_RETURN(ZipEntryReader entry, std::static_pointer_cast<ZipArchive>(held)->open_entry(zip.index));
    // The reader is shared so every copy of the ReadFn reads from the same position. The archive
    // itself stays held by the cache.
    auto reader = std::make_shared<ZipEntryReader>(std::move(entry));
    return ReadFn([reader](char* buffer, std::size_t size) { return reader->read(buffer, size); });
}

fs::path import_destination(const ImportItem& item, const fs::path& root) {
    return backup_destination(root, item.date, item.name, "takeout", item.album, "divers");
}

ItemEnd import_item(ImportItem& item, ImportJob& job, ImportRun& run, ArchiveCache& cache) {
    // The date is completed first because both the destination and the report's date figures
    // depend on it.
    complete_date(item, run, cache);
    const fs::path destination = import_destination(item, run.backup.root);
    const bool video = is_video(item.name);
    {
        std::lock_guard lock(run.reportMutex);
        ImportStats::record(run.report, item, video);
    }
    // A real copy returns counted and adds processed through its tally; the dry run returns
    // handled so the worker adds it.
    if (!run.dryRun)
        return copy_item(item, destination, video, job, run, cache);
    analyse_item(item, destination, job, run, cache);
    return ItemEnd::handled;
}

void copy_worker_main(std::vector<ImportItem> bucket, ImportJob& job, ImportRun& run) {
    // Each worker has its own cache, so no open archive is shared between threads.
    ArchiveCache cache;
    for (ImportItem& item : bucket) {
        // A stop (pause_gate false) or a full disk ends this bucket; its remaining items are never
        // counted as processed.
        if (!pause_gate(job.paused, job.stop, kPausePollImport) || run.diskFull.load())
            break;
        ItemEnd end = ItemEnd::handled;
        try {
            end = import_item(item, job, run, cache);
        } catch (const std::exception& e) {
            // An exception from one item counts as its failure and the worker goes on with the
            // next; end stays handled, so processed still moves.
            log_failure(job, run, item, e.what());
        }
        if (end == ItemEnd::handled)
            job.processed.fetch_add(1);
    }
}

std::size_t copy_worker_count(std::uint64_t threads) {
    if (threads == 0)
        return 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(threads, kMaxWorkers));
}

void copy_parallel(std::vector<ImportItem> items, std::size_t workers, ImportJob& job, ImportRun& run) {
    if (items.empty())
        return;
    workers = std::max<std::size_t>(1, workers);
    job.total.fetch_add(items.size());
    // Items are dealt round-robin: 10 items on 4 workers give buckets 0,4,8 / 1,5,9 / 2,6 / 3,7.
    // With 3 items on 4 workers only 3 buckets exist and item k goes to bucket k.
    std::vector<std::vector<ImportItem>> buckets(std::min(workers, items.size()));
    for (std::size_t k = 0; k < items.size(); ++k)
        buckets[k % workers].push_back(std::move(items[k]));
    // The jthreads join when this vector is destroyed, so copy_parallel returns only once every
    // worker is done; run_import_job relies on that when it compares failure counts.
    std::vector<std::jthread> threads;
    threads.reserve(buckets.size());
    for (auto& bucket : buckets)
        threads.emplace_back(
            [&job, &run, b = std::move(bucket)]() mutable { copy_worker_main(std::move(b), job, run); });
}

namespace {

// An archive opened while indexing sidecars is taken out of the map and used here, so it is closed
// after its listing; one missing from the map is opened afresh.
Result<ZipArchive> take_open_archive(OpenArchives& opened, const fs::path& path) {
    const auto found = opened.find(path.native());
    if (found == opened.end())
        return ZipArchive::open(path);
    ZipArchive archive = std::move(found->second);
    opened.erase(found);
    return archive;
}

} // namespace

Result<ImportDone> run_import_job(const ImportRequest& request, ImportJob& job) {
    const std::string root_text(trim_unicode(request.downloadDir));
    // All inputs are checked before anything is created on disk.
    if (root_text.empty())
        return fail(msg("Le dossier de sauvegarde est obligatoire", "The backup folder is required"));
    if (request.sources.empty())
        return fail(msg("Choisissez au moins un zip ou dossier Takeout",
                        "Choose at least one Takeout zip or folder"));
    // A relative path would be read against the program's own working folder.
    for (const std::string& path : request.sources)
        if (!fs::path(path).is_absolute())
            return fail(msgf("Chemin relatif refusé : {} (un chemin complet est attendu)",
                             "Relative path refused: {} (a full path is expected)",
                             cut_text(path, kShownTextBytes)));
    if (!fs::path(root_text).is_absolute())
        return fail(msgf("Chemin relatif refusé : {} (un chemin complet est attendu)",
                         "Relative path refused: {} (a full path is expected)",
                         cut_text(root_text, kShownTextBytes)));
    const fs::path root(root_text);
    RETURN_IF_ERROR(ensure_backup_dir(root));
    // The local dates of this run (names, capture dates, year folders) use the zone as it is now.
    reload_local_zone();

    job.log(fmt::format("{} {} : {}", mode_word(request.dryRun), kind_word(request.folderMode),
                        counted(request.sources.size(), "source", "sources", "source", "sources")));
    ASSIGN_OR_RETURN(SourceLists sources, classify_sources(request, job));
    SidecarIndex index;
    OpenArchives opened;
    index_sidecars(sources, job, index, &opened);

    ImportRun run(root, fingerprint_index_path(), request.dryRun, request.folderMode);
    const std::size_t workers = copy_worker_count(request.threads);
    // The thumbnails are made beside the copies; the run ends (and its done event goes out) only
    // once the last one is made.
    std::optional<ThumbnailPool> thumbnails;
    if (!request.dryRun) {
        // What a stopped or killed run left half-written; none of this run's is there yet. The makers
        // of every job wait while it runs: it looks at the stop but never holds for a pause.
        if (const std::uint64_t removed =
                remove_abandoned_thumbnail_files(root, [&job] { return !job.stop.load(); });
            removed > 0)
            job.log(msgf("Vignettes temporaires abandonnées supprimées : {}",
                         "Abandoned temporary thumbnails removed: {}", removed));
        // The pool shares the job's pause and stop flags, so thumbnails pause and stop with the
        // copies.
        thumbnails.emplace(root, thumbnail_worker_count(), job.paused, job.stop);
        run.thumbnails = &*thumbnails;
    }

    const std::size_t n = sources.archives.size();
    std::vector<fs::path> complete_archives;
    for (std::size_t i = 0; i < n; ++i) {
        // A stop or a full disk ends the loop before the next archive; the remaining archives are
        // not tried.
        if (job.stop.load() || run.diskFull.load())
            break;
        const fs::path& path = sources.archives[i];
        const std::string name = final_component_text(path);
        const std::string word = request.dryRun ? mode_word(true) : std::string("Zip");
        job.set_status(msgf("{} {}/{} : {}", "{} {}/{}: {}", word, i + 1, n, name));
        job.log(msgf("Ouverture {}", "Opening {}", path_text(path)));
        // The archive phase 1 read stays open for its listing; one it could not open is tried again.
        Result<ZipArchive> archive = take_open_archive(opened, path);
        if (!archive) {
            job.log(msgf("Zip illisible {} : {}", "Unreadable zip {}: {}", path_text(path),
                         archive.error().message));
            // An unreadable zip counts as one failure and the next archive is tried.
            job.failed.fetch_add(1);
            continue;
        }
        // Since copy_parallel has joined its workers, a change in failed belongs to this archive
        // alone: 2 before and 2 after marks it complete, 3 after does not.
        const std::uint64_t failed_before = job.failed.load();
        std::vector<ImportItem> items = plan_zip_items(*archive, path, index, request.includeEdited);
        job.log(
            msgf("{} : {}", "{}: {}", name, counted(items.size(), "média", "médias", "media file", "media")));
        copy_parallel(std::move(items), workers, job, run);
        // Only an archive whose every item made it into the backup counts as imported; one with a
        // failure is offered again.
        if (job.failed.load() == failed_before && !job.stop.load())
            complete_archives.push_back(path);
    }
    for (const fs::path& folder : sources.folders) {
        if (job.stop.load() || run.diskFull.load())
            break;
        const std::string word = request.dryRun ? mode_word(true) : msg("Dossier", "Folder");
        job.set_status(msgf("{} : {}", "{}: {}", word, final_component_text(folder)));
        // Planning gets the pause gate, so listing a large folder can itself pause or stop.
        std::vector<ImportItem> items =
            plan_folder_items(folder, index, request.includeEdited, sources.backupDir,
                              [&job] { return pause_gate(job.paused, job.stop, kPausePollImport); });
        job.log(msgf("{} : {}", "{}: {}", path_text(folder),
                     counted(items.size(), "média", "médias", "media file", "media")));
        copy_parallel(std::move(items), workers, job, run);
    }

    std::uint64_t thumbnails_missing = 0;
    if (thumbnails) {
        // finish waits for the last queued thumbnail, so every tally has counted its item before
        // the done figures are read below.
        thumbnails->finish();
        run.thumbnails = nullptr;
        // A file of this run whose thumbnail went away meanwhile (another file of its stem set aside
        // beside the import) gets it again before the run ends; those still without one are counted.
        remake_missing_thumbnails(
            run.backup,
            [&job](const fs::path& file, const ThumbOutcome& outcome) {
                log_thumbnail_failure(job, path_text(file.filename()), outcome);
            },
            &job.stop, &thumbnails_missing);
        if (thumbnails_missing > 0)
            job.log(thumbnails_left_text(thumbnails_missing));
    }

    ImportDone done;
    done.dryRun = request.dryRun;
    {
        std::lock_guard lock(run.reportMutex);
        done.stats = run.report;
    }
    done.copied = job.copied.load();
    done.failed = job.failed.load();
    done.thumbnailsMissing = thumbnails_missing;
    // A stopped run returns completed false with no report, history or registry entry.
    if (job.stop.load()) {
        job.set_status(msg("Import arrêté", "Import stopped"));
        return done;
    }
    done.completed = true;
    CopyCounts counts{done.copied, done.failed, {}, run.diskFull.load(), thumbnails_missing};
    {
        std::lock_guard lock(run.failureMutex);
        counts.firstFailure = run.firstFailure;
    }
    const std::string failures = failures_text(counts);
    // A report is written for dry runs too; failing to write it is logged and the run still
    // finishes.
    if (auto written = write_import_report(request, root, done.stats, counts)) {
        done.report = path_text(*written);
        job.log(msgf("{} {} {}, rapport : {}", "{} {} {}, report: {}", mode_word(request.dryRun),
                     kind_word(request.folderMode), finished_word(request.dryRun), *done.report));
    } else {
        job.log(msgf("Rapport non écrit : {}", "Report not written: {}", written.error().message));
    }
    const std::string summary = summary_text(done.stats) + failures;
    job.log(summary);
    // A dry run ends here, before the history and the registry of imported zips.
    if (request.dryRun) {
        job.set_status(msgf("Analyse terminée : {}", "Analysis finished: {}", summary));
        return done;
    }
    const std::string kind = request.folderMode ? "folder" : "takeout";
    if (auto appended = append_import_history(kind, done.stats, counts, sources.archives, request.sources);
        !appended)
        job.log(msgf("Historique non enregistré : {}", "History not saved: {}", appended.error().message));
    if (!sources.archives.empty()) {
        // Only archives with no failure and no stop are listed, so the others are offered again
        // next time.
        if (auto saved = update_imported_registry(kind, complete_archives); !saved)
            job.log(msgf("Registre des zips importés non enregistré : {}",
                         "Imported zip registry not saved: {}", saved.error().message));
    }
    if (counts.diskFull)
        job.set_status(
            msgf("Disque plein : import interrompu ; {}", "Disk full: import interrupted; {}", summary));
    else
        job.set_status(msgf("Import terminé : {}", "Import finished: {}", summary));
    return done;
}

namespace {

std::string import_progress(ImportJob& job) {
    return job_progress_payload(import_status_json(job.snapshot()), job.take_log());
}

// The job thread's work: the run, and on failure its log line, status and failure payload.
ImportDone import_work(ImportJob& job, const ImportRequest& request) {
    Result<ImportDone> outcome = fail("");
    try {
        outcome = run_import_job(request, job);
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    if (outcome)
        return std::move(*outcome);
    const std::string& message = outcome.error().message;
    if (request.folderMode)
        job.log(msgf("Erreur import dossier : {}", "Folder import error: {}", message));
    else
        job.log(msgf("Erreur import Takeout : {}", "Takeout import error: {}", message));
    job.set_status(msgf("Erreur : {}", "Error: {}", message));
    return failed_import_done(request.dryRun);
}

} // namespace

Result<void> launch_import(const std::shared_ptr<ImportJob>& job, const std::string& kind,
                           ImportRequest request, ImportHooks hooks) {
    const JobFlags flags = job_flags(job);
    // claim_job refuses while another import runs; the counters are reset only after the claim, so
    // a running job's figures stay untouched.
    if (!claim_job(flags))
        return fail(msg("Un import est déjà en cours", "An import is already running"));
    job->dryRun = request.dryRun;
    job->total = 0;
    job->processed = 0;
    job->copied = 0;
    job->skipped = 0;
    job->failed = 0;
    job->bytes = 0;
    job->set_status(msg("Préparation...", "Preparing..."));

    // Set by the work when a real import completed and copied at least one file.
    auto backed_up = std::make_shared<std::atomic<bool>>(false);
    JobLaunch launch;
    launch.emit = hooks.emit;
    launch.progress_event = kind + "-progress";
    launch.period = kImportProgressPeriod;
    launch.progress = [job] { return import_progress(*job); };
    launch.done_event = kind + "-done";
    launch.report = [job](const std::string& line) {
        job->log(line);
        job->set_status(line);
    };
    launch.error_done = [dry_run = request.dryRun](const std::string&) {
        // The done payload sent when the work ends in error: the dry-run flag with every figure
        // zero.
        return dump_compact(import_done_json(failed_import_done(dry_run)));
    };
    launch.work = [job, backed_up, request = std::move(request)] {
        const ImportDone done = import_work(*job, request);
        *backed_up = done.completed && !done.dryRun && job->copied.load() > 0;
        return dump_compact(import_done_json(done));
    };
    if (hooks.afterBackup)
        launch.after_end = [backed_up, after = std::move(hooks.afterBackup)] {
            // afterBackup runs only when the work set backed_up, after the job has ended.
            if (backed_up->load())
                after();
        };
    return start_job(flags, std::move(launch));
}

} // namespace velmora
