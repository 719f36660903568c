/*
 * Spreads one tool run's per-item work over its task arena. for_each_job_item works in rounds: the
 * runner thread waits out a pause, then hands the pending items out one per task. Items met during
 * a pause or hold are set aside and become the next round. parallel_filter marks each index in
 * parallel with no gate, then collects the kept indexes in order.
 */
#include "tools/job_pool.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <tbb/blocked_range.h>
#include <tbb/concurrent_vector.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace velmora {

std::size_t for_each_job_item(tbb::task_arena& arena, JobState& job, std::size_t count,
                              const std::function<void(std::size_t)>& work) {
    // Counts only items whose work ran. Deferred items return in a later round, so this falls
    // below count only through stop.
    std::atomic<std::size_t> worked{0};
    std::vector<std::size_t> pending(count);
    std::iota(pending.begin(), pending.end(), std::size_t{0});
    while (!pending.empty()) {
        // The wait happens here, on the runner thread, so no worker is held; once stop is set, the
        // round skips every item.
        pause_gate(job.paused, job.stop, kPausePoll);
        tbb::concurrent_vector<std::size_t> deferred;
        arena.execute([&] {
            // One item per task: items are whole files, and a pause must reach every waiting item.
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, pending.size(), 1),
                [&](const tbb::blocked_range<std::size_t>& range) {
                    for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        if (job.stop.load())
                            continue;
                        if (job.paused.load() || job_hold_defers(job.stop)) {
                            deferred.push_back(pending[i]);
                            continue;
                        }
                        job.done.fetch_add(1);
                        worked.fetch_add(1);
                        work(pending[i]);
                    }
                },
                tbb::simple_partitioner());
        });
        pending.assign(deferred.begin(), deferred.end());
        // The concurrent_vector's order depends on the workers, so sorting sends deferred items
        // out by index, e.g. {7,2,5} as {2,5,7}.
        std::sort(pending.begin(), pending.end());
    }
    return worked.load();
}

std::vector<std::size_t> parallel_filter(tbb::task_arena& arena, std::size_t count,
                                         const std::function<bool(std::size_t)>& keep) {
    // Uses char rather than vector<bool>, so workers writing neighbouring indexes touch separate
    // bytes.
    std::vector<char> kept(count, 0);
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i != range.end(); ++i)
                                  kept[i] = keep(i) ? 1 : 0;
                          });
    });
    std::vector<std::size_t> result;
    for (std::size_t i = 0; i < count; ++i)
        if (kept[i] != 0)
            result.push_back(i);
    return result;
}

} // namespace velmora
