// Files entering the backup, for every subsystem that adds some (the imports, the sync): the
// destination's name, the per-run name claims ("same name, other content" becomes stem_N.ext), the
// write through a temporary file with a rename that never replaces, the modification time, the
// fingerprint index and the thumbnail.
//
// Threads: every function may run on any thread. A BackupRun is shared by the workers of one run;
// its two sets each have their own mutex, never held together nor during file work. A SourceCache
// belongs to one worker and is used on that worker's thread only; a ByteSource may be opened by any
// worker, each through its own cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/result.h"
#include "media/fingerprint.h"
#include "media/kinds.h"
#include "media/thumbnails.h"

namespace velmora {

// What one worker keeps open between its files for their sources (the zip archives of an import),
// under keys of the sources' choosing. One thread.
struct SourceCache {
    std::map<std::string, std::shared_ptr<void>> held;
};

// Where a file's bytes come from (a file on disk, a zip entry, a download): `open` gives a reader
// from the first byte, a new one at each call, through the calling worker's cache. `size` is the
// size the source states, which enters the fingerprint.
struct ByteSource {
    std::function<Result<ReadFn>(SourceCache& cache)> open;
    std::uint64_t size = 0;
};

// The content fingerprint of the source's bytes (media/fingerprint.h).
Result<std::string> source_fingerprint(const ByteSource& source, SourceCache& cache);

// The longest file name the writer gives, in bytes: room is left for a "_N" counter and ".part".
inline constexpr std::size_t kMaxNameBytes = 240;

// The text, or the fallback when it is blank; \ / : * ? " < > | and each control character (U+0000
// to U+001F, U+007F, U+0080 to U+009F) become "_", while bytes that are no UTF-8 stay as they are;
// a name of "." or ".." becomes "_" or "__", and a name longer than kMaxNameBytes is shortened
// (the extension kept, cut at a character boundary).
std::string sanitize_name(std::string_view text, std::string_view fallback);

// root/YYYY/MM/name for a dated file (UTC year and month), else root/unknown/album/name; the name and
// the album are sanitized with their fallbacks.
std::filesystem::path backup_destination(const std::filesystem::path& root, std::optional<std::int64_t> date,
                                         std::string_view name, std::string_view name_fallback,
                                         std::string_view album, std::string_view album_fallback);

// The n-th name tried for a destination: the first one for 0, else stem_n.ext beside it.
std::filesystem::path numbered_candidate(const std::filesystem::path& first, std::size_t n);

// The n for which numbered_candidate gives the file name `entry` from a first name `first_name`
// (below kMaxNameChain), or nothing when it is none of that chain's names.
std::optional<std::size_t> chain_number(std::string_view entry, std::string_view first_name);

// Where a destination name was handed out in this run, and by which content.
struct DestinationClaim {
    std::optional<std::string> fingerprint; // known when copying, and for files found on disk
    std::optional<ByteSource> source;       // the claiming file's source (an analysis computes lazily)
};

// What a run learnt of one folder's names from its one read of it (writer.cpp).
struct FolderNames;

// What one run shares with its workers: the backup folder, its fingerprint index, the names handed
// out and the contents taken.
struct BackupRun {
    BackupRun(std::filesystem::path backup_root, const std::filesystem::path& index_file)
        : root(std::move(backup_root)), index(FingerprintIndex::open(index_file)) {}

    const std::filesystem::path root;
    FingerprintIndex index;

    // Lower-cased destination paths handed out in this run.
    std::mutex destinationsMutex;
    std::unordered_map<std::string, DestinationClaim> destinations;

    // Fingerprints of the contents taken for copying in this run. A fingerprint whose copy failed
    // leaves the set again. Under the same mutex: each first destination key met in this run with
    // each content ("key\nfingerprint"), so the same name, month and content met again is told
    // apart from the same content under another name.
    std::mutex fingerprintsMutex;
    std::unordered_set<std::string> fingerprints;
    std::unordered_set<std::string> items;

    // The files this run wrote or found in place, for the run's last look at their thumbnails
    // (remake_missing_thumbnails), packed so that a run of a million files holds a few dozen MiB:
    // each one "v" (video) or "p", its path below the backup folder (or its whole path when it lies
    // elsewhere), then a NUL, which no path holds. With the files whose thumbnail failed, by path,
    // under their own mutex.
    std::mutex keptMutex;
    std::string kept;
    std::unordered_set<std::string> thumbnailFailed;

    // The folders whose names the run read to find a chain's names past a free one
    // (thumbnails_of_names_if_missing), by path: each folder is read at most once in a run, and the
    // numbered names found there serve every later look. `folderReads` counts those reads.
    std::mutex foldersMutex;
    std::unordered_map<std::string, std::shared_ptr<FolderNames>> folders;
    std::atomic<std::uint64_t> folderReads{0};
};

enum class Placement { free_name, same_in_run, same_on_disk, failed };

struct Destination {
    Placement placement = Placement::failed;
    std::filesystem::path path;
    std::string key; // the claimed name's key, for free_name and same_on_disk
    std::string error;
};

// Picks the first name, among first, stem_1.ext, stem_2.ext ..., that is neither handed out in this
// run nor present on disk, and claims it; stops early when one of them already holds the same
// content (same_in_run: another file of the run; same_on_disk: a file already in the backup). `mine`
// is the file's fingerprint, computed here on the first collision when not known yet (analysis).
Destination place_file(BackupRun& run, const std::filesystem::path& first, const ByteSource& source,
                       std::optional<std::string>& mine, SourceCache& cache);

// Takes the content for this run: false when another file of the run took it already.
bool claim_content(BackupRun& run, const std::string& fingerprint);

enum class ContentClaim {
    taken,     // the content is this file's to copy
    duplicate, // the content is in the index, or was taken by a file of another name in this run
    same_item  // an earlier file of this run had the same first destination and the same content
};

// Notes the first destination's key with the content and, unless the content is `indexed` already,
// takes it for this run; both under one lock, so of two workers holding the same item exactly one
// copies it and the other finds it present.
ContentClaim claim_item_content(BackupRun& run, const std::string& destination_key,
                                const std::string& fingerprint, bool indexed);

// Gives back the content and, when not empty, the destination name claimed for a copy that failed.
void release_claims(BackupRun& run, const std::string& fingerprint, const std::string& destination_key);

// The largest piece read from a source and written to the backup at once.
inline constexpr std::size_t kCopyChunk = 256 * 1024;

// The part file a file is written to before it takes its name: the name followed by ".part".
std::filesystem::path part_path(const std::filesystem::path& target);

// Writes `head`, then the rest of the reader's bytes, to part_path(target), puts its data on the disk
// (fsync), closes it and renames it to the target without replacing anything, then puts the folder's
// entry on the disk, so that nothing recorded after it (the fingerprint index) can name a file that
// a power cut takes back. Gives the number of bytes written. On any error the part file is removed
// and the target left alone.
Result<std::uint64_t> write_through_temp(std::string_view head, const ReadFn& rest,
                                         const std::filesystem::path& target);

// Sets only the file's last-write time to the instant. The error is the OS text, or "date out of
// range" for an instant the file clock cannot hold.
Result<void> set_modified_time(const std::filesystem::path& file, std::int64_t instant);

// Adds the fingerprint to the run's index file; a failed append is logged with the file's name.
void record_fingerprint(BackupRun& run, const std::string& fingerprint, std::string_view file_label,
                        const std::function<void(std::string_view)>& log);

// Whether an error text of the operating system says that the disk is full or the user's quota
// used up (ENOSPC, EDQUOT): nothing more can be written there until room is made.
bool is_disk_full(std::string_view error);

enum class Stored { copied, duplicate, already_present, failed };

struct StoreOutcome {
    Stored result = Stored::failed;
    std::filesystem::path path; // the written file (copied)
    std::uint64_t size = 0;     // its size on disk (copied)
    std::string error;          // the reason (failed)
    ThumbOutcome thumbnail;     // the thumbnail made here (copied, or found in place without one)
};

// What store_file tells its caller while it works.
struct StoreHooks {
    std::function<void(std::string_view)> log;
    // Runs once the file is in place, before its thumbnail is made.
    std::function<void(const StoreOutcome&)> written;
    // When set, the thumbnails are handed here (a pool of their own) instead of being made before
    // store_file returns; `thumbnail` in the outcome then stays skipped. Either way a file kept in
    // the backup gets its thumbnail, even when its job is being stopped. One call per file: a content
    // found in place under several names may hand over several. `existing` is what the maker does
    // with a thumbnail already at the file's thumbnail path: a file written here gets its own over one
    // that no other file of its folder has (ExistingThumbnail::replaced_unless_owned), a file found
    // in place keeps what is there.
    std::function<void(const std::filesystem::path& file, MediaKind kind, ExistingThumbnail existing)>
        thumbnail;
};

// The most names of one chain (first, stem_1.ext, stem_2.ext ...), more than any folder holds: past
// them a reservation gives up, and the look for files found in place goes no further, so it reaches
// every name a reservation can give.
inline constexpr std::size_t kMaxNameChain = 100000;

// The files already in the backup under the names a file with the first destination `first` takes
// (first, stem_1.ext, stem_2.ext ...): each regular one (links not followed) whose thumbnail is
// missing gets it, handed to hooks.thumbnail or made here (then a failure is kept in out.thumbnail).
// The names are looked at up to the first one with neither an entry nor a part file (or one that
// cannot be looked at); when no regular file of the content's `size` (of any size when it is not
// known) was met before it, the chain's names past it are looked at too, since the file that held an
// earlier name may have left after the content took a later one: those are the ones the run's one
// read of the folder found (BackupRun::folders; the first such look in a folder reads it, whether
// the read succeeds or not). A file that a run cut short placed under any of those names, and never
// gave its thumbnail, is found so by the next run that meets its content, whatever number its name
// took.
void thumbnails_of_names_if_missing(BackupRun& run, const std::filesystem::path& first, MediaKind kind,
                                    const StoreHooks& hooks, StoreOutcome& out,
                                    std::optional<std::uint64_t> size = std::nullopt);

// The thumbnail of a file this run wrote, handed to hooks.thumbnail or made here (a failure kept in
// out.thumbnail and noted), the file noted for remake_missing_thumbnails. A thumbnail already at its
// path that no other file of its folder has is one a file that left behind (moved or deleted without
// it, its name then reused): the file's own is made over it (ExistingThumbnail::replaced_unless_owned).
void thumbnail_of_written(BackupRun& run, const std::filesystem::path& file, MediaKind kind,
                          const StoreHooks& hooks, StoreOutcome& out);

// Notes a file the run wrote or found in place, for remake_missing_thumbnails.
void note_kept_file(BackupRun& run, const std::filesystem::path& file, MediaKind kind);

// Notes that the thumbnail of a file failed (said once already): the last look does not try it again.
// The callers' pools tell it from their tasks' outcomes.
void note_thumbnail_failed(BackupRun& run, const std::filesystem::path& file);

// The run's last look, once every thumbnail it handed over is made: each file it wrote or found in
// place that is still there and has no thumbnail now (another file of the same stem was set aside
// meanwhile and its shared thumbnail deleted) gets it made here, on the calling thread, unless its
// thumbnail failed already; `failed` is told of each failure. The list of files is emptied, so a run that
// goes on (the sync's next page) looks only at its new files next time. Answers how many thumbnails were
// made. `stop` (when given, the job's) reaches FFmpeg alone, as in the run's thumbnail pool. `left`
// (when given) is added the number of those files still there that have no thumbnail at the end
// (failed, FFmpeg absent or stopped; each file once): what the missing-thumbnails tool has to make.
std::size_t remake_missing_thumbnails(
    BackupRun& run, const std::function<void(const std::filesystem::path&, const ThumbOutcome&)>& failed,
    const std::atomic<bool>* stop = nullptr, std::uint64_t* left = nullptr);

// Brings one file into the backup, reading the source once: its first MiB is kept for the
// fingerprint and the copy goes on from the same reader. The fingerprint: a content already in the
// index or taken in this run is a duplicate, or already present when an earlier file of the run had
// the same first destination (claim_item_content); a duplicate writes nothing. Then the destination's
// folder (only while the backup folder exists: create_backup_subdirs), its name (place_file: the same
// content there is already present, and its fingerprint goes into the index), the write through a
// temporary file put on the disk before its rename, the modification time from the date when there
// is one, the fingerprint index and the thumbnail. A file found already present (at its name, or at
// the names of the first destination of a duplicate: thumbnails_of_names_if_missing) whose thumbnail
// is missing gets one. Every file written or found in place is noted for remake_missing_thumbnails.
// A failure gives back what the file claimed, so a later file with the same content can still come.
StoreOutcome store_file(BackupRun& run, const std::filesystem::path& first, const ByteSource& source,
                        std::optional<std::int64_t> date, MediaKind kind, SourceCache& cache,
                        const StoreHooks& hooks);

} // namespace velmora
