#include "media/thumbnails.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include <fmt/core.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <vips/vips8>
// After vips8: declares the switch of the run-time vector code.
#include <vips/vector.h>

#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/lang.h"
#include "core/process.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/tree_walk.h"
#include "media/aside_journal.h"
#include "media/backup_dir.h"
#include "media/jpeg_rows.h"
#include "media/jpeg_segments.h"
#include "media/kinds.h"
#include "media/vips_photo.h"
#include "media/walk.h"
#include "settings/folders.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr int kThumbSide = 320;
constexpr int kJpegQuality = 80;
// How often a wait for a free FFmpeg run looks at its stop.
constexpr std::chrono::milliseconds kFfmpegSlotPoll{50};
constexpr int kProbeRounds = 3;
// A probe run that fails sooner than this failed at once, and may be tried again.
constexpr std::chrono::milliseconds kProbeQuickFailure{2'000};
constexpr std::chrono::milliseconds kProbePause{250};
// A probe run killed at its limit is tried once more with this many times the limit: a loaded machine
// may take that long to start a program that is there.
constexpr int kSlowProbeFactor = 3;

bool exists_now(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

constexpr std::string_view kTemporarySuffix = ".tmp.jpg";

// A name in the thumbnail's folder that no thumbnail takes (leading dot, random part), still ending
// in ".jpg" so FFmpeg picks its JPEG writer. It carries nothing of the media file's name: a long name
// would exceed the file system's limit, and FFmpeg reads "%d" in an output name as a frame number.
std::string temporary_name() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{:016x}{}", rng(), kTemporarySuffix);
}

// Whether a file of the media file's folder other than itself has its thumbnail: an entry that is not
// a folder (a link not followed) named with its stem and a photo or video extension, written all in
// lower or all in upper case. One metadata read per name; a name that cannot be looked at counts as
// such a file.
bool thumbnail_has_other_owner(const fs::path& media_file) {
    const std::string own = media_file.filename().native();
    const std::string_view stem = name_stem(own);
    const fs::path folder = media_file.parent_path();
    std::string name;
    for (const std::string_view extension : media_extensions()) {
        for (const bool upper : {false, true}) {
            name.assign(stem);
            name += '.';
            for (const char c : extension)
                name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            if (name == own)
                continue;
            const Result<std::optional<FileInfo>> info = link_info(folder / name);
            if (!info || (*info && !(*info)->directory))
                return true;
        }
    }
    return false;
}

// A thumbnail that a file which is gone left under the name a placed file's thumbnail takes, as read
// in the held thumbnail folder. Unless the maker settles it (putting its own in its place, or finding
// another file there), it is removed when the maker ends without a thumbnail, stopped or not (the new
// file is then counted as one without a thumbnail, never shown with another's), and only while the
// name still holds that very file.
class LeftThumbnail {
  public:
    LeftThumbnail(const RealDir& folder, std::string name, std::optional<FileInfo> judged)
        : m_folder(folder), m_name(std::move(name)), m_judged(std::move(judged)) {}
    LeftThumbnail(const LeftThumbnail&) = delete;
    LeftThumbnail& operator=(const LeftThumbnail&) = delete;
    ~LeftThumbnail() {
        if (!m_judged || m_settled)
            return;
        const std::string aside = temporary_name();
        const auto taken = m_folder.take_aside(m_name, aside, *m_judged);
        if (taken && taken->outcome == TakenAside::Outcome::taken)
            (void)m_folder.remove(aside);
    }
    // The file judged, until the maker settles it.
    const std::optional<FileInfo>& judged() const { return m_judged; }
    void settle() { m_settled = true; }

  private:
    const RealDir& m_folder;
    std::string m_name;
    std::optional<FileInfo> m_judged;
    bool m_settled = false;
};

// Moves a finished temporary file of the folder into place, never replacing: when another maker got
// there first its thumbnail stays and ours is dropped. Over a thumbnail `left` behind: renamed over it
// while the name still holds the file judged; when the name holds another file now, ours is dropped.
ThumbOutcome publish(const RealDir& folder, const std::string& tmp, const std::string& thumb,
                     LeftThumbnail& left) {
    if (left.judged()) {
        left.settle();
        const auto now = folder.find(thumb);
        if (now && *now && same_entry(**now, *left.judged())) {
            auto replaced = folder.rename_replacing(tmp, thumb);
            if (replaced)
                return {ThumbResult::made, {}};
            (void)folder.remove(tmp);
            return {ThumbResult::failed, replaced.error().message};
        }
        if (!now || *now) {
            (void)folder.remove(tmp);
            return {ThumbResult::skipped, {}};
        }
        // Gone meanwhile: placed as any other.
    }
    auto moved = folder.rename_no_replace(tmp, thumb);
    if (moved)
        return {ThumbResult::made, {}};
    (void)folder.remove(tmp);
    if (folder.has(thumb))
        return {ThumbResult::skipped, {}};
    return {ThumbResult::failed, moved.error().message};
}

enum class ImageFormat { unknown, jpeg, png, gif, bmp, tiff, webp, heif };

// The image format that leading bytes name.
ImageFormat format_of(const unsigned char* b, std::size_t n) {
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

// The image format from the file's leading bytes; the error is the operating system's text.
Result<ImageFormat> sniff_format(const fs::path& file) {
    ASSIGN_OR_RETURN(OpenFile opened, open_regular_fd(file));
    unsigned char b[16] = {};
    ASSIGN_OR_RETURN(std::size_t n, read_fd_at(opened.fd.get(), 0, reinterpret_cast<char*>(b), sizeof b));
    return format_of(b, n);
}

// The name under which a library that takes only names reads the file held open as `fd`: opening it
// opens that very file again, whatever its path names meanwhile.
fs::path held_file_name(int fd) {
    return fs::path("/proc/self/fd") / std::to_string(fd);
}

// A photo opened once for everything its decode needs: the descriptor, its size, and the format its
// leading bytes name. A file that is not a regular one (a FIFO, a device, a folder) is refused at
// once, never waited for.
struct PhotoFile {
    OpenFile file;
    ImageFormat format = ImageFormat::unknown;
};

Result<PhotoFile> photo_of(OpenFile opened) {
    unsigned char b[16] = {};
    ASSIGN_OR_RETURN(std::size_t n, read_fd_at(opened.fd.get(), 0, reinterpret_cast<char*>(b), sizeof b));
    return PhotoFile{std::move(opened), format_of(b, n)};
}

Result<PhotoFile> open_photo(const fs::path& media_file) {
    ASSIGN_OR_RETURN(OpenFile opened, open_regular_fd(media_file));
    return photo_of(std::move(opened));
}

// The process-wide share of memory for image decodes: a maker takes its header estimate before
// decoding and gives it back after; it waits while the others hold too much.
struct DecodeBudget {
    std::mutex mutex;
    std::condition_variable freed;
    std::uint64_t held = 0;
    std::uint64_t peak = 0;
};

DecodeBudget& decode_budget() {
    static DecodeBudget budget;
    return budget;
}

class BudgetShare {
  public:
    BudgetShare() = default;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() {
        if (m_bytes == 0)
            return;
        DecodeBudget& budget = decode_budget();
        {
            std::lock_guard lock(budget.mutex);
            budget.held -= m_bytes;
        }
        budget.freed.notify_all();
    }

    // Waits for `bytes` (at most the whole budget) to be free; false when cancelled first.
    bool take(std::uint64_t bytes, const std::atomic<bool>* cancel) {
        DecodeBudget& budget = decode_budget();
        std::unique_lock lock(budget.mutex);
        while (budget.held + bytes > kThumbDecodeBudget) {
            if (cancel != nullptr && cancel->load())
                return false;
            budget.freed.wait_for(lock, std::chrono::milliseconds(100));
        }
        budget.held += bytes;
        budget.peak = std::max(budget.peak, budget.held);
        m_bytes = bytes;
        return true;
    }

  private:
    std::uint64_t m_bytes = 0;
};

std::size_t sample_bytes(VipsBandFormat format) {
    switch (format) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
        return 1;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
        return 2;
    case VIPS_FORMAT_DOUBLE:
    case VIPS_FORMAT_COMPLEX:
        return 8;
    case VIPS_FORMAT_DPCOMPLEX:
        return 16;
    default:
        return 4;
    }
}

// The shrink on load that the thumbnail asks of the JPEG decoder: it leaves at least a factor of
// two to the final reduction.
std::uint64_t jpeg_shrink(std::uint64_t width, std::uint64_t height) {
    const std::uint64_t shrink = std::max(width, height) / kThumbSide;
    if (shrink >= 16)
        return 8;
    if (shrink >= 8)
        return 4;
    if (shrink >= 4)
        return 2;
    return 1;
}

struct DecodeCost {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t pixels = 0; // what the decoder holds
    std::uint64_t bytes = 0;  // estimated memory of the decode
    bool sequential_jpeg = false;
};

// Reads the header only (no pixel is decoded) and estimates what decoding it costs.
DecodeCost decode_cost(const vips::VImage& header) {
    DecodeCost cost;
    cost.width = static_cast<std::uint64_t>(std::max(header.width(), 0));
    cost.height = static_cast<std::uint64_t>(std::max(header.height(), 0));
    const auto bands = static_cast<std::uint64_t>(std::max(header.bands(), 1));
    const std::uint64_t per_pixel = bands * sample_bytes(header.format());
    std::string loader;
    if (header.get_typeof("vips-loader") != 0)
        loader = header.get_string("vips-loader");
    const bool multiscan = header.get_typeof("jpeg-multiscan") != 0 && header.get_int("jpeg-multiscan") != 0;
    if (loader.starts_with("jpegload") && !multiscan) {
        cost.sequential_jpeg = true;
        const std::uint64_t s = jpeg_shrink(cost.width, cost.height);
        cost.pixels = ((cost.width + s - 1) / s) * ((cost.height + s - 1) / s);
        cost.bytes = cost.pixels * per_pixel;
    } else if (loader.starts_with("jpegload")) {
        // All the picture's DCT coefficients, 16 bits each, stay in memory until the last scan.
        cost.pixels = cost.width * cost.height;
        cost.bytes = cost.pixels * bands * 2;
    } else {
        cost.pixels = cost.width * cost.height;
        cost.bytes = cost.pixels * per_pixel;
    }
    return cost;
}

// What the strips of one decode look at: the maker's stop flag and the decode's time limit.
struct DecodeWatch {
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool cancelled = false;
    bool timed_out = false;
};

// True (and noted in the watch) when the maker was cancelled or the decode ran past its limit.
bool must_abandon(DecodeWatch& watch) {
    if (watch.cancel != nullptr && watch.cancel->load()) {
        watch.cancelled = true;
        return true;
    }
    if (std::chrono::steady_clock::now() - watch.started >= kThumbDecodeLimit) {
        watch.timed_out = true;
        return true;
    }
    return false;
}

// Computes the small picture a strip of rows at a time, looking at the stop flag and the time limit
// between strips: one row of a thumbnail stands for many rows of the photo, so this is the grain
// at which a decode can be abandoned. Each strip also computes again the rows of the reduction that
// its filter shares with the previous strip (the filter spans about six rows of the thumbnail), so
// strips much thinner than that cost several times the reduction. nullopt when it was abandoned.
std::optional<vips::VImage> compute_in_strips(const vips::VImage& image, DecodeWatch& watch) {
    constexpr int kStripRows = 16;
    const int width = image.width();
    const int height = image.height();
    const auto row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(image.bands());
    std::vector<unsigned char> pixels(row_bytes * static_cast<std::size_t>(height));
    vips::VRegion region = image.region();
    for (int top = 0; top < height; top += kStripRows) {
        if (must_abandon(watch))
            return std::nullopt;
        const int rows = std::min(kStripRows, height - top);
        region.prepare(0, top, width, rows);
        for (int y = top; y < top + rows; ++y)
            std::memcpy(pixels.data() + row_bytes * static_cast<std::size_t>(y), region.addr(0, y),
                        row_bytes);
    }
    VipsImage* copy = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                      image.bands(), VIPS_FORMAT_UCHAR);
    if (copy == nullptr)
        throw vips::VError();
    return vips::VImage(copy).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A sequential Huffman-coded JPEG spends at least two bits on each 8 x 8 block of its first
// component (a DC code and an end of block); a file below that cannot hold the picture its header
// claims, however flat.
bool jpeg_too_short_for(std::uint64_t size, const DecodeCost& cost) {
    const std::uint64_t blocks = ((cost.width + 7) / 8) * ((cost.height + 7) / 8);
    return size < blocks / 4;
}

// What libvips reads a photo from. Every format but BMP: the open descriptor, with the loader its
// content names (the leading bytes, kept by the source: no further open, no probing by name). BMP:
// the name of the open descriptor (held_file_name), for ImageMagick's loader, the only one there is
// for it and one that takes a file name only. Used while the photo's descriptor is open.
struct PhotoInput {
    std::optional<vips::VSource> source;
    fs::path file;

    vips::VImage header() const {
        auto* options = vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL);
        return source ? vips::VImage::new_from_source(*source, "", options)
                      : vips::VImage::new_from_file(file.c_str(), options);
    }

    vips::VImage thumbnail(vips::VOption* options) const {
        // The source form does not hand "fail_on" to the loader itself: the loader's options say it.
        return source ? vips::VImage::thumbnail_source(*source, kThumbSide,
                                                       options->set("option_string", "fail_on=truncated"))
                      : vips::VImage::thumbnail(file.c_str(), kThumbSide, options);
    }
};

// The input for an opened photo of a known format, after the same check as vips_may_open: the loader
// libvips would choose for the content is that format's own. nullopt when it is not.
std::optional<PhotoInput> photo_input(const PhotoFile& photo) {
    init_vips();
    if (photo.format == ImageFormat::bmp) {
        fs::path held = held_file_name(photo.file.fd.get());
        if (!vips_may_open(held))
            return std::nullopt;
        return PhotoInput{std::nullopt, std::move(held)};
    }
    VipsSource* source = vips_source_new_from_descriptor(photo.file.fd.get());
    if (source == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    PhotoInput input{vips::VSource(source), {}};
    const char* loader = vips_foreign_find_load_source(source);
    if (loader == nullptr || std::string_view(loader).starts_with("VipsForeignLoadMagick")) {
        vips_error_clear();
        return std::nullopt;
    }
    return input;
}

enum class DecodeStatus { encoded, refused, cancelled, failed };

struct Decoded {
    DecodeStatus status = DecodeStatus::failed;
    std::string jpeg;  // the encoded thumbnail
    std::string error; // the decoder's text
};

// The decoder's own words (vips_error_line), else "unreadable image".
std::string vips_error_text(const vips::VError& e) {
    std::string text = vips_error_line(e.what());
    vips_error_clear();
    if (text.empty())
        return msg("image illisible", "unreadable image");
    return text;
}

// The reduced picture in sRGB, three bands of 8 bits, computed in strips and encoded as JPEG quality
// 80 without metadata.
Decoded encode_reduced(vips::VImage image, DecodeWatch& watch) {
    Decoded out;
    try {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.bands() > 3)
            image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        if (image.format() != VIPS_FORMAT_UCHAR)
            image = image.cast(VIPS_FORMAT_UCHAR);
        auto pixels = compute_in_strips(image, watch);
        if (pixels) {
            VipsBlob* blob =
                pixels->jpegsave_buffer(vips::VImage::option()->set("Q", kJpegQuality)->set("strip", true));
            std::size_t size = 0;
            const void* data = vips_blob_get(blob, &size);
            out.jpeg.assign(static_cast<const char*>(data), size);
            vips_area_unref(VIPS_AREA(blob));
            out.status = DecodeStatus::encoded;
        }
    } catch (const vips::VError& e) {
        out.error = vips_error_text(e);
    }
    if (watch.cancelled)
        return {DecodeStatus::cancelled, {}, {}};
    if (watch.timed_out)
        return {DecodeStatus::failed,
                {},
                msgf("décodage arrêté après {} s", "decoding stopped after {} s", kThumbDecodeLimit.count())};
    return out;
}

// The largest JPEG file read whole into memory for the direct decoder (a photo of 100 megapixels
// takes about 50 MB); a larger one is streamed by libvips. Its bytes count in the decode's share.
constexpr std::uint64_t kDirectJpegBytes = std::uint64_t{64} << 20;

// A grey or colour (YCbCr, RGB) JPEG decoded straight through libjpeg from the file's bytes in
// memory, with the shrink on load and the budget of the libvips path (the same header estimate, the
// same refusals), then reduced by libvips like a decoded picture: the thumbnail's bytes are those
// of the libvips path, at a fraction of its cost (libjpeg's fast path needs the data in one piece,
// and no pipeline is built for the decoding). nullopt when the libvips path must decode it: CMYK and
// other colours, a file too large to read whole, and every failure that is not a refusal, a stop or
// the time limit (libvips then gives its own words for it).
std::optional<Decoded> encode_jpeg_directly(const PhotoFile& photo, const std::atomic<bool>* cancel) {
    init_vips();
    if (photo.file.size > kDirectJpegBytes)
        return std::nullopt;
    // Neither the file's bytes nor the pixels are zeroed first: both are written whole before use.
    const auto size = static_cast<std::size_t>(photo.file.size);
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::size_t have = 0;
    while (have < size) {
        const auto got =
            read_fd_at(photo.file.fd.get(), have, reinterpret_cast<char*>(bytes.get()) + have, size - have);
        if (!got || *got == 0)
            return std::nullopt;
        have += *got;
    }
    DecodeWatch watch;
    watch.cancel = cancel;
    JpegLimits limits;
    limits.max_pixels = 1e18; // the budget below decides, as on the libvips path
    limits.max_memory = static_cast<std::size_t>(kThumbDecodeBudget);
    limits.max_scans = 1 << 30;
    limits.truncation_fails = true;
    limits.stop = cancel;
    limits.deadline = watch.started + kThumbDecodeLimit;

    BudgetShare share;
    std::optional<Decoded> verdict; // a refusal or a stop, decided before any row
    int width = 0;
    int height = 0;
    int orientation = 1;
    std::unique_ptr<std::uint8_t[]> pixels;
    const auto start = [&](const JpegHeader& header) -> std::optional<JpegWindow> {
        DecodeCost cost;
        cost.width = static_cast<std::uint64_t>(header.width);
        cost.height = static_cast<std::uint64_t>(header.height);
        const auto bands = static_cast<std::uint64_t>(std::max(header.components, 1));
        const std::uint64_t s = jpeg_shrink(cost.width, cost.height);
        if (header.multiscan) {
            cost.pixels = cost.width * cost.height;
            cost.bytes = cost.pixels * bands * 2;
        } else {
            cost.sequential_jpeg = true;
            cost.pixels = ((cost.width + s - 1) / s) * ((cost.height + s - 1) / s);
            cost.bytes = cost.pixels * bands;
        }
        if (cost.pixels > kThumbMaxPixels || cost.bytes > kThumbDecodeBudget) {
            verdict = Decoded{
                DecodeStatus::refused,
                {},
                msgf("image trop grande ({} x {})", "image too large ({} x {})", cost.width, cost.height)};
            return std::nullopt;
        }
        if (cost.sequential_jpeg && jpeg_too_short_for(photo.file.size, cost)) {
            verdict = Decoded{DecodeStatus::refused,
                              {},
                              msgf("image tronquée (l'en-tête annonce {} x {})",
                                   "truncated image (the header claims {} x {})", cost.width, cost.height)};
            return std::nullopt;
        }
        // libvips' loader keeps the sides of the reduced picture rounded down (libjpeg rounds them
        // up): the thumbnail is reduced from that picture. A side that would round down to nothing
        // is left to libvips.
        if (cost.width / s == 0 || cost.height / s == 0)
            return std::nullopt;
        if (!share.take(std::min(cost.bytes + photo.file.size, kThumbDecodeBudget), cancel)) {
            verdict = Decoded{DecodeStatus::cancelled, {}, {}};
            return std::nullopt;
        }
        width = static_cast<int>(cost.width / s);
        height = static_cast<int>(cost.height / s);
        orientation = header.orientation;
        pixels = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(width) *
                                                                static_cast<std::size_t>(height) * 3);
        JpegWindow whole = whole_picture(header);
        whole.shrink = static_cast<int>(s);
        return whole;
    };
    const auto row = [&](const JpegRow& decoded) {
        if (decoded.y >= height || decoded.left != 0 || decoded.width < width)
            return;
        std::memcpy(pixels.get() + static_cast<std::size_t>(decoded.y) * static_cast<std::size_t>(width) * 3,
                    decoded.pixels, static_cast<std::size_t>(width) * 3);
    };
    std::vector<std::uint8_t> line;
    const JpegOutcome outcome = decode_jpeg_rows({bytes.get(), size}, limits, start, row, line);
    if (verdict)
        return verdict;
    if (outcome != JpegOutcome::decoded) {
        if (must_abandon(watch))
            return watch.cancelled ? Decoded{DecodeStatus::cancelled, {}, {}}
                                   : Decoded{DecodeStatus::failed,
                                             {},
                                             msgf("décodage arrêté après {} s", "decoding stopped after {} s",
                                                  kThumbDecodeLimit.count())};
        return std::nullopt;
    }
    bytes.reset();
    try {
        // The pixels stay ours and outlive the image: encode_reduced computes everything it needs.
        VipsImage* held = vips_image_new_from_memory(
            pixels.get(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, width,
            height, 3, VIPS_FORMAT_UCHAR);
        if (held == nullptr)
            throw vips::VError();
        vips::VImage image =
            vips::VImage(held).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        // The reduction and the turn of libvips' thumbnail after its shrink on load: both sides by
        // the larger factor that fits 320 x 320 (never enlarged, never below one pixel).
        const double shrink = std::max({1.0, width / double{kThumbSide}, height / double{kThumbSide}});
        image = image.resize(1.0 / std::min(shrink, double(width)),
                             vips::VImage::option()->set("vscale", 1.0 / std::min(shrink, double(height))));
        if (orientation != 1) {
            image.set("orientation", orientation);
            image = image.autorot();
        }
        return encode_reduced(image, watch);
    } catch (const vips::VError& e) {
        return Decoded{DecodeStatus::failed, {}, vips_error_text(e)};
    }
}

// Checks the header, takes the decode's share of the budget, then decodes, reduces to fit
// 320 x 320, turns upright and encodes JPEG quality 80 in memory.
Decoded encode_with_vips(OpenFile media, const std::atomic<bool>* cancel) {
    const auto photo = photo_of(std::move(media));
    if (!photo)
        return {DecodeStatus::failed, {}, photo.error().message};
    if (photo->format == ImageFormat::unknown)
        return {DecodeStatus::failed, {}, msg("format d'image inconnu", "unknown image format")};
    if (photo->format == ImageFormat::jpeg)
        if (std::optional<Decoded> direct = encode_jpeg_directly(*photo, cancel))
            return std::move(*direct);
    const std::optional<PhotoInput> input = photo_input(*photo);
    if (!input)
        return {DecodeStatus::failed, {}, msg("format d'image inconnu", "unknown image format")};
    BudgetShare share;
    try {
        // The header is read and let go before the decode, which reads the same source again.
        const DecodeCost cost = decode_cost(input->header());
        if (cost.pixels > kThumbMaxPixels || cost.bytes > kThumbDecodeBudget)
            return {
                DecodeStatus::refused,
                {},
                msgf("image trop grande ({} x {})", "image too large ({} x {})", cost.width, cost.height)};
        if (cost.sequential_jpeg && jpeg_too_short_for(photo->file.size, cost))
            return {DecodeStatus::refused,
                    {},
                    msgf("image tronquée (l'en-tête annonce {} x {})",
                         "truncated image (the header claims {} x {})", cost.width, cost.height)};
        if (!share.take(cost.bytes, cancel))
            return {DecodeStatus::cancelled, {}, {}};

        DecodeWatch watch;
        watch.cancel = cancel;
        vips::VImage image;
        try {
            image = input->thumbnail(vips::VImage::option()
                                         ->set("height", kThumbSide)
                                         ->set("size", VIPS_SIZE_DOWN)
                                         ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        } catch (const vips::VError& e) {
            return {DecodeStatus::failed, {}, vips_error_text(e)};
        }
        return encode_reduced(image, watch);
    } catch (const vips::VError& e) {
        return {DecodeStatus::failed, {}, vips_error_text(e)};
    }
}

// Removes a temporary file of the thumbnail folder unless it was handed on.
class TemporaryFile {
  public:
    TemporaryFile(const RealDir& folder, std::string name) : m_folder(folder), m_name(std::move(name)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { (void)m_folder.remove(m_name); }
    const std::string& name() const { return m_name; }
    fs::path path() const { return m_folder.path() / m_name; }

  private:
    const RealDir& m_folder;
    std::string m_name;
};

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
    std::condition_variable changed; // a probe ended
    bool probing = false;            // a caller's probe is under way
    std::uint64_t generation = 0;    // counts the resets: a probe begun before one is not kept
    bool probed = false;
    std::optional<std::string> program;
    // When no program was found because one did not answer in time: that absence stands only for a
    // while, and the next call after it probes again.
    std::optional<std::chrono::steady_clock::time_point> slow_at;
};

FfmpegCache& ffmpeg_cache() {
    static FfmpegCache cache;
    return cache;
}

// The FFmpeg runs of the process under way, held to one policy.
struct FfmpegRuns {
    std::mutex mutex;
    std::condition_variable freed; // a run ended, or the policy changed
    FfmpegRunPolicy policy;
    unsigned running = 0;
    unsigned waiting = 0;
};

FfmpegRuns& ffmpeg_runs() {
    static FfmpegRuns runs;
    return runs;
}

// One of the runs at once a policy allows, held for one FFmpeg run.
class FfmpegRunSlot {
  public:
    // Waits for a free run, while `cancel` (when given) reads false; taken() tells which.
    explicit FfmpegRunSlot(const std::atomic<bool>* cancel) {
        FfmpegRuns& runs = ffmpeg_runs();
        std::unique_lock lock(runs.mutex);
        ++runs.waiting;
        for (;;) {
            if (cancel != nullptr && cancel->load()) {
                --runs.waiting;
                return;
            }
            const unsigned at_once = runs.policy.at_once != 0 ? runs.policy.at_once : usable_core_count();
            if (runs.running < at_once)
                break;
            if (cancel != nullptr)
                runs.freed.wait_for(lock, kFfmpegSlotPoll);
            else
                runs.freed.wait(lock);
        }
        --runs.waiting;
        ++runs.running;
        m_taken = true;
    }
    FfmpegRunSlot(const FfmpegRunSlot&) = delete;
    FfmpegRunSlot& operator=(const FfmpegRunSlot&) = delete;
    ~FfmpegRunSlot() {
        if (!m_taken)
            return;
        FfmpegRuns& runs = ffmpeg_runs();
        {
            std::lock_guard lock(runs.mutex);
            --runs.running;
        }
        runs.freed.notify_all();
    }
    bool taken() const { return m_taken; }

  private:
    bool m_taken = false;
};

ThumbOutcome make_thumbnail_unguarded(const fs::path& backup_dir, const fs::path& media_file, MediaKind kind,
                                      const std::atomic<bool>* stop, ExistingThumbnail existing,
                                      ThumbStop reach) {
    // The stop FFmpeg follows, and the one the picture decodes follow.
    const std::atomic<bool>* cancel = reach == ThumbStop::everything ? stop : nullptr;
    const fs::path thumb = thumbnail_file(backup_dir, media_file);
    // A thumbnail in place stays, unless the file was just placed and no other file has it.
    bool replace = false;
    if (existing == ExistingThumbnail::replaced_unless_owned) {
        const Result<std::optional<FileInfo>> there = link_info(thumb);
        if (there && *there) {
            if (!(*there)->regular || thumbnail_has_other_owner(media_file))
                return {ThumbResult::skipped, {}};
            replace = true;
        }
    } else if (exists_now(thumb)) {
        return {ThumbResult::skipped, {}};
    }
    // Opened once, without waiting: a FIFO, a folder or a device gets no thumbnail and no folder.
    auto media = open_regular_fd(media_file);
    if (!media)
        return {ThumbResult::failed, media.error().message};
    // The folders are entered without following links: a linked thumbnail folder never takes a file.
    auto entered = enter_backup_subdirs(backup_dir, thumb_dir_parts(backup_dir, media_file));
    if (!entered)
        return {ThumbResult::failed, entered.error().message};
    const RealDir& folder = *entered;
    const std::string thumb_name = thumb.filename().native();
    // The thumbnail to replace, judged again where it is written: the held folder.
    std::optional<FileInfo> judged;
    if (replace) {
        const auto now = folder.find(thumb_name);
        if (!now || (*now && ((*now)->link || !(*now)->regular)))
            return {ThumbResult::skipped, {}};
        judged = *now;
    }
    LeftThumbnail left(folder, thumb_name, std::move(judged));
    TemporaryFile tmp(folder, temporary_name());

    std::vector<FfmpegSeek> tries;
    std::string decoder_error;
    if (kind == MediaKind::video) {
        tries = {FfmpegSeek::with_seek, FfmpegSeek::without_seek};
    } else {
        Decoded decoded = encode_with_vips(std::move(*media), cancel);
        switch (decoded.status) {
        case DecodeStatus::encoded:
            if (auto written = folder.write_new(tmp.name(), decoded.jpeg); !written)
                return {ThumbResult::failed, written.error().message};
            return publish(folder, tmp.name(), thumb_name, left);
        case DecodeStatus::cancelled:
            return {ThumbResult::skipped, {}};
        case DecodeStatus::refused:
            // FFmpeg would decode the whole picture too.
            return {ThumbResult::failed, decoded.error};
        case DecodeStatus::failed:
            break;
        }
        decoder_error = std::move(decoded.error);
        tries = {FfmpegSeek::without_seek};
    }
    auto ffmpeg = find_ffmpeg(kFfmpegProbeLimit, kFfmpegSlowProbeAgain, stop);
    if (!ffmpeg) {
        if (decoder_error.empty() || (stop != nullptr && stop->load()))
            return {ThumbResult::skipped, {}};
        return {ThumbResult::failed, decoder_error};
    }
    ThumbOutcome outcome =
        run_ffmpeg_tries(*ffmpeg, media_file, tmp.path(), tries, ffmpeg_run_policy().limits, stop);
    if (outcome.result == ThumbResult::made)
        return publish(folder, tmp.name(), thumb_name, left);
    if (outcome.result == ThumbResult::failed && !decoder_error.empty())
        outcome.message = msgf("{} ; {}", "{}; {}", decoder_error, outcome.message);
    return outcome;
}

// Held shared by every thumbnail maker for as long as its temporary file may exist, and alone by the
// clean-up of abandoned temporaries.
std::shared_mutex& makers_mutex() {
    static std::shared_mutex mutex;
    return mutex;
}

} // namespace

std::string vips_error_line(std::string_view buffer) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    const auto trimmed = [&](std::string_view line) {
        while (!line.empty() && blank(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && blank(line.back()))
            line.remove_suffix(1);
        return line;
    };
    // The first line of the last message: a line that begins with a blank or "(" continues the message
    // above it (libheif ends its text with a line feed, and libvips writes the error code after it).
    std::string_view first;
    while (!buffer.empty()) {
        const std::size_t end = buffer.find('\n');
        const std::string_view line = buffer.substr(0, end);
        buffer.remove_prefix(end == std::string_view::npos ? buffer.size() : end + 1);
        const std::string_view text = trimmed(line);
        if (text.empty())
            continue;
        if (first.empty() || (!blank(line.front()) && line.front() != '('))
            first = text;
    }
    return std::string(first);
}

void init_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("velmora") != 0)
            return;
        // Photos are opened by their content, whatever their name says: the loaders that libvips
        // itself marks as not made for hostile files (SVG, PDF, ImageMagick, MAT, FITS, JPEG 2000,
        // OpenSlide) never see one.
        vips_block_untrusted_set(TRUE);
        // BMP has no loader of libvips' own: ImageMagick's file loader stays, and vips_may_open lets
        // it see nothing but BMP.
        vips_operation_block_set("VipsForeignLoadMagickFile", FALSE);
        // Results are never reused: a file may change between two thumbnails of the same name.
        vips_cache_set_max(0);
        // The run-time generated vector code (liborc) corrupts the heap now and then when many
        // pipelines are freed on several threads at once; the plain C paths are as fast here.
        vips_vector_set_enabled(FALSE);
        // Every maker runs many thumbnails side by side (the imports' thumbnail pool, the sync's
        // workers, the tools' arena): one thread per picture inside libvips keeps the cores busy
        // without a second pool of libvips' own on top of ours.
        vips_concurrency_set(1);
    });
}

bool vips_may_open(const fs::path& file) {
    const auto format = sniff_format(file);
    if (!format || *format == ImageFormat::unknown)
        return false;
    init_vips();
    const char* loader = vips_foreign_find_load(file.c_str());
    if (loader == nullptr) {
        vips_error_clear();
        return false;
    }
    const bool magick = std::string_view(loader).starts_with("VipsForeignLoadMagick");
    return magick == (*format == ImageFormat::bmp);
}

ThumbOutcome make_thumbnail(const fs::path& backup_dir, const fs::path& media_file, MediaKind kind,
                            const std::atomic<bool>* cancel, ExistingThumbnail existing, ThumbStop reach) {
    std::shared_lock maker(makers_mutex());
    try {
        return make_thumbnail_unguarded(backup_dir, media_file, kind, cancel, existing, reach);
    } catch (const std::exception& e) {
        return {ThumbResult::failed, e.what()};
    } catch (...) {
        return {ThumbResult::failed, msg("erreur inconnue", "unknown error")};
    }
}

std::uint64_t thumbnail_decode_peak() {
    DecodeBudget& budget = decode_budget();
    std::lock_guard lock(budget.mutex);
    return budget.peak;
}

namespace {

// The names temporary_name gives: a dot, 16 hexadecimal digits, the suffix.
bool is_temporary_name(const std::string& name) {
    if (name.size() != 1 + 16 + kTemporarySuffix.size() || name[0] != '.' ||
        !name.ends_with(kTemporarySuffix))
        return false;
    return std::all_of(name.begin() + 1, name.begin() + 17,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The stale temporaries of one held folder and of the folders below it, each entered without
// following a link and each file removed by its name inside its held folder, so a folder swapped
// for a link meanwhile never leads a removal out of the thumbnails.
// `go_on` is asked before each folder and every kTreeWalkGateEntries entries within one; its no
// ends the whole walk (`ended`).
void remove_stale_in(const RealDir& folder, int depth, std::int64_t newest_seconds, std::uint64_t& removed,
                     const std::function<bool()>& go_on, bool& ended) {
    if (ended || (go_on && !go_on())) {
        ended = true;
        return;
    }
    const auto names = folder.names();
    if (!names)
        return;
    std::size_t looked = 0;
    for (const std::string& name : *names) {
        if (++looked % kTreeWalkGateEntries == 0 && go_on && !go_on()) {
            ended = true;
            return;
        }
        const auto info = folder.info(name);
        if (!info || info->link)
            continue;
        if (info->directory) {
            if (depth < 64)
                if (auto sub = folder.enter({name}, RealDir::Missing::fail))
                    remove_stale_in(*sub, depth + 1, newest_seconds, removed, go_on, ended);
            if (ended)
                return;
            continue;
        }
        if (!info->regular || !is_temporary_name(name) || info->modified_seconds > newest_seconds)
            continue;
        if (folder.remove(name))
            ++removed;
    }
}

} // namespace

std::uint64_t remove_stale_thumbnail_files(const fs::path& backup_dir, std::chrono::seconds min_age,
                                           const std::function<bool()>& go_on) {
    const auto vignettes = RealDir::open(backup_dir, {"vignettes"}, RealDir::Missing::fail);
    if (!vignettes)
        return 0;
    // Written at least min_age ago, to the second.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::uint64_t removed = 0;
    bool ended = false;
    remove_stale_in(*vignettes, 0, now - static_cast<std::int64_t>(min_age.count()), removed, go_on, ended);
    return removed;
}

std::uint64_t remove_abandoned_thumbnail_files(const fs::path& backup_dir,
                                               const std::function<bool()>& go_on) {
    std::unique_lock alone(makers_mutex(), std::try_to_lock);
    if (!alone.owns_lock())
        return 0;
    return remove_stale_thumbnail_files(backup_dir, std::chrono::seconds{0}, go_on);
}

std::optional<std::uint64_t> remove_private_thumbnail_names(const RealDir& folder) {
    std::unique_lock alone(makers_mutex(), std::try_to_lock);
    if (!alone.owns_lock())
        return std::nullopt;
    const auto removed = folder.remove_regular_files(is_temporary_name);
    if (!removed)
        return std::nullopt;
    return *removed;
}

namespace {

// How far into a JPEG the frame header is looked for, and how many segments before it at most: the
// metadata segments before it are 64 KiB each at most, and cameras write a handful. Fill bytes: a few
// at most in any real file.
constexpr std::uint64_t kJpegHeaderScan = std::uint64_t{16} << 20;
constexpr int kJpegSegments = 1000;
constexpr std::uint64_t kJpegFill = 4096;

std::optional<PictureSize> checked_size(std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t kMaxSide = 0x7FFFFFFF;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return std::nullopt;
    return PictureSize{width, height};
}

// Reads a photo's header at offsets from its open descriptor: a failed or short read ends the header.
struct HeaderReader {
    int fd = -1;
    std::uint64_t at = 0;

    bool read(unsigned char* out, std::size_t n) {
        const auto got = read_fd_at(fd, at, reinterpret_cast<char*>(out), n);
        if (!got || *got != n)
            return false;
        at += n;
        return true;
    }
};

// The size of a JPEG's frame header (SOF0 to SOF15 but DHT, JPG and DAC), walking the segments
// before it from the open descriptor of `size` bytes: nothing when a scan or the end comes first, or
// past the limits above.
std::optional<PictureSize> jpeg_frame_size(int fd, std::uint64_t size) {
    const JpegSource source{size, [fd](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
                                const auto got = read_fd_at(fd, offset, reinterpret_cast<char*>(out), n);
                                return got ? std::optional<std::size_t>(*got) : std::nullopt;
                            }};
    JpegWalkLimits limits;
    limits.max_segments = kJpegSegments;
    limits.max_offset = kJpegHeaderScan + 1; // a segment may start at kJpegHeaderScan itself
    limits.max_fill = kJpegFill;
    std::optional<PictureSize> found;
    walk_jpeg_segments(source, limits, [&](const JpegSegment& segment) {
        const unsigned marker = segment.marker;
        if (marker < 0xC0 || marker > 0xCF || marker == 0xC4 || marker == 0xC8 || marker == 0xCC)
            return false;
        unsigned char b[5];
        HeaderReader in{fd, segment.body()};
        if (segment.length >= 7 && in.read(b, 5))
            found = checked_size((std::uint32_t{b[3]} << 8) | b[4], (std::uint32_t{b[1]} << 8) | b[2]);
        return true;
    });
    return found;
}

// The size of a PNG's first chunk, which must be its IHDR.
std::optional<PictureSize> png_header_size(HeaderReader in) {
    unsigned char b[24];
    if (!in.read(b, sizeof b) || std::memcmp(b, "\x89PNG\r\n\x1A\n", 8) != 0 ||
        std::memcmp(b + 8, "\0\0\0\x0DIHDR", 8) != 0)
        return std::nullopt;
    const auto be32 = [&](int at) {
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
               (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
    };
    return checked_size(be32(16), be32(20));
}

} // namespace

std::optional<PictureSize> picture_size(const fs::path& file) {
    auto opened = open_regular_fd(file);
    if (!opened)
        return std::nullopt;
    return picture_size(std::move(*opened));
}

std::optional<PictureSize> picture_size(OpenFile opened) {
    const auto photo = photo_of(std::move(opened));
    if (!photo || photo->format == ImageFormat::unknown || photo->format == ImageFormat::heif)
        return std::nullopt;
    // JPEG and PNG, nearly every photo, are read here: a few bytes and no decoder.
    if (photo->format == ImageFormat::jpeg)
        return jpeg_frame_size(photo->file.fd.get(), photo->file.size);
    if (photo->format == ImageFormat::png)
        return png_header_size(HeaderReader{photo->file.fd.get()});
    const std::optional<PhotoInput> input = photo_input(*photo);
    if (!input)
        return std::nullopt;
    try {
        // Opening reads the header only; no pixel is decoded until one is asked for.
        const vips::VImage header = input->header();
        if (header.width() <= 0 || header.height() <= 0)
            return std::nullopt;
        return PictureSize{static_cast<std::uint32_t>(header.width()),
                           static_cast<std::uint32_t>(header.height())};
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

std::optional<PictureSize> jpeg_header_size(const fs::path& file) {
    const auto opened = open_regular_fd(file);
    if (!opened)
        return std::nullopt;
    return jpeg_frame_size(opened->fd.get(), opened->size);
}

std::optional<VipsPhoto> open_vips_photo(const fs::path& file) {
    auto photo = open_photo(file);
    if (!photo || photo->format == ImageFormat::unknown)
        return std::nullopt;
    const std::optional<PhotoInput> input = photo_input(*photo);
    if (!input)
        return std::nullopt;
    try {
        vips::VImage image = input->header();
        return VipsPhoto{std::move(photo->file), std::move(image)};
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

void delete_thumbnail(const fs::path& backup_dir, const fs::path& media_file) {
    // Entered without following links, as the makers do: a linked folder's files are never removed.
    if (auto folder =
            RealDir::open(backup_dir, thumb_dir_parts(backup_dir, media_file), RealDir::Missing::fail))
        (void)folder->remove(thumbnail_file(backup_dir, media_file).filename().native());
}

std::optional<FileInfo> thumbnail_seen(const RealDir& backup, const fs::path& media_file) {
    const auto folder = backup.enter(thumb_dir_parts(backup.path(), media_file), RealDir::Missing::fail);
    if (!folder)
        return std::nullopt;
    const auto info = folder->info(thumbnail_file(backup.path(), media_file).filename().native());
    if (!info || info->link || !info->regular)
        return std::nullopt;
    return *info;
}

ThumbnailRemoval remove_unowned_thumbnail(const RealDir& backup, const fs::path& media_file,
                                          const FileInfo& judged, const ThumbnailOwnersNow& owners,
                                          const std::atomic<bool>* cancel) {
    const fs::path& backup_dir = backup.path();
    const auto folder = backup.enter(thumb_dir_parts(backup_dir, media_file), RealDir::Missing::fail);
    if (!folder)
        return ThumbnailRemoval::none;
    return remove_unowned_thumbnail_in(*folder, backup_dir, media_file, judged, owners, cancel);
}

ThumbnailRemoval remove_unowned_thumbnail_in(const RealDir& folder, const fs::path& backup_dir,
                                             const fs::path& media_file, const FileInfo& judged,
                                             const ThumbnailOwnersNow& owners,
                                             const std::atomic<bool>* cancel) {
    // Shared with the makers: the clean-up of abandoned temporaries never takes the one set aside here.
    std::shared_lock maker(makers_mutex());
    const std::string thumb = thumbnail_file(backup_dir, media_file).filename().native();
    const std::string aside = temporary_name();
    // Noted before the take-aside, so that what a kill leaves under `aside` is found again.
    const auto noted =
        note_aside_folder(backup_dir, thumb_dir_parts(backup_dir, media_file), AsideKind::thumbnail);
    const auto taken = folder.take_aside(thumb, aside, judged);
    if (!taken || taken->outcome == TakenAside::Outcome::none)
        return ThumbnailRemoval::none;
    if (taken->outcome == TakenAside::Outcome::other)
        return ThumbnailRemoval::left;
    // From here on, the entry under `aside` in the held folder is the thumbnail judged.
    const auto files = owners();
    if (files && files->empty()) {
        (void)folder.remove(aside);
        return ThumbnailRemoval::removed;
    }
    if (files) {
        for (const fs::path& file : *files) {
            if (folder.has(thumb) || (cancel != nullptr && cancel->load()))
                break;
            try {
                (void)make_thumbnail_unguarded(backup_dir, file, media_kind(path_text(file.filename())),
                                               cancel, ExistingThumbnail::kept, ThumbStop::everything);
            } catch (const std::exception&) {
                // The next owner is tried, then the thumbnail taken aside goes back.
            }
        }
    }
    if (folder.has(thumb) || !folder.rename_no_replace(aside, thumb))
        (void)folder.remove(aside);
    return ThumbnailRemoval::kept;
}

std::optional<std::uint64_t> thumbnail_size(const fs::path& backup_dir, const fs::path& media_file) {
    // One look, the link not followed: its size is the regular file's own.
    const Result<std::optional<FileInfo>> info = link_info(thumbnail_file(backup_dir, media_file));
    if (!info || !*info || !(*info)->regular)
        return std::nullopt;
    return (*info)->size;
}

bool thumbnail_missing(const fs::path& backup_dir, const fs::path& media_file) {
    std::error_code ec;
    auto st = fs::status(thumbnail_file(backup_dir, media_file), ec);
    return ec || st.type() == fs::file_type::not_found;
}

namespace {

struct ProbeResult {
    std::optional<std::string> program;
    bool slow = false;      // no program, and a candidate was killed at its limit
    bool cancelled = false; // stopped by its caller's job: nothing learned
};

ProbeResult probe_ffmpeg(std::chrono::milliseconds probe_limit, std::chrono::milliseconds slow_probe_again,
                         const std::atomic<bool>* cancel) {
    ProbeResult result;
    const auto stopped = [cancel] { return cancel != nullptr && cancel->load(); };
    struct Candidate {
        std::string program;
        bool run = true;                 // in the next round
        std::chrono::milliseconds limit; // of its next run
        int timeouts = 0;                // its runs killed at their limit
        bool timed_out = false;          // its last run was one of them
        std::string last_outcome;        // for the error output
    };
    Candidate candidates[] = {{(data_dir() / "tools" / "ffmpeg").string(), true, probe_limit, 0, false, {}},
                              {"ffmpeg", true, probe_limit, 0, false, {}}};
    // A program that is there but could not be run (the system short of processes or memory for a
    // moment) is tried again before FFmpeg counts as absent for the rest of the session. So is one
    // killed at the limit, once, given longer: on a loaded machine even "-version" may be slow. A run
    // that failed only after a while is never repeated, and neither is a second run killed at its
    // limit, so the probe holds its caller for at most about 1 + kSlowProbeFactor limits per candidate.
    const auto quick = std::min<std::chrono::milliseconds>(probe_limit, kProbeQuickFailure);
    for (int round = 1; round <= kProbeRounds && !result.program; ++round) {
        bool any = false;
        for (const Candidate& candidate : candidates)
            any = any || candidate.run;
        if (!any)
            break;
        if (round > 1)
            std::this_thread::sleep_for(kProbePause);
        for (Candidate& candidate : candidates) {
            if (stopped()) {
                result.cancelled = true;
                return result;
            }
            if (!candidate.run)
                continue;
            const auto started = std::chrono::steady_clock::now();
            const ProgramOutcome outcome =
                run_program_outcome({candidate.program, "-version"}, candidate.limit, cancel);
            const auto took = std::chrono::steady_clock::now() - started;
            if (outcome.end == ProgramEnd::cancelled) {
                result.cancelled = true;
                return result;
            }
            if (outcome.end == ProgramEnd::exited && outcome.code == 0) {
                result.program = candidate.program;
                break;
            }
            candidate.last_outcome =
                outcome.end == ProgramEnd::exited ? fmt::format("exit code {}", outcome.code) : outcome.error;
            candidate.timed_out = outcome.end == ProgramEnd::timed_out;
            if (candidate.timed_out) {
                candidate.run = ++candidate.timeouts < 2;
                candidate.limit = probe_limit * kSlowProbeFactor;
            } else {
                candidate.run = outcome.end != ProgramEnd::missing && took < quick;
            }
        }
    }
    if (!result.program) {
        // A program that did not answer in time is not known to be absent: the next call after a
        // while asks it again. One that is not there, or answers with a failure, is absent until
        // the next reset.
        result.slow = std::any_of(std::begin(candidates), std::end(candidates),
                                  [](const Candidate& candidate) { return candidate.timed_out; });
        // Why videos get no thumbnail, for whoever reads the program's output.
        std::string passed_over;
        for (const Candidate& candidate : candidates)
            passed_over += fmt::format("; {}: {}", candidate.program, candidate.last_outcome);
        const std::string again = result.slow
                                      ? fmt::format(" (did not answer in time: asked again after {} s)",
                                                    std::chrono::duration<double>(slow_probe_again).count())
                                      : std::string();
        std::fprintf(stderr, "velmora: FFmpeg not found%s%s\n", again.c_str(), passed_over.c_str());
    }
    return result;
}

// How often a caller waiting for another's probe looks at its own stop.
constexpr std::chrono::milliseconds kProbeWaitPoll{50};

} // namespace

FfmpegLookup look_up_ffmpeg(FfmpegProbeWait wait, const std::atomic<bool>* cancel,
                            std::chrono::milliseconds probe_limit,
                            std::chrono::milliseconds slow_probe_again) {
    FfmpegCache& cache = ffmpeg_cache();
    std::unique_lock lock(cache.mutex);
    for (;;) {
        if (cache.probed &&
            (!cache.slow_at || std::chrono::steady_clock::now() - *cache.slow_at < slow_probe_again))
            return {cache.program, false};
        if (!cache.probing)
            break;
        // Another caller's probe is under way.
        if (wait == FfmpegProbeWait::last_known)
            return cache.probed ? FfmpegLookup{cache.program, false} : FfmpegLookup{std::nullopt, true};
        if (cancel != nullptr && cancel->load())
            return {std::nullopt, true};
        cache.changed.wait_for(lock, kProbeWaitPoll);
    }
    // This caller probes, with no lock held: the others answer or wait meanwhile.
    cache.probing = true;
    const std::uint64_t generation = cache.generation;
    lock.unlock();
    ProbeResult result;
    try {
        result = probe_ffmpeg(probe_limit, slow_probe_again, cancel);
    } catch (...) {
        lock.lock();
        cache.probing = false;
        cache.changed.notify_all();
        throw;
    }
    lock.lock();
    cache.probing = false;
    cache.changed.notify_all();
    if (result.cancelled)
        return {std::nullopt, true};
    // A reset meanwhile (FFmpeg installed during the probe): the next call probes again.
    if (generation == cache.generation) {
        cache.probed = true;
        cache.program = result.program;
        cache.slow_at.reset();
        if (result.slow)
            cache.slow_at = std::chrono::steady_clock::now();
    }
    return {std::move(result.program), false};
}

std::optional<std::string> find_ffmpeg(std::chrono::milliseconds probe_limit,
                                       std::chrono::milliseconds slow_probe_again,
                                       const std::atomic<bool>* cancel) {
    return look_up_ffmpeg(FfmpegProbeWait::for_answer, cancel, probe_limit, slow_probe_again).program;
}

void reset_ffmpeg_cache() {
    FfmpegCache& cache = ffmpeg_cache();
    std::lock_guard lock(cache.mutex);
    cache.probed = false;
    cache.program.reset();
    cache.slow_at.reset();
    ++cache.generation;
}

FfmpegRunPolicy ffmpeg_run_policy() {
    FfmpegRuns& runs = ffmpeg_runs();
    std::lock_guard lock(runs.mutex);
    return runs.policy;
}

FfmpegRunLoad ffmpeg_run_load() {
    FfmpegRuns& runs = ffmpeg_runs();
    std::lock_guard lock(runs.mutex);
    return {runs.running, runs.waiting};
}

void set_ffmpeg_run_policy(const FfmpegRunPolicy& policy) {
    FfmpegRuns& runs = ffmpeg_runs();
    {
        std::lock_guard lock(runs.mutex);
        runs.policy = policy;
    }
    runs.freed.notify_all();
}

ThumbOutcome run_ffmpeg_tries(const std::string& ffmpeg, const fs::path& media_file, const fs::path& thumb,
                              const std::vector<FfmpegSeek>& tries, const FfmpegLimits& limits,
                              const std::atomic<bool>* cancel) {
    std::string last;
    for (FfmpegSeek seek : tries) {
        std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y"};
        if (seek == FfmpegSeek::with_seek)
            argv.insert(argv.end(), {"-ss", "00:00:01"});
        argv.insert(argv.end(), {"-i", ffmpeg_path_arg(media_file), "-frames:v", "1", "-filter_complex",
                                 "scale=320:-2", "-pix_fmt", "yuvj420p", ffmpeg_path_arg(thumb)});
        Result<int> code = 0;
        {
            // No more FFmpeg at once than the policy allows: on a busy machine more would only share
            // the same cores, each slower.
            const FfmpegRunSlot slot(cancel);
            if (slot.taken())
                code = run_program(argv, limits.wall, cancel, limits.processor);
        }
        if (cancel != nullptr && cancel->load()) {
            remove_quietly(thumb);
            return {ThumbResult::skipped, {}};
        }
        if (code && *code == 0) {
            std::error_code ec;
            auto size = fs::file_size(thumb, ec);
            if (!ec && size > 0)
                return {ThumbResult::made, {}};
            last = msg("image vide", "empty image");
        } else if (code) {
            last = msgf("code de sortie {}", "exit code {}", *code);
        } else {
            last = code.error().message;
        }
        remove_quietly(thumb);
    }
    return {ThumbResult::failed, msgf("FFmpeg n'a pas pu lire {} ({})", "FFmpeg could not read {} ({})",
                                      path_text(media_file), last)};
}

std::string thumbnails_left_text(std::uint64_t files) {
    return msgn(
        files,
        "{} vignette non créée : créez-la dans Sauvegarde › Vérifier et ranger (« Créer les vignettes "
        "manquantes »).",
        "{} vignettes non créées : créez-les dans Sauvegarde › Vérifier et ranger (« Créer les "
        "vignettes manquantes »).",
        "{} thumbnail not made: create it in Backup › Check and tidy up (“Create missing thumbnails”).",
        "{} thumbnails not made: create them in Backup › Check and tidy up (“Create missing "
        "thumbnails”).",
        format_count(files));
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
                    ThumbOutcome outcome = make_thumbnail(backup_dir, file, media_kind(text), &job.stop);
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
