// The tools that bring files already in the backup up to date: missing thumbnails and the
// fingerprints of existing files. Both run on the tool runner's thread, spread their per-file work
// over the run's arena, honour pause and stop, and always end with a result.
#pragma once

#include "core/job.h"
#include "core/json.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <tbb/task_arena.h>
#include <vector>

namespace velmora {

// The photos and videos below the root (list_media_tree, by the whole path), in walk order; the walk
// waits while the job is paused and ends at its stop (walk_gate), with the files found so far.
// `ended`, when given, is set when the stop ended the walk before it listed every file.
std::vector<std::filesystem::path> media_list(const std::filesystem::path& root, JobState& job,
                                              bool* ended = nullptr);

// What a run that the stop cut adds to its result, so that it never reads as whole: "stopped":true,
// "reached" (the items whose work ran), "total" (the items it set out to do) and, when the stop came
// during the listing, "listingStopped":true (then "total" counts only what was listed before the stop).
// A run that reached every item of a whole listing gets none of them, whatever the stop flag says.
void add_stop_members(json& result, bool listing_cut, std::size_t reached, std::size_t total);

// The failed files that a thumbs_missing result names; the others are counted only (and logged).
inline constexpr std::size_t kThumbFailuresNamed = 200;

// "thumbs_missing": makes the thumbnail of every photo and video that has none.
// Result {"created", "failed", "files", "failures"}: each failure {"path" (the backup key), "error"},
// at most kThumbFailuresNamed of them, in key order. Every failure is also logged. A stopped run adds
// the stop members (add_stop_members), "total" being the number of missing thumbnails found.
json thumbs_missing(tbb::task_arena& arena, const std::filesystem::path& root, JobState& job);

// "index_existing": adds the content fingerprint of every photo and video to the index file.
// Result {"added", "failed", "files"}; `failed` counts fingerprints the index file did not take
// (each logged), which are not counted as added. A stopped run adds the stop members
// (add_stop_members), "reached" being the files read and "total" the files listed.
json index_existing(tbb::task_arena& arena, const std::filesystem::path& root, JobState& job,
                    const std::filesystem::path& index_file);

} // namespace velmora
