/*
 * Turns the shared Sync state into the status the interface reads and the progress payload it is
 * sent. Writers replace the status text and picker address under their own mutexes; snapshot
 * copies flags, texts, the retry list's size and the counters into a SyncStatus, which
 * sync_status_json writes out with keys in a fixed order. sync_progress_payload pairs a snapshot
 * with the log lines it drains, so each line is sent once.
 */
#include "sync/status.h"

#include "core/job.h"

#include <mutex>

namespace velmora {

ordered_json sync_status_json(const SyncStatus& status) {
    ordered_json out = ordered_json::object();
    out["running"] = status.running;
    out["paused"] = status.paused;
    out["status"] = status.status;
    out["pickerUri"] = status.pickerUri;
    out["total"] = status.total;
    out["downloaded"] = status.downloaded;
    out["skipped"] = status.skipped;
    out["failed"] = status.failed;
    out["bytes"] = status.bytes;
    out["thumbnailsMissing"] = status.thumbnailsMissing;
    out["failedItems"] = status.failedItems;
    out["waiting"] = status.waiting;
    return out;
}

void push_log(Sync& sync, std::string_view text) {
    sync.log.push(text);
}

void set_status(Sync& sync, std::string text) {
    std::lock_guard lock(sync.status_mutex);
    sync.status = std::move(text);
}

void set_picker_uri(Sync& sync, std::string uri) {
    std::lock_guard lock(sync.picker_mutex);
    sync.pickerUri = std::move(uri);
}

// The three flags are read before any lock; the locks are then nested status, picker, failures,
// the order status.h sets for every nesting. Counters are separate atomic loads, so one may move
// between two loads and the copy is not a single instant.
SyncStatus snapshot(Sync& sync) {
    SyncStatus out;
    out.running = sync.running.load();
    out.paused = sync.paused.load();
    out.waiting = sync.waiting.load();
    std::lock_guard status_lock(sync.status_mutex);
    std::lock_guard picker_lock(sync.picker_mutex);
    std::lock_guard failures_lock(sync.failures_mutex);
    out.status = sync.status;
    out.pickerUri = sync.pickerUri;
    // failedItems is the length of the retry list, which can differ from the failed counter.
    out.failedItems = sync.failures.size();
    out.total = sync.total.load();
    out.downloaded = sync.downloaded.load();
    out.skipped = sync.skipped.load();
    out.failed = sync.failed.load();
    out.bytes = sync.bytes.load();
    out.thumbnailsMissing = sync.thumbnailsMissing.load();
    return out;
}

std::vector<std::string> take_pending(Sync& sync) {
    return sync.log.take();
}

std::string sync_progress_payload(Sync& sync) {
    const SyncStatus status = snapshot(sync);
    // The snapshot comes before the drain: a line pushed between the two still goes out with this
    // payload, not lost.
    return job_progress_payload(sync_status_json(status), take_pending(sync));
}

} // namespace velmora
