// Thumbnails under `vignettes` in the backup folder, FFmpeg discovery, and the missing-thumbnail
// count and worker.
//
// Every function that takes both paths takes the backup folder first (`backup_dir`) and the media
// file second (`media_file`); both are full paths.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/job.h"
#include "core/real_dir.h"
#include "core/result.h"
#include "media/kinds.h"

namespace velmora {

// The thumbnail folder: backup_dir/vignettes, then YYYY/MM when the path relative to the backup
// folder has at least three components of which the first is four ASCII digits and the second two
// (no month range test), else the relative parent folder when it is not empty, else `unknown` (also
// for a file outside the backup folder). Pure path computation.
std::filesystem::path thumb_dir(const std::filesystem::path& backup_dir,
                                const std::filesystem::path& media_file);

// The components of thumb_dir below the backup folder, "vignettes" first. The thumbnail makers
// enter them one by one without following links (RealDir), so no thumbnail is written outside the
// backup through a linked folder.
std::vector<std::string> thumb_dir_parts(const std::filesystem::path& backup_dir,
                                         const std::filesystem::path& media_file);

// thumb_folder joined with the media file's name cut before its last "." (the whole name when it
// has none or only a leading one) and ".jpg": a.jpg and a.png share one thumbnail.
std::filesystem::path thumb_path(const std::filesystem::path& thumb_folder,
                                 const std::filesystem::path& media_file);

// thumb_path(thumb_dir(backup_dir, media_file), media_file).
std::filesystem::path thumbnail_file(const std::filesystem::path& backup_dir,
                                     const std::filesystem::path& media_file);

enum class ThumbResult { made, skipped, failed };

struct ThumbOutcome {
    ThumbResult result = ThumbResult::skipped;
    std::string message; // the failure text (interface language or the system's), else empty
};

// The largest picture an image decoder may have to hold for one thumbnail: 100 megapixels. For a
// sequential (baseline) JPEG that is the picture after the decoder's shrink on load (1/2, 1/4 or
// 1/8, as for the thumbnail), so any baseline JPEG passes; a progressive JPEG holds all its
// coefficients and PNG, GIF, BMP, TIFF, WebP and HEIF decode the whole picture, so there it is the
// picture itself.
inline constexpr std::uint64_t kThumbMaxPixels = 100'000'000;
// The memory that all image decodes of the process (import workers, sync, tools) may hold together:
// 1 GiB, estimated from each header (pixels held x bands x bytes per sample, x2 for the 16-bit
// coefficients of a progressive JPEG; with the file's bytes for a JPEG read whole). A decode waits
// until its share is free.
inline constexpr std::uint64_t kThumbDecodeBudget = std::uint64_t{1} << 30;
// An image decode that takes longer than this is abandoned, like an FFmpeg try.
inline constexpr std::chrono::seconds kThumbDecodeLimit{30};

// Starts libvips once for the process, with the settings every decoder of ours relies on: no cache of
// results (a file may change between two reads of the same name), one thread per picture inside
// libvips (our own pools run pictures side by side), and the loaders libvips marks untrusted blocked
// (a photo named .png that holds SVG, PDF... is refused, never parsed). Any thread; later calls do nothing.
void init_vips();

// The line of a libvips error text that says what went wrong: the first line of its last message,
// trimmed. The text is the error buffer, which every thread shares: messages of other calls may stand
// before this call's own, and the decoders' message often follows the source's complaints ("source:
// bad seek to 853"). A line that begins with a blank or "(" continues the message above it, as the
// error code libvips writes after a multi-line libheif text does: "heif: Invalid input: Unexpected
// end of file…" is kept, not " (2.100)". Empty when the text holds nothing but blanks.
std::string vips_error_line(std::string_view buffer);

// Whether libvips may open the file: its leading bytes are those of a photo format we decode (JPEG,
// PNG, GIF, BMP, TIFF, WebP, HEIF; the name is not looked at) and the loader libvips would choose is
// that format's own (ImageMagick's for BMP only, which has no other). Every libvips open of a photo
// asks this first. False when the file cannot be read. Any thread.
bool vips_may_open(const std::filesystem::path& file);

// What make_thumbnail does with a thumbnail already at the media file's thumbnail path.
enum class ExistingThumbnail {
    // Left as it is, whatever it shows: the missing-thumbnail tool, the repairs, a file found in place.
    kept,
    // For a file that a writer has just placed (an import, a sync, a kept copy moved): a regular file
    // there that no other file of the media file's folder has (a file of the same stem whose extension
    // is a photo's or a video's, written all in lower or all in upper case; one metadata read per such
    // name, the folder never read whole) was left by a file that is gone (moved or deleted without its
    // thumbnail) and shows another picture. The new thumbnail is renamed over it in the held thumbnail
    // folder, only while that name still holds the file judged, so the name always holds a whole
    // thumbnail; when none can be made (a failure, a video without FFmpeg), that left one is removed
    // (taken aside first, so only the file judged goes). One that another file has, or anything but a
    // regular file, is kept.
    replaced_unless_owned,
};

// Makes the thumbnail of one media file, at most 320 x 320, JPEG quality 80. Skipped when something
// already exists at the thumbnail path (kept, as `existing` says), for a video when FFmpeg is missing,
// and when `cancel` (when given) turns true: the running decode is abandoned and FFmpeg killed
// within about 100 ms. Photos go through libvips (JPEG, PNG, GIF, BMP, TIFF, WebP, HEIC; upright by
// their EXIF orientation; grey and colour JPEGs are decoded by libjpeg itself, with the same shrink on
// load and the same bytes as a result) after their header was checked against kThumbMaxPixels and
// their share of kThumbDecodeBudget was taken; too large → failed "image trop grande ({} x {})" / "image too
// large
// ({} x {})", FFmpeg not tried. Videos, and photos the decoder refuses, go through FFmpeg (each run
// held to ffmpeg_run_policy()). A photo that neither can read → failed with the decoder's own error, followed
// by FFmpeg's outcome when FFmpeg ran. The JPEG is encoded in memory, then written under a temporary name in
// the thumbnail folder (removed on every failure) and renamed into place without replacing, so a crash never
// leaves a partial thumbnail and two makers leave one whole file. Any thread, many at once; blocks for the
// decoding or for FFmpeg. With ThumbStop::ffmpeg_only, `cancel` reaches FFmpeg alone: once it reads true a
// running FFmpeg is killed within about 100 ms and none is started (skipped), while a picture decode goes on.
enum class ThumbStop { everything, ffmpeg_only };
ThumbOutcome make_thumbnail(const std::filesystem::path& backup_dir, const std::filesystem::path& media_file,
                            MediaKind kind, const std::atomic<bool>* cancel = nullptr,
                            ExistingThumbnail existing = ExistingThumbnail::kept,
                            ThumbStop reach = ThumbStop::everything);

// The most memory that thumbnail decodes held together at any moment since the process started
// (by their header estimates); never above kThumbDecodeBudget.
std::uint64_t thumbnail_decode_peak();

// Hidden temporary thumbnails (".<16 hex digits>.tmp.jpg" under backup_dir/vignettes) last written
// at least `min_age` ago: what a maker killed mid-way left behind (a running maker holds its file for
// about a minute at most). Removes them, following no link, and answers how many went. `go_on`, when
// set, is a job's walk gate (core/job.h walk_gate), asked before each folder and every
// kTreeWalkGateEntries entries within one: its no ends the walk there, the rest left for a later run.
inline constexpr std::chrono::minutes kStaleThumbnailAge{10};
std::uint64_t remove_stale_thumbnail_files(const std::filesystem::path& backup_dir,
                                           std::chrono::seconds min_age = kStaleThumbnailAge,
                                           const std::function<bool()>& go_on = {});

// At the start of a run that makes thumbnails (an import, a sync): removes every hidden temporary
// thumbnail that remove_stale_thumbnail_files would, whatever its age (written before the run
// started, by a maker that was stopped), but only while no thumbnail is being made in the process:
// when a maker of another job is at work, nothing is removed (0). A maker that starts meanwhile waits
// for the clean-up to end. Any thread; walks backup_dir/vignettes, asking `go_on` (when set) as
// remove_stale_thumbnail_files does: asked while every maker waits, it answers at once (the stop
// alone) and never holds for a pause.
std::uint64_t remove_abandoned_thumbnail_files(const std::filesystem::path& backup_dir,
                                               const std::function<bool()>& go_on = {});

// Removes from the held thumbnail folder every regular file (never a link or a folder) whose name is
// one of the hidden temporary names above, whatever its age: what a maker or remove_unowned_thumbnail
// cut by a kill left there. Only while no thumbnail is being made in the process: nullopt then, and
// when the folder cannot be listed. Answers how many went. Any thread.
std::optional<std::uint64_t> remove_private_thumbnail_names(const RealDir& folder);

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The width and height a photo's header announces, without decoding a pixel: the format is guessed
// from the leading bytes (JPEG, PNG, GIF, BMP, TIFF, WebP). A JPEG's frame header (looked for in its
// first 16 MiB and 1,000 segments) and a PNG's IHDR are read here, the other headers by the image
// decoders. HEIF/HEIC, unknown content, a side of 0 and any failure give nothing. Any thread.
std::optional<PictureSize> picture_size(const std::filesystem::path& file);
// The same, for a file already opened (as open_regular_fd opens it): what is read is that file,
// whatever its path names meanwhile.
std::optional<PictureSize> picture_size(OpenFile opened);

// The width and height of a JPEG's frame header alone, by the rule picture_size reads JPEG with: the
// segments walked from the start (at most 1,000, and 16 MiB into the file; at most 4,096 fill bytes
// before a marker), a side of 0, another format, a file that is not a regular one (never waited for)
// and any failure give nothing. Any thread.
std::optional<PictureSize> jpeg_header_size(const std::filesystem::path& file);

// Removes the media file's thumbnail; every error (a missing file included) is ignored.
void delete_thumbnail(const std::filesystem::path& backup_dir, const std::filesystem::path& media_file);

// The files that have a thumbnail at this moment, as the caller finds them; nullopt when it cannot
// tell (a folder it reads could not be read).
using ThumbnailOwnersNow = std::function<std::optional<std::vector<std::filesystem::path>>()>;

// The thumbnail the media file has now, as a step that moves the file or removes its thumbnail judges
// it: its folder reached from the held backup folder one component at a time without following a
// link, and the entry there read without following one. nullopt when there is none, it is not a
// regular file, or it cannot be read. `media_file` is a full path below backup.path(). Any thread.
std::optional<FileInfo> thumbnail_seen(const RealDir& backup, const std::filesystem::path& media_file);

// What remove_unowned_thumbnail did.
enum class ThumbnailRemoval {
    removed, // no file has it: gone
    kept,    // a file has it (or it could not be told): made again or put back
    left,    // the name held another file than the one judged: put back untouched
    none,    // nothing under the name, or its folder could not be reached
};

// Removes the thumbnail of a media file that left the backup, unless a file still has it, while
// writers may add files that share it (same folder and stem). Only the thumbnail `judged` (as
// thumbnail_seen found it, before the file left) is removed: its folder is reached again from the
// held backup folder without following links, and the thumbnail is first taken aside there
// (RealDir::take_aside, to a hidden temporary name that the clean-up of abandoned temporaries knows):
// anything else found under its name, another file of another size or the same size (a folder traded
// for another meanwhile), is put back as it was and the answer is `left`. Only then is `owners`
// asked: a writer that found the thumbnail in place, and so made none, had placed its file before, so
// the answer names it; a writer that looks later finds none and makes its own. No owner: the
// thumbnail goes. Owners: it is made again from the first of them that gives one (a photo that cannot
// be decoded is passed over), else, and when `owners` cannot tell, the one taken aside is put back,
// never over one made meanwhile. `cancel` (when given) is the job's stop: once it turns true the
// making is abandoned (FFmpeg killed within about 100 ms) and the one taken aside is put back. Other
// errors are ignored. Any thread; the abandoned-temporaries clean-up waits while it runs.
ThumbnailRemoval remove_unowned_thumbnail(const RealDir& backup, const std::filesystem::path& media_file,
                                          const FileInfo& judged, const ThumbnailOwnersNow& owners,
                                          const std::atomic<bool>* cancel = nullptr);

// The same in the media file's thumbnail folder `folder`, entered earlier from the held backup folder
// as remove_unowned_thumbnail enters it and held since (for a run that removes many thumbnails of one
// folder): `backup_dir` is the backup folder's path, for the thumbnails made again. `judged` must have
// been read in that very folder.
ThumbnailRemoval remove_unowned_thumbnail_in(const RealDir& folder, const std::filesystem::path& backup_dir,
                                             const std::filesystem::path& media_file, const FileInfo& judged,
                                             const ThumbnailOwnersNow& owners,
                                             const std::atomic<bool>* cancel = nullptr);

// The size of the media file's thumbnail when it is a regular file (a link at its name not followed),
// as a search or a check notes it for a later removal to judge by; nullopt otherwise. Any thread.
std::optional<std::uint64_t> thumbnail_size(const std::filesystem::path& backup_dir,
                                            const std::filesystem::path& media_file);

// True when the metadata of the thumbnail path cannot be read (nothing there, or no access).
bool thumbnail_missing(const std::filesystem::path& backup_dir, const std::filesystem::path& media_file);

// How long a probe waits for one candidate to answer "-version" (normally a fraction of a second).
inline constexpr std::chrono::milliseconds kFfmpegProbeLimit{10'000};

// How long "absent" stands after a probe that found no program because one did not answer in time.
inline constexpr std::chrono::milliseconds kFfmpegSlowProbeAgain{60'000};

// What a caller of find_ffmpeg does when another caller's probe is under way.
enum class FfmpegProbeWait {
    // Waits for it (a job's thread: its thumbnails need the answer), as long as `cancel` reads false;
    // when that probe ends without an answer (its job stopped), probes itself.
    for_answer,
    // Answers at once with the last known answer (a command of the interface, on a shared thread).
    last_known,
};

// What find_ffmpeg knows.
struct FfmpegLookup {
    // The program to run, when found.
    std::optional<std::string> program;
    // No answer is known yet: a probe is under way elsewhere (last_known only), or this caller's own
    // probe was stopped by `cancel`. `program` is then empty and means "not known", not "absent".
    bool checking = false;
};

// The program to run FFmpeg: `tools/ffmpeg` in the data folder, else `ffmpeg` on the PATH; the
// first that starts and answers "-version" with exit code 0 within `probe_limit`. A candidate that
// could not be started or failed at once is tried again (up to 3 runs in all, a moment apart); one
// killed at the limit is tried once more with three times the limit (a loaded machine); one that is
// missing, that failed only after a while, or that was killed at its longer limit too, is not. The
// result is kept until reset_ffmpeg_cache(), except an absence where a candidate was killed at its
// limit: a slow answer is not an absence, and the first call made `slow_probe_again` or more after
// that probe probes again.
// One probe at a time, run on the thread of the caller that needs it, without any lock held: the
// other callers meanwhile wait or answer at once, as `wait` says (last_known: the previous probe's
// answer when one stands, found or absent, else `checking`). `cancel` (when given, a job's stop)
// kills the probe's run within about 100 ms; a probe so stopped leaves the answer unknown for the
// next caller. Any thread but the main one: a probe may take up to four limits per candidate.
FfmpegLookup look_up_ffmpeg(FfmpegProbeWait wait, const std::atomic<bool>* cancel = nullptr,
                            std::chrono::milliseconds probe_limit = kFfmpegProbeLimit,
                            std::chrono::milliseconds slow_probe_again = kFfmpegSlowProbeAgain);

// look_up_ffmpeg(for_answer, cancel, ...).program: the program, or none (absent, or stopped).
std::optional<std::string> find_ffmpeg(std::chrono::milliseconds probe_limit = kFfmpegProbeLimit,
                                       std::chrono::milliseconds slow_probe_again = kFfmpegSlowProbeAgain,
                                       const std::atomic<bool>* cancel = nullptr);

// Forgets the probe result, so the next find_ffmpeg() probes again (after FFmpeg is installed). A
// probe under way then is not taken for the new answer: its callers get what it found, and the next
// call probes again.
void reset_ffmpeg_cache();

// The limits of one FFmpeg run. They catch a hang, not slowness: a loaded machine that gives FFmpeg
// a small share of a core makes it slow without making it use more processor time.
struct FfmpegLimits {
    // Its own processor time (user and system, every thread): a decoder that spins for ever. The
    // first frame of a video takes a second or two of it.
    std::chrono::milliseconds processor{60'000};
    // Time from its start: one that waits for ever without computing.
    std::chrono::milliseconds wall{600'000};
};

// How every FFmpeg run of the process for a thumbnail is held.
struct FfmpegRunPolicy {
    FfmpegLimits limits;
    // The most FFmpeg runs at once; 0: the cores this process may use (usable_core_count()).
    unsigned at_once = 0;
};

// The policy of the runs that start from now on; the default one until set. set_ffmpeg_run_policy is
// for tests and benchmarks. Any thread.
FfmpegRunPolicy ffmpeg_run_policy();
void set_ffmpeg_run_policy(const FfmpegRunPolicy& policy);

// The FFmpeg runs of the process at one moment: those under way (a place taken), and the makers that
// wait for a place. Any thread.
struct FfmpegRunLoad {
    unsigned running = 0;
    unsigned waiting = 0;
};
FfmpegRunLoad ffmpeg_run_load();

enum class FfmpegSeek { with_seek, without_seek };

// Runs the FFmpeg tries in order until one writes a non-empty `thumb` (made). Each try first waits
// for one of the policy's runs at once (never more FFmpeg runs at the same time than at_once), then
// is killed at `limits`, or as soon as `cancel` reads true (then skipped, no further try; a wait for
// a run ends at once too). A failed try leaves nothing at `thumb`. After the last failed try: failed
// with "FFmpeg n'a pas pu lire {} ({})" / "FFmpeg could not read {} ({})", the path and the last
// try's outcome (its exit code, an empty output, the limit, or why it could not start).
// make_thumbnail uses ffmpeg_run_policy().limits.
ThumbOutcome run_ffmpeg_tries(const std::string& ffmpeg, const std::filesystem::path& media_file,
                              const std::filesystem::path& thumb, const std::vector<FfmpegSeek>& tries,
                              const FfmpegLimits& limits, const std::atomic<bool>* cancel = nullptr);

// What a run that copies files into the backup (an import, the sync) says of the files it leaves
// without a thumbnail (failed, FFmpeg absent, or stopped): how many, and the tool that makes them.
std::string thumbnails_left_text(std::uint64_t files);

struct ThumbsMissingCount {
    std::uint64_t files = 0;  // photos and videos in the backup
    std::uint64_t photos = 0; // of those, photos without a thumbnail
    std::uint64_t videos = 0; // of those, videos without a thumbnail
};

// Lists the backup with list_media_tree, keeps photos and videos (by the whole path) and counts
// those whose thumbnail is missing, testing them on the data-parallel pool. Blocking; never fails.
ThumbsMissingCount count_missing_thumbnails(const std::filesystem::path& backup_dir);

// {"files": n, "photos": p, "videos": v}.
std::string thumbs_missing_count_json(const ThumbsMissingCount& count);

// The per-file body of the missing-thumbnail tool, shared out over the data-parallel pool: each
// file passes the job's item gate (pause, stop, done), then make_thumbnail (abandoned when the job
// is stopped); made adds to `made`, a
// failure adds to `failed` and logs "Vignette impossible : {} ({})" / "Thumbnail failed: {} ({})"
// with the backup key and the text. Returns when every file was processed or skipped.
void make_missing_thumbnails(const std::vector<std::filesystem::path>& media_files,
                             const std::filesystem::path& backup_dir, JobState& job,
                             std::atomic<std::uint64_t>& made, std::atomic<std::uint64_t>& failed);

} // namespace velmora
