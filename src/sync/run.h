// The long work of the sync: the run (blocks of picked items, polling, pages, resumption), the
// downloads of the picked items with their retries, the retry of failed items, the picker-session
// commands and the reset of the fingerprint index.
//
// The run and the retry are jobs of the shared lifecycle (core/job.h): a job thread and a progress
// thread (launch_sync, launch_retry); the downloads run on min(threads, 8) workers and enter the
// backup through the backup writer (backup/reserved.h). Flags and counters of Sync are atomics; its
// texts and lists are locked one at a time.
#pragma once

#include "backup/writer.h"
#include "core/job.h"
#include "core/result.h"
#include "settings/store.h"
#include "sync/accounts.h"
#include "sync/picker.h"
#include "sync/state.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// What a run, a retry and their downloads work with.
struct SyncDeps {
    std::shared_ptr<Sync> sync;
    std::shared_ptr<Store> store;
    // The access token with the API and download clients (get_access_token in the program).
    std::function<Result<AccessGrant>()> access;
    // The waits between polls and between attempts (tests pass one that returns at once).
    std::function<void(std::chrono::milliseconds)> sleep;
    // sync-progress and sync-done.
    EmitFn emit;
    // The after-backup automation, after a run that ended normally and kept at least one file.
    std::function<void()> afterBackup;
    // sync-index.txt in the data folder.
    std::filesystem::path index_file;
    // Opens https picker pages in the browser (sync_new_session); may be empty.
    std::function<void(const std::string&)> open_url;
};

// The deps of the program: get_access_token, real sleeps, the index file of the data folder.
SyncDeps sync_deps(std::shared_ptr<Sync> sync, std::shared_ptr<Store> store, EmitFn emit,
                   std::function<void()> after_backup, std::function<void(const std::string&)> open_url);

// How often the progress thread sends sync-progress.
inline constexpr std::chrono::milliseconds kSyncProgressPeriod{300};

// How long the run and the workers sleep between looks while the sync is paused.
inline constexpr std::chrono::milliseconds kSyncPausePoll{200};

// The file name of an item: its filename when not blank, else its id ("_" without one), made safe
// by the backup writer's sanitize_name.
std::string item_name(const Item& item);

// Counts the failure, keeps a copy of the item for a retry unless stop was asked, and logs it.
void record_download_failure(Sync& sync, const Item& item, const std::string& name, const std::string& error);

// Downloads the items into the run's backup folder on min(threads, 8) workers (1 for 0); the run's
// fingerprint index holds the ids and contents already kept. The thumbnails of the kept photos are
// made beside the downloads on a pool of one thread per core; a stop ends the downloads, never the
// thumbnails of the files already kept. Returns when every worker has ended and the last thumbnail
// was made.
void download_items(const SyncDeps& deps, const std::vector<Item>& items, BackupRun& run);

// The body of a run; nothing (also when stopped) or the error that ended it.
Result<void> run_sync(const SyncDeps& deps);

// Creates a session, stores its id (page token cleared) and shows its picker address.
Result<void> open_new_session(const SyncDeps& deps);

// The sync thread's body (run_job_thread): run_sync, the failures hint, running back to false, the
// last progress event, the after-backup automation when the run ended normally and kept a file,
// sync-done.
void run_sync_thread(const SyncDeps& deps);

// The retry thread's body (run_job_thread): downloads the failures list again, then ends like the run
// without the automation.
void retry_failures(const SyncDeps& deps);

// Claim the sync's job (refusing "Une synchronisation est déjà en cours" / "A sync is already
// running"), reset what the start resets, and start the progress thread and the run (or retry)
// thread on the shared lifecycle. The caller made the busy check.
Result<void> launch_sync(const SyncDeps& deps);
Result<void> launch_retry(const SyncDeps& deps);

// Pause and stop while something runs; nothing otherwise.
void pause_sync(Sync& sync, bool paused);
void stop_sync(Sync& sync);

// Sets the index file aside as sync-index-YYYYMMDD-HHMMSS.txt.bak beside it. The answer is the
// message text ("Index already empty" when there is no file); the error is the OS text. The caller
// made the busy check.
Result<std::string> reset_index(const std::filesystem::path& index_file);

// sync_new_session: the new session's picker address (opened in the browser when it is https).
Result<std::string> sync_new_session(const SyncDeps& deps);

// What sync_restore answers about the stored session.
struct RestoredSession {
    std::string pickerUri;
    bool mediaItemsSet = false;
    std::string expireTime;
};
ordered_json restored_session_json(const std::optional<RestoredSession>& restored);

// sync_restore: nullopt when no session is stored or it was forgotten (gone at the service: 404 or
// expired); a token, network or server failure is answered as the error and keeps the session.
Result<std::optional<RestoredSession>> sync_restore(const SyncDeps& deps);

} // namespace velmora
