// The status of the sync: the snapshot the interface reads, its texts and the progress payload. The
// log lines wait in Sync::log (a JobLog of the shared job lifecycle) until a progress event takes
// them.
//
// Every function may run on any thread; each takes one of the locks of Sync at a time, except the
// snapshot, which nests status, picker address and failures in that order.
#pragma once

#include "core/json.h"
#include "sync/state.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct SyncStatus {
    bool running = false;
    bool paused = false;
    std::string status;
    std::string pickerUri;
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes = 0;
    std::uint64_t failedItems = 0;
    std::uint64_t thumbnailsMissing = 0;
    // The run waits for the user's picking on the Google page (Sync::waiting).
    bool waiting = false;

    bool operator==(const SyncStatus&) const = default;
};

// Keys in declaration order.
ordered_json sync_status_json(const SyncStatus& status);

// Appends "HH:MM:SS text" (local time), keeping the newest kSyncLogLimit lines.
void push_log(Sync& sync, std::string_view text);
void set_status(Sync& sync, std::string text);
// The empty text clears the picker address.
void set_picker_uri(Sync& sync, std::string uri);
SyncStatus snapshot(Sync& sync);
// Removes and returns the waiting log lines, oldest first.
std::vector<std::string> take_pending(Sync& sync);

// The sync-progress payload now: [snapshot, the waiting lines it takes].
std::string sync_progress_payload(Sync& sync);

} // namespace velmora
