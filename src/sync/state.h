// The one shared state of the Google Photos sync, created once with the application and shared by the
// command handlers, the sync's threads and the sign-in.
#pragma once

#include "core/job.h"
#include "sync/picker.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

// At most this many log lines wait for the next progress event; the oldest go first.
inline constexpr std::size_t kSyncLogLimit = 5000;

// Fields in their fixed order. Each text or list has a mutex of its own; flags and counters are
// atomics. A new Sync is empty, with every counter 0 and every flag false.
struct Sync {
    // One-line status shown by the interface.
    std::mutex status_mutex;
    std::string status;
    // Address of the Picker page of the current session; empty when there is none.
    std::mutex picker_mutex;
    std::string pickerUri;
    // Log lines not yet sent with a progress event (at most kSyncLogLimit), under their own lock.
    JobLog log{kSyncLogLimit};
    // The picked items whose download failed, kept whole for a retry.
    std::mutex failures_mutex;
    std::vector<Item> failures;
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> bytes{0};
    // Files of the run (downloaded, or found in place) left without a thumbnail at the end of their
    // page: failed, FFmpeg absent, or stopped.
    std::atomic<std::uint64_t> thumbnailsMissing{0};
    // Guards no data: held around every read-change-write of accounts.json. Never taken while the
    // settings store's lock is held.
    std::mutex accountsLock;
    // Set by sync_cancel_connect to end a sign-in that waits; cleared when a sign-in starts.
    std::atomic<bool> cancelConnect{false};
    // A sync run or a retry runs: the job flags of the shared lifecycle (core/job.h).
    std::atomic<bool> running{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
    // The run asks the service whether the user has finished picking (a session not yet set); false
    // while it lists or downloads, and between runs.
    std::atomic<bool> waiting{false};
    // Set by the first download that fails on a full disk (or a used-up quota): the workers take no
    // further item and the run or the retry ends. Cleared when a run or a retry starts.
    std::atomic<bool> diskFull{false};
};

} // namespace velmora
