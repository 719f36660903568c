/*
 * Runs a sync and the retry of its failures. run_sync first removes leftover part files and
 * abandoned thumbnails. Then, for each block, it reuses or opens the stored Picker session, polls
 * until the selection is confirmed, and lists its pages. download_items hands each page to worker
 * threads; download_item reserves a name per item, tries fetch_once up to kAttempts times, and
 * passes the part file to the backup writer's store. State is shared through Sync: its counters,
 * its stop, pause and diskFull flags, and the failures list under failures_mutex. The stored
 * lastSessionId and lastPageToken let a cut-short run resume at its page. launch and sync_launch
 * wrap either work in the shared job lifecycle, and retry_work gives back to the list what it did
 * not finish.
 */
#include "sync/run.h"

#include "backup/reserved.h"
#include "backup/thumbnail_pool.h"
#include "backup/writer.h"
#include "core/endpoints.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/time.h"
#include "core/utf8.h"
#include "media/backup_dir.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "media/walk.h"
#include "sync/download.h"
#include "sync/status.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Up to four attempts per item. The waits come from attempt_wait after attempts 1 to 3 (2 s, 5 s
// and 10 s), so an item can wait 17 s in all.
constexpr int kAttempts = 4;
// One attempt sends the first GET and follows at most two redirects. A third redirect answer ends
// the attempt with "Too many redirects".
constexpr int kMaxGets = 3;
// A video whose announced Content-Length is below this is refused before anything is written. An
// answer that announces no length is not checked.
constexpr std::uint64_t kMinVideoBytes = 32768;
// Bodies read as text for an error message are cut here.
constexpr std::size_t kErrorBodyLimit = 4096;

// One attempt's outcome: success, or a failure that may or may not be tried again.
struct Attempt {
    // retry has meaning only when ok is false, where it decides whether download_item tries again.
    bool ok = false;
    bool retry = false;
    std::string error;
};

// retry defaults to true, so a failure stops the attempts only where a caller passes false.
Attempt failed(std::string error, bool retry = true) {
    return Attempt{false, retry, std::move(error)};
}

// Sends the GETs of one attempt (following at most kMaxGets - 1 redirects itself) and writes an
// accepted body into the part file of the reserved name.
Attempt fetch_once(const Item& item, const AccessGrant& grant, const fs::path& target) {
    // The endpoints are read once per attempt, so every GET of the attempt, redirects included, is
    // judged against the same set.
    const Endpoints ends = endpoints();
    const bool video = is_video_item(item);
    // Each redirect replaces the address, and the next pass of the loop checks the new address
    // again.
    std::string address = download_address(item);
    for (int get = 1; get <= kMaxGets; ++get) {
        // Every address is checked, the first one and each redirect target. A refusal is final for
        // the item.
        if (auto secure = check_secure_url(address, ends.allow_loopback_http); !secure)
            return failed(msg("Redirection refusée vers une adresse non sécurisée",
                              "Redirect refused to an address that is not secure"),
                          false);
        std::vector<HttpHeader> headers;
        // The token goes only to Google's hosts over https; another host gets the request without it.
        if (token_allowed(address, ends))
            headers.push_back(HttpHeader{"Authorization", "Bearer " + grant.token, true});

        // on_head picks the mode from the answer's head; on_chunk and the code after the send then
        // act on that mode.
        enum class Mode { none, redirect, refused, text, file, too_small };
        Mode mode = Mode::none;
        HttpHead head;
        std::string text;
        PartWriter part;
        std::string write_error;

        // The order of the tests matters. A 3xx without a Location falls through to refused. The
        // part file is opened only for a 2xx answer that is not text, so redirects and refusals
        // never touch the disk.
        const auto on_head = [&](const HttpHead& got) -> Result<void> {
            head = got;
            if (got.status >= 300 && got.status <= 399 && !got.location.empty()) {
                mode = Mode::redirect;
                return {};
            }
            if (got.status < 200 || got.status > 299) {
                mode = Mode::refused;
                return {};
            }
            // A JSON or HTML type is kept as text for the error message, even with a 2xx status,
            // instead of being stored as a photo or video.
            if (got.content_type.find("application/json") != std::string::npos ||
                got.content_type.find("text/html") != std::string::npos) {
                mode = Mode::text;
                return {};
            }
            if (video && got.content_length && *got.content_length < kMinVideoBytes) {
                mode = Mode::too_small;
                // Failing the head ends the exchange. mode stays too_small so that, after the
                // send, this case is recognised before the send's own error.
                return fail("too small");
            }
            auto opened = open_part(target);
            if (!opened) {
                // The open error goes into write_error so that, after the send, it is judged like
                // a write error, including the disk-full test.
                write_error = opened.error().message;
                return fail(write_error);
            }
            part = std::move(*opened);
            mode = Mode::file;
            return {};
        };
        // The bodies of redirects and refusals are read and dropped. Only text and file modes keep
        // data.
        const auto on_chunk = [&](std::string_view chunk) -> Result<BodyNext> {
            if (mode == Mode::text) {
                // The text keeps only what fits under kErrorBodyLimit. With 4000 bytes held and a
                // 500-byte chunk, 96 are appended, and later chunks add nothing.
                text.append(chunk.substr(0, kErrorBodyLimit - std::min(text.size(), kErrorBodyLimit)));
                return BodyNext::more;
            }
            if (mode != Mode::file)
                return BodyNext::more;
            // A failed write aborts the exchange with the writer's error, and write_error keeps
            // its text for the disk-full test.
            if (auto wrote = write_part(part, chunk); !wrote) {
                write_error = wrote.error().message;
                return tl::unexpected(std::move(wrote).error());
            }
            return BodyNext::more;
        };
        const auto sent = http_send_stream(grant.download, HttpRequest{HttpMethod::get, address, headers, {}},
                                           on_head, on_chunk);

        // Checked first because the head's failure also makes sent an error, whose text would be
        // less telling.
        if (mode == Mode::too_small)
            return failed(msgf("Téléchargement vidéo trop petit ({} octets)",
                               "Video download too small ({} bytes)", *head.content_length));
        // A full disk is not tried again: nothing can be written until room is made.
        if (!write_error.empty())
            return failed(write_error, !is_disk_full(write_error));
        // The part is closed before anything else so its handle is released on every path. A
        // length mismatch is reported before a transport error, so a cut-off body says how much
        // arrived: Content-Length 1000 with 600 written gives "600 bytes received out of 1000",
        // and the item is tried again.
        if (mode == Mode::file) {
            const std::uint64_t written = part.written;
            const auto closed = close_part(part);
            if (head.content_length && written != *head.content_length)
                return failed(msgf("Fichier incomplet : {} octets reçus sur {}",
                                   "Incomplete file: {} bytes received out of {}", written,
                                   *head.content_length));
            if (!sent)
                return failed(sent.error().message);
            // An empty answer is no photo or video: tried again, never kept.
            if (written == 0)
                return failed(msg("Téléchargement vide", "Empty download"));
            if (!closed)
                return failed(closed.error().message);
            // The part file stays at the reserved target, and download_item passes it to
            // store_reserved.
            return Attempt{true, false, {}};
        }
        // For the modes that write no file, a failed exchange is reported before the mode is
        // looked at.
        if (!sent)
            return failed(sent.error().message);
        switch (mode) {
        case Mode::redirect:
            address = head.location;
            continue;
        case Mode::refused:
            // Whether to try again follows status_retryable: 503 or 429 is tried again, while 403
            // (an expired link) or 404 ends the item.
            return failed(download_status_error(head.status), status_retryable(head.status));
        case Mode::text:
            return failed(msgf("Réponse inattendue ({}) : {}", "Unexpected response ({}): {}",
                               head.content_type, lossy_utf8(text)));
        default:
            return failed(sent.error().message);
        }
    }
    // Reached only when all three GETs were redirects.
    return failed(msg("Trop de redirections", "Too many redirects"));
}

// A file inside the backup folder is shown relative to it, so root/YYYY/MM/a.jpg shows as
// YYYY/MM/a.jpg. A path outside it, or with no relative form, is shown in full.
std::string shown_path(const fs::path& file, const fs::path& backup_dir) {
    const fs::path relative = file.lexically_relative(backup_dir);
    if (relative.empty() || relative.native().starts_with(".."))
        return path_text(file);
    return path_text(relative);
}

// Only a failed outcome is logged; every other result stays silent.
void log_thumbnail_failure(Sync& sync, const std::string& name, const ThumbOutcome& outcome) {
    if (outcome.result == ThumbResult::failed)
        push_log(sync,
                 msgf("Erreur vignette : {} -> {}", "Thumbnail error: {} -> {}", name, outcome.message));
}

// Downloads one item and stores it; its thumbnail goes to `thumbnails`, so the worker moves on to
// the next download while the picture is decoded.
void download_item(const SyncDeps& deps, const Item& item, BackupRun& run, ThumbnailPool& thumbnails) {
    Sync& sync = *deps.sync;
    const std::string name = item_name(item);
    // The item is a video when its mimeType says so or when its name's extension does, so a
    // missing mimeType still files a .mp4 as a video.
    const MediaKind kind = is_video_item(item) || is_video(name) ? MediaKind::video : MediaKind::photo;
    // The callback runs on a pool thread, possibly after download_item has returned. That is why
    // it copies file and name, and holds sync and run only by reference: both outlive the pool,
    // which finishes before download_items returns.
    const auto hand_thumbnail = [&](const fs::path& file, MediaKind file_kind, ExistingThumbnail existing) {
        thumbnails.add({file, file_kind,
                        [&sync, &run, file, name](const ThumbOutcome& outcome) {
                            if (outcome.result == ThumbResult::failed)
                                note_thumbnail_failed(run, file);
                            log_thumbnail_failure(sync, name, outcome);
                        },
                        existing});
    };
    // The folder is computed before the index check because both the skip path and the download
    // path need it.
    const fs::path folder = item_folder(run.root, item);
    // An item with an empty id never matches the index, so it is downloaded on every run.
    if (!item.id.empty() && run.index.contains(item.id)) {
        ++sync.skipped;
        // Backed up already, perhaps by a run cut short before its thumbnail was made: the files
        // under the item's names get the thumbnail they lack.
        StoreHooks found;
        found.thumbnail = hand_thumbnail;
        StoreOutcome unused;
        thumbnails_of_names_if_missing(run, folder / name, kind, found, unused);
        return;
    }
    // A failure to create the folders counts as a download failure, so the item goes to the
    // failures list.
    if (auto made = create_backup_subdirs(run.root, folder); !made) {
        record_download_failure(sync, item, name, made.error().message);
        return;
    }
    // The reserved path is where fetch_once writes its part file, and store_reserved later turns
    // it into the kept file.
    const Result<fs::path> reserved = reserve_free_name(folder / name);
    if (!reserved) {
        record_download_failure(sync, item, name, reserved.error().message);
        return;
    }
    const fs::path& target = *reserved;
    // Until the part file is handed over to be stored, any way out (a failure, an exception) gives
    // the reservation back.
    struct Reservation {
        // The guard's destructor runs on every way out before the handover: a break after failed
        // attempts, an early return, or an exception from fetch_once.
        const fs::path& target;
        bool handed_over = false;
        ~Reservation() {
            if (!handed_over)
                drop_reserved(target);
        }
    } reservation{target};
    std::string last_error;
    bool ok = false;
    // Before each attempt: a stop ends the loop, and so does a full disk (checked only from the
    // second attempt, since the worker checked it before the item). A fresh grant is taken each
    // time, so a renewed token is used.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (!pause_gate(sync.paused, sync.stop, kSyncPausePoll)) {
            last_error = msg("Arrêt demandé", "Stop requested");
            break;
        }
        if (attempt > 1 && sync.diskFull.load()) {
            last_error = msg("disque plein", "disk full");
            break;
        }
        auto grant = deps.access();
        if (!grant) {
            last_error = grant.error().message;
            break;
        }
        Attempt result;
        // download_address needs a baseUrl, so an item without one gets a failure instead of a
        // request.
        if (!item.mediaFile || !item.mediaFile->baseUrl)
            result = failed(msgf("baseUrl manquant pour {}", "baseUrl missing for {}", item.id));
        else
            result = fetch_once(item, *grant, target);
        if (result.ok) {
            ok = true;
            break;
        }
        last_error = result.error;
        if (!result.retry)
            break;
        // There is no wait after the last attempt. The log gives the wait in whole seconds, for
        // example 5000 ms as "5 s".
        if (attempt < kAttempts) {
            const auto wait = attempt_wait(attempt);
            push_log(sync, msgf("Tentative {}/{} échouée pour {} ({}), nouvel essai dans {} s",
                                "Attempt {}/{} failed for {} ({}), retrying in {} s", attempt, kAttempts,
                                name, last_error, wait.count() / 1000));
            deps.sleep(wait);
        }
    }
    // The failure is recorded with the last attempt's text, or with the reason the loop stopped,
    // such as "Stop requested".
    if (!ok) {
        record_download_failure(sync, item, name, last_error);
        return;
    }
    const auto log = [&sync](std::string_view text) { push_log(sync, text); };
    // Only items with an id go into the fingerprint index, which is what the id check at the top
    // of this function reads.
    const auto index_id = [&] {
        if (!item.id.empty())
            record_fingerprint(run, item.id, name, log);
    };
    StoreHooks hooks;
    hooks.log = log;
    hooks.thumbnail = hand_thumbnail;
    // The downloaded counter and the byte total grow only when a new file is written. A duplicate
    // counts as skipped instead.
    hooks.written = [&](const StoreOutcome& kept) {
        index_id();
        ++sync.downloaded;
        sync.bytes += kept.size;
        push_log(sync, msgf("Téléchargé : {} ({} octets)", "Downloaded: {} ({} bytes)",
                            shown_path(kept.path, run.root), kept.size));
    };
    // The store cleans up after its own failures.
    reservation.handed_over = true;
    // The wanted name and the reserved part are both passed, so the store can compare the new
    // content with the files already under that name.
    const StoreOutcome stored = store_reserved(run, folder / name, target, kind, hooks);
    switch (stored.result) {
    case Stored::failed:
        record_download_failure(sync, item, name, stored.error);
        return;
    // A content match still records the id, so the next run skips the item by id without
    // downloading it again.
    case Stored::duplicate:
    case Stored::already_present:
        index_id();
        ++sync.skipped;
        push_log(sync, msgf("Déjà présent (même contenu) : {}", "Already present (same content): {}", name));
        return;
    case Stored::copied:
        break;
    }
}

// The session id and the page token are written in one save. "" and "" forget the session
// entirely.
Result<void> save_session(Store& store, const std::string& id, const std::string& token) {
    return store.save([&](Settings& s) {
        s.lastSessionId = id;
        s.lastPageToken = token;
    });
}

// The session's expiry time is a date and time already past.
bool session_expired(const Session& session) {
    // A missing or unparseable expireTime never counts as expired, so such a session is kept.
    if (!session.expireTime)
        return false;
    const auto expiry = parse_rfc3339(*session.expireTime);
    return expiry && expiry->seconds < now_unix();
}

std::string waiting_text() {
    return msg(
        "En attente de la sélection dans la page Google (cliquez « Terminé » une fois les photos "
        "choisies)...",
        "Waiting for your selection on the Google page (click \"Done\" once the photos are chosen)...");
}

} // namespace

// The access function holds the shared pointers, so sync and store live as long as any copy of
// deps. sleep really sleeps; it is a field so waits can be replaced.
SyncDeps sync_deps(std::shared_ptr<Sync> sync, std::shared_ptr<Store> store, EmitFn emit,
                   std::function<void()> after_backup, std::function<void(const std::string&)> open_url) {
    SyncDeps deps;
    deps.sync = sync;
    deps.store = store;
    deps.access = [sync, store] { return get_access_token(*sync, *store); };
    deps.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    deps.emit = std::move(emit);
    deps.afterBackup = std::move(after_backup);
    deps.index_file = fingerprint_index_path();
    deps.open_url = std::move(open_url);
    return deps;
}

// The file name comes from mediaFile.filename, or is empty when absent. sanitize_name is given the
// id, or "_" for an item without an id, as its fallback.
std::string item_name(const Item& item) {
    const std::string filename =
        item.mediaFile && item.mediaFile->filename ? *item.mediaFile->filename : std::string();
    return sanitize_name(filename, item.id.empty() ? std::string_view("_") : std::string_view(item.id));
}

// The failed counter always grows, but the item is listed only while no stop is asked. A stopped
// page is listed again on the next run instead. exchange makes only the first disk-full failure
// log and set the status.
void record_download_failure(Sync& sync, const Item& item, const std::string& name,
                             const std::string& error) {
    ++sync.failed;
    if (!sync.stop.load()) {
        std::lock_guard lock(sync.failures_mutex);
        sync.failures.push_back(item);
    }
    push_log(sync, msgf("Échec téléchargement {} : {}", "Download failed {}: {}", name, error));
    if (is_disk_full(error) && !sync.diskFull.exchange(true)) {
        push_log(sync,
                 msg("Disque plein : la synchronisation s'arrête, les médias restants ne sont pas essayés",
                     "Disk full: the sync stops, the remaining media are not tried"));
        set_status(sync, msgf("Disque plein : synchronisation interrompue ({})",
                              "Disk full: sync interrupted ({})", error));
    }
}

// The worker count is the threads setting, with 0 read as 1 and a cap of 8. Item i goes to worker
// i mod workers: with 3 workers and 7 items, worker 0 takes items 0, 3 and 6.
void download_items(const SyncDeps& deps, const std::vector<Item>& items, BackupRun& run) {
    const std::uint64_t threads = deps.store->get().threads;
    const std::size_t workers =
        threads == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(threads, 8));
    Sync& sync = *deps.sync;
    // The thumbnails are made beside the downloads, on every core; the last is made before this
    // returns.
    ThumbnailPool thumbnails(run.root, thumbnail_worker_count(), sync.paused, sync.stop);
    {
        // The jthreads join at the end of this block, so every thumbnail has been added before
        // finish() is called.
        std::vector<std::jthread> pool;
        pool.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            pool.emplace_back([&, w] {
                for (std::size_t i = w; i < items.size(); i += workers) {
                    // A worker leaves its remaining items at a stop or a full disk. Other workers
                    // check at their own next item.
                    if (!pause_gate(sync.paused, sync.stop, kSyncPausePoll) || sync.diskFull.load())
                        return;
                    try {
                        download_item(deps, items[i], run, thumbnails);
                    } catch (...) {
                        // One item's fault (memory, a file system error) fails that item only.
                        record_download_failure(sync, items[i], item_name(items[i]),
                                                current_exception_reason());
                    }
                }
            });
        }
    }
    thumbnails.finish();
    // A file of this phase whose thumbnail went away meanwhile (another file of its stem set aside
    // beside the sync) gets it again.
    std::uint64_t left = 0;
    // Missing thumbnails that could not be remade add to thumbnailsMissing, which sync_work
    // reports at the end.
    remake_missing_thumbnails(
        run,
        [&sync](const fs::path& file, const ThumbOutcome& outcome) {
            log_thumbnail_failure(sync, path_text(file.filename()), outcome);
        },
        &sync.stop, &left);
    sync.thumbnailsMissing += left;
}

// The new id is stored with an empty page token, so its listing starts at the first page.
Result<void> open_new_session(const SyncDeps& deps) {
    ASSIGN_OR_RETURN(AccessGrant grant, deps.access());
    ASSIGN_OR_RETURN(Session session, create_session(grant.token, grant.api));
    RETURN_IF_ERROR(save_session(*deps.store, session.id, ""));
    set_picker_uri(*deps.sync, session.pickerUri.value_or(""));
    return {};
}

Result<void> run_sync(const SyncDeps& deps) {
    Sync& sync = *deps.sync;
    Store& store = *deps.store;
    // A copy is taken, so a save made during the run does not change the folder used here.
    const Settings settings = store.get();
    if (settings.downloadDir.empty())
        return fail(msg("Choisissez d'abord un dossier de sauvegarde.", "First choose a backup folder."));
    const fs::path backup_dir = fs::path(settings.downloadDir);
    RETURN_IF_ERROR(ensure_backup_dir(backup_dir));
    {
        // The failures list is emptied at the start of a run. A retry instead takes the list over
        // in retry_work.
        std::lock_guard lock(sync.failures_mutex);
        sync.failures.clear();
    }
    // diskFull is cleared so that a full disk from an earlier run does not stop this one before it
    // starts.
    sync.diskFull = false;
    push_log(sync, msg("Démarrage de la synchronisation...", "Starting the sync..."));
    // The walks of the backup at the start look at the stop as a job's walks do.
    const auto go_on = [&sync] { return pause_gate(sync.paused, sync.stop, kSyncPausePoll); };
    std::size_t removed = 0;
    // A part file that cannot be removed is skipped without an error. Only successful removals are
    // counted in the log.
    for (const fs::path& part : leftover_part_files(backup_dir, go_on)) {
        std::error_code ec;
        if (fs::remove(part, ec))
            ++removed;
    }
    if (removed > 0)
        push_log(sync, msgn(removed, "{} fichier .part incomplet supprimé",
                            "{} fichiers .part incomplets supprimés", "{} incomplete .part file deleted",
                            "{} incomplete .part files deleted", format_count(removed)));
    // The makers of every job wait while that clean-up runs: it looks at the stop but never holds for
    // a pause.
    if (const std::uint64_t thumbs =
            remove_abandoned_thumbnail_files(backup_dir, [&sync] { return !sync.stop.load(); });
        thumbs > 0)
        push_log(sync, msgf("Vignettes temporaires abandonnées supprimées : {}",
                            "Abandoned temporary thumbnails removed: {}", thumbs));
    // The BackupRun is created only after the clean-up, so it sees the backup folder without
    // leftover parts.
    BackupRun run(backup_dir, deps.index_file);

    // finish always reports success. It sets "Sync stopped" only for a stop, so a disk-full status
    // set earlier stays in place.
    const auto finish = [&]() -> Result<void> {
        if (sync.stop.load())
            set_status(sync, msg("Synchronisation arrêtée", "Sync stopped"));
        return {};
    };
    if (sync.stop.load())
        return finish();

    // Each pass of this loop is one block, that is, one Picker session, from picking to deletion.
    for (std::uint64_t block = 1;; ++block) {
        // A stored session id, from an earlier run that was cut short or from sync_new_session, is
        // reused rather than replaced.
        if (store.get().lastSessionId.empty())
            RETURN_IF_ERROR(open_new_session(deps));
        const std::string session_id = store.get().lastSessionId;
        set_status(sync, waiting_text());
        {
            // The page shows the waiting stage from this flag, for exactly as long as the polls last.
            struct Waiting {
                std::atomic<bool>& flag;
                explicit Waiting(std::atomic<bool>& f) : flag(f) { flag = true; }
                Waiting(const Waiting&) = delete;
                Waiting& operator=(const Waiting&) = delete;
                ~Waiting() { flag = false; }
            } waiting(sync.waiting);
            for (;;) {
                if (!pause_gate(sync.paused, sync.stop, kSyncPausePoll))
                    return finish();
                ASSIGN_OR_RETURN(AccessGrant grant, deps.access());
                // Any failure of the poll, network or status alike, ends the run with that error;
                // the session stays stored.
                ASSIGN_OR_RETURN(Session session, get_session(grant.token, grant.api, session_id));
                if (session.pickerUri && !session.pickerUri->empty())
                    set_picker_uri(sync, *session.pickerUri);
                if (session.mediaItemsSet)
                    break;
                deps.sleep(std::chrono::milliseconds(poll_interval_ms(session)));
            }
        }
        set_status(sync, msg("Sélection confirmée. Téléchargement en cours...",
                             "Selection confirmed. Downloading..."));
        // Used to count this block's items, which decides below whether another block is chained.
        const std::uint64_t block_start = sync.total.load();
        // The stored token resumes at the page where a previous run was stopped. An empty token
        // starts at the first page.
        std::string page_token = store.get().lastPageToken;
        for (;;) {
            if (!pause_gate(sync.paused, sync.stop, kSyncPausePoll))
                return finish();
            ASSIGN_OR_RETURN(AccessGrant grant, deps.access());
            ASSIGN_OR_RETURN(Page page, list_media_items(grant.token, grant.api, session_id, page_token));
            // An empty page ends the listing even when it carries a next token.
            if (page.mediaItems.empty()) {
                push_log(sync, msg("Aucun autre média à synchroniser", "No more media to sync"));
                break;
            }
            push_log(sync, msgf("Page : {}", "Page: {}",
                                counted(page.mediaItems.size(), "élément", "éléments", "item", "items")));
            // The total grows before the downloads, so progress shows the page's size while it is
            // being fetched.
            sync.total += page.mediaItems.size();
            download_items(deps, page.mediaItems, run);
            // A stopped page, or one that filled the disk, is listed again next time; its finished
            // items are then skipped by id. The status already says why a full disk ended the run.
            if (sync.stop.load() || sync.diskFull.load())
                return finish();
            const std::string next = page.nextPageToken.value_or("");
            // The token is saved only after the whole page is done. A failed save ends the run
            // with an error.
            RETURN_IF_ERROR(store.save([&](Settings& s) { s.lastPageToken = next; }));
            if (next.empty())
                break;
            page_token = next;
        }
        // For example, a total of 250 at the start of the block and 350 now gives 100 items.
        const std::uint64_t block_items = sync.total.load() - block_start;
        // The session is forgotten in the store before it is deleted, so a failed delete leaves
        // nothing stale. Without a grant, no delete is tried.
        RETURN_IF_ERROR(save_session(store, "", ""));
        if (auto grant = deps.access())
            delete_session(grant->token, grant->api, session_id);
        set_picker_uri(sync, "");
        // Chaining needs the setting and at least one item. A block that listed nothing ends the
        // run instead of opening sessions forever.
        if (store.get().chainSessions && block_items > 0) {
            push_log(sync, msgf("Bloc {} terminé ({}). Création du bloc {}...",
                                "Block {} finished ({}). Creating block {}...", block,
                                counted(block_items, "élément", "éléments", "item", "items"), block + 1));
            RETURN_IF_ERROR(open_new_session(deps));
            set_status(sync,
                       msgf("Bloc {} prêt : ouvrez la sélection Google pour choisir les {} photos suivantes, "
                            "puis « Terminé ».",
                            "Block {} ready: open the Google picker to choose the next {} photos, then "
                            "\"Done\".",
                            block + 1, 2000));
            // continue returns to the top with lastSessionId now set, so the new session is polled
            // for its selection.
            if (sync.stop.load())
                return finish();
            continue;
        }
        push_log(sync, msg("Synchronisation terminée", "Sync finished"));
        set_status(sync, msg("Synchronisation terminée", "Sync finished"));
        return finish();
    }
}

namespace {

// The run's work on the job thread: run_sync, its error, the failures hint. Answers whether the run
// ended normally (without error and not stopped).
bool sync_work(const SyncDeps& deps) {
    Sync& sync = *deps.sync;
    const auto ran = run_sync(deps);
    // A stop or a full disk makes the run abnormal even when run_sync returned success, so
    // sync_launch's after-backup step is skipped.
    bool normal = !sync.stop.load() && !sync.diskFull.load();
    if (!ran) {
        const std::string text = msgf("Erreur : {}", "Error: {}", ran.error().message);
        push_log(sync, text);
        set_status(sync, text);
        normal = false;
    }
    if (const std::uint64_t left = sync.thumbnailsMissing.load(); left > 0)
        push_log(sync, thumbnails_left_text(left));
    std::size_t failures = 0;
    {
        std::lock_guard lock(sync.failures_mutex);
        failures = sync.failures.size();
    }
    // The hint is logged whether the run ended normally or not, as long as the list holds any
    // items.
    if (failures > 0)
        push_log(sync, msgf("{} : « Réessayer les échecs » (liens valides environ 1 h), sinon refaites une "
                            "sélection.",
                            "{}: use \"Retry failures\" (links stay valid for about 1 hour), otherwise "
                            "make a new selection.",
                            counted(failures, "échec", "échecs", "failure", "failures")));
    return normal;
}

// Gives back to the failures list every item of a retry that it did not bring in (neither kept by
// id nor listed again): those that failed under stop and those no worker reached. Never throws: an
// item that cannot be listed (no memory) is lost to the list, not to the next selection.
void give_back_unfinished(Sync& sync, const std::vector<Item>& items, const BackupRun* run) noexcept {
    // The test by id keeps an item that failed again, and was therefore already listed by
    // record_download_failure, from being added twice. A null run, from a retry that failed before
    // its run existed, counts nothing as kept.
    try {
        std::lock_guard lock(sync.failures_mutex);
        for (const Item& item : items) {
            const bool kept = run != nullptr && !item.id.empty() && run->index.contains(item.id);
            const bool listed =
                std::ranges::any_of(sync.failures, [&](const Item& f) { return f.id == item.id; });
            if (!kept && !listed)
                sync.failures.push_back(item);
        }
    } catch (...) {
    }
}

// The retry's work on the job thread: downloads the failures list again.
void retry_work(const SyncDeps& deps) {
    Sync& sync = *deps.sync;
    sync.diskFull = false;
    std::vector<Item> items;
    {
        std::lock_guard lock(sync.failures_mutex);
        // The list is emptied under the lock, so failures recorded during the retry start a fresh
        // list.
        items = std::exchange(sync.failures, {});
    }
    // The items taken out of the list go back to it when the retry ends early: stopped, on a full
    // disk, or by an exception of its own thread.
    std::optional<BackupRun> run;
    // run is declared before give_back, so it still exists when this destructor runs during an
    // exception.
    struct GiveBack {
        Sync& sync;
        const std::vector<Item>& items;
        const std::optional<BackupRun>& run;
        bool done = false;
        ~GiveBack() {
            if (!done)
                give_back_unfinished(sync, items, run ? &*run : nullptr);
        }
    } give_back{sync, items, run};
    const std::size_t n = items.size();
    const fs::path backup_dir = fs::path(deps.store->get().downloadDir);
    push_log(sync, msgf("Nouvelle tentative pour {}...", "Retrying {}...",
                        counted(n, "échec", "échecs", "failure", "failures")));
    set_status(sync, msgf("Nouvelle tentative : {}", "Retrying: {}",
                          counted(n, "fichier", "fichiers", "file", "files")));
    // An exception before this point leaves run empty, and the guard then gives back every item.
    run.emplace(backup_dir, deps.index_file);
    // A retry adds to the previous counters; launch resets them only for a run.
    sync.total += n;
    // Only the thumbnails this retry left missing are reported, not those left over from the run.
    const std::uint64_t thumbnails_before = sync.thumbnailsMissing.load();
    download_items(deps, items, *run);
    if (const std::uint64_t left = sync.thumbnailsMissing.load() - thumbnails_before; left > 0)
        push_log(sync, thumbnails_left_text(left));
    // After a stop or a full disk the items are given back here, and done is set so the destructor
    // does not give them back a second time.
    if (sync.stop.load() || sync.diskFull.load())
        give_back_unfinished(sync, items, &*run);
    give_back.done = true;
    std::size_t m = 0;
    {
        std::lock_guard lock(sync.failures_mutex);
        m = sync.failures.size();
    }
    // On a full disk the status set by the first disk-full failure stays as it is.
    if (sync.diskFull.load())
        return; // the status says why, from the first failure
    if (sync.stop.load())
        set_status(sync, m > 0 ? msgf("Nouvelle tentative arrêtée : {}", "Retry stopped: {}",
                                      counted(m, "échec restant", "échecs restants", "failure remaining",
                                              "failures remaining"))
                               : msg("Nouvelle tentative arrêtée", "Retry stopped"));
    else if (m > 0)
        set_status(sync,
                   counted(m, "échec restant", "échecs restants", "failure remaining", "failures remaining"));
    else
        set_status(sync, msg("Tous les échecs ont été récupérés", "All failures were recovered"));
}

// The run or the retry on the shared job lifecycle: sync-progress every kSyncProgressPeriod, and at
// the end paused and running cleared, the last sync-progress, the after-backup automation (a run
// that ended normally and kept a file) and sync-done.
JobLaunch sync_launch(const SyncDeps& deps, bool retry) {
    // normal is shared between work and after_end, so the automation sees the outcome of
    // sync_work.
    JobLaunch launch;
    launch.emit = deps.emit;
    launch.progress_event = "sync-progress";
    launch.period = kSyncProgressPeriod;
    launch.progress = [sync = deps.sync] { return sync_progress_payload(*sync); };
    launch.done_event = "sync-done";
    launch.report = [sync = deps.sync](const std::string& line) {
        push_log(*sync, line);
        set_status(*sync, line);
    };
    launch.error_done = [](const std::string&) { return std::string("null"); };
    auto normal = std::make_shared<std::atomic<bool>>(false);
    launch.work = [deps, retry, normal] {
        if (retry)
            retry_work(deps);
        else
            *normal = sync_work(deps);
        return std::string("null");
    };
    // Only a run, never a retry, gets the after-backup step, and only when one was supplied.
    if (!retry && deps.afterBackup)
        launch.after_end = [deps, normal] {
            if (normal->load() && deps.sync->downloaded.load() > 0)
                deps.afterBackup();
        };
    return launch;
}

Result<void> launch(const SyncDeps& deps, bool retry) {
    Sync& sync = *deps.sync;
    // The job is claimed before the counters are reset, so a job already running keeps its
    // numbers.
    const JobFlags flags = job_flags(deps.sync);
    if (!claim_job(flags))
        return fail(msg("Une synchronisation est déjà en cours", "A sync is already running"));
    if (!retry) {
        sync.total = 0;
        sync.downloaded = 0;
        sync.skipped = 0;
        sync.failed = 0;
        sync.bytes = 0;
        sync.thumbnailsMissing = 0;
    }
    return start_job(flags, sync_launch(deps, retry));
}

} // namespace

void run_sync_thread(const SyncDeps& deps) {
    run_job_thread(job_flags(deps.sync), sync_launch(deps, false));
}

void retry_failures(const SyncDeps& deps) {
    run_job_thread(job_flags(deps.sync), sync_launch(deps, true));
}

Result<void> launch_sync(const SyncDeps& deps) {
    return launch(deps, false);
}

Result<void> launch_retry(const SyncDeps& deps) {
    return launch(deps, true);
}

// Does nothing when no job is running, and logs only a real change of state.
void pause_sync(Sync& sync, bool paused) {
    if (!sync.running.load())
        return;
    if (sync.paused.exchange(paused) != paused)
        push_log(sync, paused ? msg("Synchronisation en pause", "Sync paused")
                              : msg("Reprise de la synchronisation", "Sync resumed"));
}

// The pause is cleared together with the stop, so nothing stays held in a pause after a stop.
void stop_sync(Sync& sync) {
    if (!sync.running.load())
        return;
    sync.paused = false;
    sync.stop = true;
    push_log(sync, msg("Arrêt demandé...", "Stopping..."));
}

// A status error or a missing file means there is nothing to reset. Otherwise the first free name
// gets the old index: n = 1 gives "sync-index-STAMP.txt.bak" and n = 2 gives
// "sync-index-STAMP-2.txt.bak". A rename that fails because the name appeared meanwhile moves on
// to the next n. Any other failure, or reaching n = 1000, returns the error.
Result<std::string> reset_index(const fs::path& index_file) {
    std::error_code ec;
    const auto status = fs::status(index_file, ec);
    if (ec || !fs::exists(status))
        return msg("Index déjà vide", "Index already empty");
    // Never replaces an older copy: a second reset in the same second takes "-2", "-3", ...
    const std::string stamp = format_local_now("%Y%m%d-%H%M%S");
    fs::path backup;
    for (int n = 1;; ++n) {
        backup = index_file.parent_path() /
                 ("sync-index-" + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".txt.bak");
        if (fs::exists(backup, ec) && n < 1000)
            continue;
        auto moved = rename_no_replace(index_file, backup);
        if (moved)
            break;
        if (n >= 1000 || !fs::exists(backup, ec))
            return tl::unexpected(moved.error());
    }
    return msgf("Index remis à zéro (ancien conservé : {})", "Index reset (old one kept: {})",
                path_text(backup));
}

// refused stays 0 when no answer came, so only a real 404 lets a stored session go after a failed
// check. An expired session, or one not yet picked, is deleted and replaced.
Result<std::string> sync_new_session(const SyncDeps& deps) {
    if (deps.sync->running.load())
        return fail(msg("Impossible de créer une session pendant une synchronisation.",
                        "Cannot create a session while a sync is running."));
    ASSIGN_OR_RETURN(AccessGrant grant, deps.access());
    const Settings settings = deps.store->get();
    if (!settings.lastSessionId.empty()) {
        // The stored selection is given up only once the service has said what it is: a check that
        // fails (token, network, server) keeps it, and so does a selection picked and not downloaded.
        long refused = 0;
        const auto stored = get_session(grant.token, grant.api, settings.lastSessionId, &refused);
        if (!stored && refused != 404)
            return fail(msgf("La sélection enregistrée n'a pas pu être vérifiée, elle est gardée : {}",
                             "The stored selection could not be checked, it is kept: {}",
                             stored.error().message));
        if (stored && stored->mediaItemsSet && !session_expired(*stored))
            return fail(msg("Une sélection choisie attend d'être téléchargée : téléchargez-la d'abord.",
                            "A picked selection is waiting to be downloaded: download it first."));
        // The delete's outcome is dropped; the new session replaces the old id in the store either
        // way.
        delete_session(grant.token, grant.api, settings.lastSessionId);
    }
    ASSIGN_OR_RETURN(Session session, create_session(grant.token, grant.api));
    RETURN_IF_ERROR(save_session(*deps.store, session.id, ""));
    const std::string uri = session.pickerUri.value_or("");
    set_picker_uri(*deps.sync, uri);
    set_status(*deps.sync,
               msg("Session créée : choisissez vos photos dans la page Google, cliquez « Terminé », puis "
                   "« Démarrer ».",
                   "Session created: pick your photos on the Google page, click \"Done\", then "
                   "\"Start\"."));
    // Only an https page goes to the browser; the service's answer decides nothing else.
    if (uri.starts_with("https://") && deps.open_url)
        deps.open_url(uri);
    return uri;
}

// Gives JSON null when there is no session to restore, else the three fields as sync_restore
// filled them.
ordered_json restored_session_json(const std::optional<RestoredSession>& restored) {
    if (!restored)
        return nullptr;
    ordered_json out = ordered_json::object();
    out["pickerUri"] = restored->pickerUri;
    out["mediaItemsSet"] = restored->mediaItemsSet;
    out["expireTime"] = restored->expireTime;
    return out;
}

// A 404, or a past expireTime, makes the stored session forgotten, which is a success with nothing
// to restore. Any other failure returns its error and keeps the session.
Result<std::optional<RestoredSession>> sync_restore(const SyncDeps& deps) {
    const Settings settings = deps.store->get();
    if (settings.lastSessionId.empty())
        return std::optional<RestoredSession>{};
    ASSIGN_OR_RETURN(AccessGrant grant, deps.access());
    long refused = 0;
    auto session = get_session(grant.token, grant.api, settings.lastSessionId, &refused);
    std::optional<std::string> gone_reason;
    if (!session && refused == 404)
        gone_reason = session.error().message;
    if (session && session_expired(*session))
        gone_reason = msgf("expirée le {}", "expired on {}", *session->expireTime);
    if (gone_reason) {
        push_log(*deps.sync, msgf("Session précédente indisponible ({}), oubliée.",
                                  "Previous session unavailable ({}), discarded.", *gone_reason));
        RETURN_IF_ERROR(save_session(*deps.store, "", ""));
        return std::optional<RestoredSession>{};
    }
    // A network, server or token failure says nothing about the session: it stays for the next try.
    if (!session)
        return tl::unexpected(session.error());
    set_picker_uri(*deps.sync, session->pickerUri.value_or(""));
    return std::optional<RestoredSession>(RestoredSession{
        session->pickerUri.value_or(""), session->mediaItemsSet, session->expireTime.value_or("")});
}

} // namespace velmora
