#include "backup/thumbnail_pool.h"

#include <algorithm>
#include <chrono>

#include "core/job.h"

namespace velmora {

namespace {

constexpr std::chrono::milliseconds kThumbnailPausePoll{200};

void finish_task(const ThumbnailTask& task, const ThumbOutcome& outcome) {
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
    m_threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        m_threads.emplace_back([this] { work(); });
}

ThumbnailPool::~ThumbnailPool() {
    finish();
}

void ThumbnailPool::add(ThumbnailTask task) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_closing) {
            m_queue.push_back(std::move(task));
            m_ready.notify_one();
            return;
        }
    }
    finish_task(task, {});
}

void ThumbnailPool::finish() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_ready.notify_all();
    for (std::thread& thread : m_threads)
        if (thread.joinable())
            thread.join();
    m_threads.clear();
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
        }
        ThumbOutcome outcome;
        if (pause_gate(m_paused, m_stop, kThumbnailPausePoll)) {
            try {
                outcome = make_thumbnail(m_root, task.file, task.kind, &m_stop);
            } catch (const std::exception& e) {
                outcome = {ThumbResult::failed, e.what()};
            }
        }
        finish_task(task, outcome);
    }
}

} // namespace velmora
