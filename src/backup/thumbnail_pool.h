// Thumbnails made beside the copies: the writer's callers (the imports) hand each written file to a
// pool of its own, so the copy workers go on reading and writing while the pictures are decoded.
//
// Threads: add() and finish() may be called from any thread; the pool's threads run the thumbnails
// and the callers' `done` functions. The destructor finishes the pool.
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

// One thumbnail to make, and what to do once it is made, skipped, failed or dropped.
struct ThumbnailTask {
    std::filesystem::path file;
    MediaKind kind = MediaKind::photo;
    std::function<void(const ThumbOutcome&)> done; // may be null
};

// The number of thumbnail threads: one per core, at least one.
std::size_t thumbnail_worker_count();

class ThumbnailPool {
  public:
    // Starts `workers` threads (at least one) that make the thumbnails of files in `backup_root`.
    // Each passes the pause gate before a thumbnail; once `stop` reads true the running thumbnail is
    // abandoned (make_thumbnail's cancel) and the queued ones are dropped, their `done` called with
    // skipped. Both flags must outlive the pool.
    ThumbnailPool(std::filesystem::path backup_root, std::size_t workers, const std::atomic<bool>& paused,
                  const std::atomic<bool>& stop);
    ThumbnailPool(const ThumbnailPool&) = delete;
    ThumbnailPool& operator=(const ThumbnailPool&) = delete;
    ~ThumbnailPool();

    // Queues a thumbnail; after finish() it is dropped at once (done called with skipped).
    void add(ThumbnailTask task);

    // Returns when every queued thumbnail was made or dropped and the threads have ended.
    void finish();

  private:
    void work();

    const std::filesystem::path m_root;
    const std::atomic<bool>& m_paused;
    const std::atomic<bool>& m_stop;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<ThumbnailTask> m_queue;
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};

} // namespace velmora
