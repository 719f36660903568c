// Thumbnails made beside the copies: the writer's callers (the imports, the sync) hand each written
// file to a pool of its own, so the copy workers go on reading and writing while the pictures are
// decoded.
//
// Every file handed over gets its thumbnail, stop or not: a stop only ends the pause, it never drops
// a queued thumbnail nor cuts a picture's decode short. FFmpeg alone (videos, and photos the decoders
// refuse) follows the stop: a run is killed at once and none is started after it, the thumbnail
// left missing. So that a stop still ends soon, the queue is short (kThumbnailQueuePerWorker per
// thread) and add() waits for room.
//
// Threads: add() and finish() may be called from any thread but the pool's own (add() may wait for
// them); the pool's threads run the thumbnails and the callers' `done` functions. The destructor
// finishes the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "media/kinds.h"
#include "media/thumbnails.h"

namespace velmora {

// One thumbnail to make, and what to do once it is made, skipped or failed.
struct ThumbnailTask {
    std::filesystem::path file;
    MediaKind kind = MediaKind::photo;
    std::function<void(const ThumbOutcome&)> done; // may be null
    // What is done with a thumbnail already at the file's thumbnail path (make_thumbnail).
    ExistingThumbnail existing = ExistingThumbnail::kept;
};

// The number of thumbnail threads: one per core, at least one.
std::size_t thumbnail_worker_count();

// How many thumbnails may wait in the queue per thread, beside the one each thread is making.
inline constexpr std::size_t kThumbnailQueuePerWorker = 2;

// What a pool holds at one moment.
struct ThumbnailPoolLoad {
    std::size_t queued = 0;  // waiting in the queue
    std::size_t running = 0; // taken by a thread (held by the pause, or being made)
    std::size_t waiting = 0; // add() calls waiting for room in the queue
};

class ThumbnailPool {
  public:
    // Starts `workers` threads (at least one) that make the thumbnails of files in `backup_root`.
    // Each passes the pause gate before a thumbnail: it holds while `paused` reads true and `stop`
    // does not; once `stop` reads true the threads make every thumbnail left without holding. Both
    // flags must outlive the pool.
    ThumbnailPool(std::filesystem::path backup_root, std::size_t workers, const std::atomic<bool>& paused,
                  const std::atomic<bool>& stop);
    ThumbnailPool(const ThumbnailPool&) = delete;
    ThumbnailPool& operator=(const ThumbnailPool&) = delete;
    ~ThumbnailPool();

    // Queues a thumbnail, waiting while the queue holds capacity() of them. After finish() the
    // thumbnail is made at once on the caller's thread.
    void add(ThumbnailTask task);

    // Returns when every queued thumbnail was made and the threads have ended.
    void finish();

    // The most thumbnails the queue holds: kThumbnailQueuePerWorker per thread.
    std::size_t capacity() const { return m_capacity; }

    ThumbnailPoolLoad load() const;

  private:
    void work();
    ThumbOutcome make(const ThumbnailTask& task) const;

    const std::filesystem::path m_root;
    const std::atomic<bool>& m_paused;
    const std::atomic<bool>& m_stop;
    std::size_t m_capacity = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready; // a task was queued, or the pool closes
    std::condition_variable m_room;  // a task left the queue, or the pool closes
    std::deque<ThumbnailTask> m_queue;
    std::size_t m_running = 0;
    std::size_t m_waiting = 0;
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};

} // namespace velmora
