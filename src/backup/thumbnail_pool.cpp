#include "backup/thumbnail_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/job.h"

namespace velmora {

namespace {

constexpr std::chrono::milliseconds kThumbnailPausePoll{200};

void finish_thumbnail_task(const ThumbnailTask& task, const ThumbOutcome& outcome) {
    if (task.done)
        task.done(outcome);
}

} // namespace

std::size_t thumbnail_worker_count() {
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

ThumbnailPool::ThumbnailPool(std::filesystem::path backup_root, std::size_t workers,
                             const std::atomic<bool>& paused, const std::atomic<bool>& stop)
    : m_root(std::move(backup_root)), m_paused(paused), m_stop(stop) {
    workers = std::max<std::size_t>(1, workers);
    m_capacity = workers * kThumbnailQueuePerWorker;
    m_threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        m_threads.emplace_back([this] { work(); });
}

ThumbnailPool::~ThumbnailPool() {
    finish();
}

void ThumbnailPool::add(ThumbnailTask task) {
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_room.wait(lock, [this] { return m_closing || m_queue.size() < m_capacity; });
        --m_waiting;
        if (!m_closing) {
            m_queue.push_back(std::move(task));
            m_ready.notify_one();
            return;
        }
    }
    // No thread is left to take it: made here, so no written file goes without its thumbnail.
    finish_thumbnail_task(task, make(task));
}

void ThumbnailPool::finish() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_ready.notify_all();
    m_room.notify_all();
    for (std::thread& thread : m_threads)
        if (thread.joinable())
            thread.join();
    m_threads.clear();
}

ThumbnailPoolLoad ThumbnailPool::load() const {
    std::lock_guard lock(m_mutex);
    return {m_queue.size(), m_running, m_waiting};
}

ThumbOutcome ThumbnailPool::make(const ThumbnailTask& task) const {
    try {
        // The file is in the backup already, and a stop must not leave it without its thumbnail: a
        // picture is decoded whatever the stop says (make_thumbnail bounds that work). FFmpeg alone
        // follows the stop, since its limits catch a hang, not slowness: it is killed at once and
        // the thumbnail is left to the missing-thumbnails tool (the run says how many).
        return make_thumbnail(m_root, task.file, task.kind, &m_stop, task.existing, ThumbStop::ffmpeg_only);
    } catch (const std::exception& e) {
        return {ThumbResult::failed, e.what()};
    }
}

void ThumbnailPool::work() {
    for (;;) {
        ThumbnailTask task;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_closing || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_running;
        }
        m_room.notify_one();
        // A stop ends the hold of a pause; the thumbnail is made either way.
        (void)pause_gate(m_paused, m_stop, kThumbnailPausePoll);
        finish_thumbnail_task(task, make(task));
        std::lock_guard lock(m_mutex);
        --m_running;
    }
}

} // namespace velmora
