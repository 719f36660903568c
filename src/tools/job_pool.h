// Data-parallel work of one tool run, in the run's own task arena.
//
// Pause is honoured without holding pool workers: an item met while the job is paused is set aside,
// the workers return to the pool, and the runner thread waits (150 ms steps) until the pause ends
// before handing the set-aside items out again. Each item still passes the usual gate: skipped
// uncounted once stop is set, otherwise counted in done before its work.
#pragma once

#include "core/job.h"

#include <cstddef>
#include <functional>
#include <tbb/task_arena.h>
#include <vector>

namespace velmora {

// Runs work(i) for every i in [0, count) that passes the gate; returns when every item was processed
// or skipped, with the number of items whose work ran (below `count` only when the stop skipped some).
// Called on the runner thread; `work` runs on the arena's workers, several at once.
std::size_t for_each_job_item(tbb::task_arena& arena, JobState& job, std::size_t count,
                              const std::function<void(std::size_t)>& work);

// The indexes of [0, count) for which keep(i) holds, in increasing order, tested in parallel with no
// gate (no pause, stop or counting).
std::vector<std::size_t> parallel_filter(tbb::task_arena& arena, std::size_t count,
                                         const std::function<bool(std::size_t)>& keep);

} // namespace velmora
