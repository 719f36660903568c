#include "media/thumbnails.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/core.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <vips/vips8>

#include "core/fs.h"
#include "core/json.h"
#include "core/lang.h"
#include "core/process.h"
#include "media/walk.h"
#include "settings/folders.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr int kThumbSide = 320;
constexpr int kJpegQuality = 80;
constexpr std::chrono::milliseconds kFfmpegLimit{30'000};
constexpr std::chrono::milliseconds kProbeLimit{30'000};

bool ascii_digits(const std::string& s, std::size_t n) {
    if (s.size() != n)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The media file's path relative to the backup folder, whole components compared; nullopt when it
// does not lie below it.
std::optional<std::vector<fs::path>> relative_components(const fs::path& backup_dir,
                                                         const fs::path& media_file) {
    std::vector<fs::path> root, file;
    for (const auto& c : backup_dir)
        if (!c.empty() && c != ".")
            root.push_back(c);
    for (const auto& c : media_file)
        if (!c.empty() && c != ".")
            file.push_back(c);
    if (root.size() > file.size() || !std::equal(root.begin(), root.end(), file.begin()))
        return std::nullopt;
    return std::vector<fs::path>(file.begin() + static_cast<std::ptrdiff_t>(root.size()), file.end());
}

bool exists_now(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A name in the thumbnail's folder that no thumbnail takes (leading dot, random part), still ending
// in ".jpg" so FFmpeg picks its JPEG writer. It carries nothing of the media file's name: a long name
// would exceed the file system's limit, and FFmpeg reads "%d" in an output name as a frame number.
fs::path temporary_name(const fs::path& thumb) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return thumb.parent_path() / fmt::format(".{:016x}.tmp.jpg", rng());
}

// Moves a finished temporary file into place, never replacing: when another maker got there first
// its thumbnail stays and ours is dropped.
ThumbOutcome publish(const fs::path& tmp, const fs::path& thumb) {
    auto moved = rename_no_replace(tmp, thumb);
    if (moved)
        return {ThumbResult::made, {}};
    remove_quietly(tmp);
    if (exists_now(thumb))
        return {ThumbResult::skipped, {}};
    return {ThumbResult::failed, moved.error().message};
}

enum class ImageFormat { unknown, jpeg, png, gif, bmp, tiff, webp, heif };

// The image format from the file's leading bytes.
ImageFormat sniff_format(const fs::path& file) {
    unsigned char b[16] = {};
    std::size_t n = 0;
    if (std::FILE* f = std::fopen(file.c_str(), "rbe")) {
        n = std::fread(b, 1, sizeof b, f);
        std::fclose(f);
    }
    auto at = [&](std::size_t off, std::string_view sig) {
        return n >= off + sig.size() &&
               std::string_view(reinterpret_cast<const char*>(b) + off, sig.size()) == sig;
    };
    if (at(0, "\xFF\xD8\xFF"))
        return ImageFormat::jpeg;
    if (at(0, "\x89PNG\r\n\x1A\n"))
        return ImageFormat::png;
    if (at(0, "GIF87a") || at(0, "GIF89a"))
        return ImageFormat::gif;
    if (at(0, "BM"))
        return ImageFormat::bmp;
    if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4)) ||
        at(0, std::string_view("II+\0", 4)) || at(0, std::string_view("MM\0+", 4)))
        return ImageFormat::tiff;
    if (at(0, "RIFF") && at(8, "WEBP"))
        return ImageFormat::webp;
    if (at(4, "ftyp")) {
        for (std::string_view brand :
             {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif"})
            if (at(8, brand))
                return ImageFormat::heif;
    }
    // Leading bytes of no format we decode: the decoder of the extension would refuse them too.
    return ImageFormat::unknown;
}

void init_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("velmora") != 0)
            return;
        // Results are never reused: a file may change between two thumbnails of the same name.
        vips_cache_set_max(0);
    });
}

// Decodes, reduces to fit 320 x 320, turns upright and writes JPEG quality 80 to `out`.
Result<void> encode_with_vips(const fs::path& media_file, const fs::path& out) {
    if (sniff_format(media_file) == ImageFormat::unknown)
        return fail("unknown image format");
    init_vips();
    try {
        vips::VImage image = vips::VImage::thumbnail(
            media_file.c_str(), kThumbSide,
            vips::VImage::option()->set("height", kThumbSide)->set("size", VIPS_SIZE_DOWN));
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.bands() > 3)
            image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        if (image.format() != VIPS_FORMAT_UCHAR)
            image = image.cast(VIPS_FORMAT_UCHAR);
        image.jpegsave(out.c_str(), vips::VImage::option()->set("Q", kJpegQuality)->set("strip", true));
        return {};
    } catch (const vips::VError& e) {
        std::string text = e.what();
        vips_error_clear();
        return fail(text);
    }
}

// A path as FFmpeg must see it: absolute, so that no file name is ever read as an option ("-x") or a
// protocol ("concat:...").
std::string ffmpeg_path_arg(const fs::path& p) {
    if (p.is_absolute())
        return p.string();
    std::error_code ec;
    fs::path absolute = fs::absolute(p, ec);
    return ec ? (fs::path(".") / p).string() : absolute.string();
}

struct FfmpegCache {
    std::mutex mutex;
    bool probed = false;
    std::optional<std::string> program;
};

FfmpegCache& ffmpeg_cache() {
    static FfmpegCache cache;
    return cache;
}

ThumbOutcome make_thumbnail_unguarded(const fs::path& backup_dir, const fs::path& media_file,
                                      MediaKind kind) {
    fs::path folder = thumb_dir(backup_dir, media_file);
    fs::path thumb = thumb_path(folder, media_file);
    if (exists_now(thumb))
        return {ThumbResult::skipped, {}};
    if (auto made = create_dirs(folder); !made)
        return {ThumbResult::failed, made.error().message};
    fs::path tmp = temporary_name(thumb);

    std::vector<FfmpegSeek> tries;
    if (kind == MediaKind::video) {
        tries = {FfmpegSeek::with_seek, FfmpegSeek::without_seek};
    } else {
        if (encode_with_vips(media_file, tmp))
            return publish(tmp, thumb);
        remove_quietly(tmp);
        tries = {FfmpegSeek::without_seek};
    }
    auto ffmpeg = find_ffmpeg();
    if (!ffmpeg)
        return {ThumbResult::skipped, {}};
    ThumbOutcome outcome = run_ffmpeg_tries(*ffmpeg, media_file, tmp, tries, kFfmpegLimit);
    if (outcome.result != ThumbResult::made)
        return outcome;
    return publish(tmp, thumb);
}

} // namespace

fs::path thumb_dir(const fs::path& backup_dir, const fs::path& media_file) {
    fs::path dir = backup_dir / "vignettes";
    auto rel = relative_components(backup_dir, media_file);
    if (!rel)
        return dir / "unknown";
    if (rel->size() >= 3 && ascii_digits((*rel)[0].native(), 4) && ascii_digits((*rel)[1].native(), 2))
        return dir / (*rel)[0] / (*rel)[1];
    if (rel->size() >= 2) {
        for (std::size_t i = 0; i + 1 < rel->size(); ++i)
            dir /= (*rel)[i];
        return dir;
    }
    return dir / "unknown";
}

fs::path thumb_path(const fs::path& thumb_folder, const fs::path& media_file) {
    std::string name = path_text(media_file.filename());
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0)
        name.resize(dot);
    return thumb_folder / fs::path(name + ".jpg");
}

fs::path thumbnail_file(const fs::path& backup_dir, const fs::path& media_file) {
    return thumb_path(thumb_dir(backup_dir, media_file), media_file);
}

ThumbOutcome make_thumbnail(const fs::path& backup_dir, const fs::path& media_file, MediaKind kind) {
    try {
        return make_thumbnail_unguarded(backup_dir, media_file, kind);
    } catch (const std::exception& e) {
        return {ThumbResult::failed, e.what()};
    } catch (...) {
        return {ThumbResult::failed, msg("erreur inconnue", "unknown error")};
    }
}

void delete_thumbnail(const fs::path& backup_dir, const fs::path& media_file) {
    remove_quietly(thumbnail_file(backup_dir, media_file));
}

bool thumbnail_missing(const fs::path& backup_dir, const fs::path& media_file) {
    std::error_code ec;
    auto st = fs::status(thumbnail_file(backup_dir, media_file), ec);
    return ec || st.type() == fs::file_type::not_found;
}

std::optional<std::string> find_ffmpeg() {
    FfmpegCache& cache = ffmpeg_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.probed)
        return cache.program;
    cache.probed = true;
    cache.program.reset();
    for (std::string candidate : {(data_dir() / "tools" / "ffmpeg").string(), std::string("ffmpeg")}) {
        auto code = run_program({candidate, "-version"}, kProbeLimit);
        if (code && *code == 0) {
            cache.program = candidate;
            break;
        }
    }
    return cache.program;
}

void reset_ffmpeg_cache() {
    FfmpegCache& cache = ffmpeg_cache();
    std::lock_guard lock(cache.mutex);
    cache.probed = false;
    cache.program.reset();
}

ThumbOutcome run_ffmpeg_tries(const std::string& ffmpeg, const fs::path& media_file, const fs::path& thumb,
                              const std::vector<FfmpegSeek>& tries, std::chrono::milliseconds limit) {
    for (FfmpegSeek seek : tries) {
        std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y"};
        if (seek == FfmpegSeek::with_seek)
            argv.insert(argv.end(), {"-ss", "00:00:01"});
        argv.insert(argv.end(), {"-i", ffmpeg_path_arg(media_file), "-frames:v", "1", "-filter_complex",
                                 "scale=320:-2", "-pix_fmt", "yuvj420p", ffmpeg_path_arg(thumb)});
        auto code = run_program(argv, limit);
        if (code && *code == 0) {
            std::error_code ec;
            auto size = fs::file_size(thumb, ec);
            if (!ec && size > 0)
                return {ThumbResult::made, {}};
        }
        remove_quietly(thumb);
    }
    return {ThumbResult::failed,
            msgf("FFmpeg n'a pas pu lire {}", "FFmpeg could not read {}", path_text(media_file))};
}

ThumbsMissingCount count_missing_thumbnails(const fs::path& backup_dir) {
    std::vector<fs::path> media;
    for (auto& p : list_media_tree(backup_dir)) {
        std::string text = path_text(p);
        if (is_photo(text) || is_video(text))
            media.push_back(std::move(p));
    }
    std::atomic<std::uint64_t> photos{0}, videos{0};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, media.size()),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              if (!thumbnail_missing(backup_dir, media[i]))
                                  continue;
                              if (is_video(path_text(media[i])))
                                  videos.fetch_add(1, std::memory_order_relaxed);
                              else
                                  photos.fetch_add(1, std::memory_order_relaxed);
                          }
                      });
    return {media.size(), photos.load(), videos.load()};
}

std::string thumbs_missing_count_json(const ThumbsMissingCount& count) {
    ordered_json out = ordered_json::object();
    out["files"] = count.files;
    out["photos"] = count.photos;
    out["videos"] = count.videos;
    return dump_compact(out);
}

void make_missing_thumbnails(const std::vector<fs::path>& media_files, const fs::path& backup_dir,
                             JobState& job, std::atomic<std::uint64_t>& made,
                             std::atomic<std::uint64_t>& failed) {
    // An arena of its own, so a long thumbnail run never starves the other users of the pool.
    tbb::task_arena arena;
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, media_files.size(), 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                    const fs::path& file = media_files[i];
                    if (!enter_item(job))
                        continue;
                    std::string text = path_text(file);
                    ThumbOutcome outcome = make_thumbnail(backup_dir, file, media_kind(text));
                    if (outcome.result == ThumbResult::made) {
                        made.fetch_add(1);
                    } else if (outcome.result == ThumbResult::failed) {
                        failed.fetch_add(1);
                        job.log(msgf("Vignette impossible : {} ({})", "Thumbnail failed: {} ({})",
                                     relative_slash_path(file, backup_dir), outcome.message));
                    }
                }
            },
            tbb::simple_partitioner());
    });
}

} // namespace velmora
