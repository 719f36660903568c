#include "tools/maintenance.h"

#include "core/format.h"
#include "core/lang.h"
#include "media/fingerprint.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "media/walk.h"
#include "tools/job_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

std::vector<std::filesystem::path> media_list(const std::filesystem::path& root, JobState& job, bool* ended) {
    std::vector<std::filesystem::path> result;
    for (auto& file : list_media_tree_gated(root, walk_gate(job, ended))) {
        const std::string text = path_text(file);
        if (is_photo(text) || is_video(text))
            result.push_back(std::move(file));
    }
    return result;
}

void add_stop_members(json& result, bool listing_cut, std::size_t reached, std::size_t total) {
    if (!listing_cut && reached >= total)
        return;
    result["stopped"] = true;
    result["reached"] = static_cast<std::uint64_t>(reached);
    result["total"] = static_cast<std::uint64_t>(total);
    if (listing_cut)
        result["listingStopped"] = true;
}

json thumbs_missing(tbb::task_arena& arena, const std::filesystem::path& root, JobState& job) {
    job.set_status(msg("Recherche des vignettes manquantes…", "Looking for missing thumbnails…"));
    // The clean-up walks the thumbnails through the job's gate too; a stop there is seen by the
    // listing's first look.
    if (const std::uint64_t removed = remove_stale_thumbnail_files(root, kStaleThumbnailAge, walk_gate(job));
        removed > 0)
        job.log(msgf("Vignettes temporaires abandonnées supprimées : {}",
                     "Abandoned temporary thumbnails removed: {}", removed));
    bool listing_cut = false;
    const auto files = media_list(root, job, &listing_cut);
    // One query per file for its thumbnail, part of the listing: a stop ends it as it ends the walk, and
    // the files it did not look at are left out of the missing ones.
    std::atomic<bool> lookup_cut{false};
    const auto missing_at = parallel_filter(arena, files.size(), [&](std::size_t i) {
        if (job.stop.load()) {
            lookup_cut.store(true);
            return false;
        }
        return thumbnail_missing(root, files[i]);
    });
    listing_cut = listing_cut || lookup_cut.load();
    job.total.store(missing_at.size());
    job.set_status(msgf("Création de {} (sur {}) :", "Creating {} (out of {}):",
                        counted(missing_at.size(), "vignette manquante", "vignettes manquantes",
                                "missing thumbnail", "missing thumbnails"),
                        counted(files.size(), "fichier", "fichiers", "file", "files")));

    std::atomic<std::uint64_t> created{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::size_t> cut{0};
    // Every failure (backup key, error), for the result to name them; the workers add under the lock.
    std::mutex failures_mutex;
    std::vector<std::pair<std::string, std::string>> failures;
    const std::size_t reached = for_each_job_item(arena, job, missing_at.size(), [&](std::size_t i) {
        const auto& file = files[missing_at[i]];
        const ThumbOutcome outcome = make_thumbnail(root, file, media_kind(path_text(file)), &job.stop);
        if (outcome.result == ThumbResult::made) {
            created.fetch_add(1);
        } else if (outcome.result == ThumbResult::skipped && job.stop.load()) {
            // The stop cut this thumbnail: the file was not reached, neither in the answer nor in the
            // job's done count, so the bar's last count is the answer's.
            cut.fetch_add(1);
            job.done.fetch_sub(1);
        } else if (outcome.result == ThumbResult::failed) {
            failed.fetch_add(1);
            std::string key = relative_slash_path(file, root);
            job.log(msgf("Vignette impossible : {} ({})", "Thumbnail failed: {} ({})", key, outcome.message));
            const std::lock_guard lock(failures_mutex);
            failures.emplace_back(std::move(key), outcome.message);
        }
    });
    std::sort(failures.begin(), failures.end());
    json named = json::array();
    for (std::size_t i = 0; i < failures.size() && i < kThumbFailuresNamed; ++i)
        named.push_back(json{{"path", failures[i].first}, {"error", failures[i].second}});
    json result = json::object();
    result["created"] = created.load();
    result["failed"] = failed.load();
    result["files"] = static_cast<std::uint64_t>(files.size());
    result["failures"] = std::move(named);
    add_stop_members(result, listing_cut, reached - cut.load(), missing_at.size());
    return result;
}

json index_existing(tbb::task_arena& arena, const std::filesystem::path& root, JobState& job,
                    const std::filesystem::path& index_file) {
    bool listing_cut = false;
    const auto files = media_list(root, job, &listing_cut);
    job.total.store(files.size());
    job.set_status(msg("Calcul des empreintes…", "Computing fingerprints…"));
    FingerprintIndex index = FingerprintIndex::open(index_file);

    std::atomic<std::uint64_t> added{0};
    std::atomic<std::uint64_t> failed{0};
    const std::size_t reached = for_each_job_item(arena, job, files.size(), [&](std::size_t i) {
        // A file that cannot be read or fingerprinted is skipped without a word.
        auto key = file_fingerprint(files[i]);
        if (!key || index.contains(*key))
            return;
        if (auto inserted = index.insert(*key); !inserted) {
            failed.fetch_add(1);
            job.log(msgf("Empreinte non enregistrée : {} ({})", "Fingerprint not saved: {} ({})",
                         relative_slash_path(files[i], root), inserted.error().message));
            return;
        }
        added.fetch_add(1);
    });
    json result = json::object();
    result["added"] = added.load();
    result["failed"] = failed.load();
    result["files"] = static_cast<std::uint64_t>(files.size());
    add_stop_members(result, listing_cut, reached, files.size());
    return result;
}

} // namespace velmora
