#include "faces/analyse.h"

#include "faces/align.h"
#include "faces/reduce.h"
#include "media/jpeg_rows.h"
#include "media/thumbnails.h"
#include "media/vips_photo.h"

#include <memory>
#include <vips/vips8>

namespace velmora {

namespace {

constexpr int kThumbnailMaxSide = 4096;
constexpr double kPhotoMaxPixels = 400e6;
// The reduction keeps a few rows of the photo's width: a side beyond JPEG's own limit is not a photo.
constexpr int kPhotoMaxSide = 65535;
// JPEG files up to these sizes are read into memory and decoded straight through libjpeg; a larger
// photo goes through libvips, which streams it from the disk.
constexpr std::size_t kThumbnailMaxBytes = std::size_t{32} << 20;
constexpr std::size_t kPhotoMaxBytes = std::size_t{96} << 20;
// What a worker's reused buffer may keep between photos: enough for the detector input and a photo
// reduced to 1280 x 1280; a thumbnail far larger than usual gives its memory back after its photo.
constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

// The pictures and buffers each worker reuses from photo to photo.
struct WorkerBuffers {
    RgbImage thumbnail;
    RgbImage photo;
    ResizeBuffers resize;
    std::vector<float> input;
    AreaReduction reduction;        // the photo's reduction to fit the alignment
    std::vector<std::uint8_t> turn; // the photo's pixels while they are turned upright
    std::vector<std::uint8_t> file; // a JPEG file's bytes
    std::vector<std::uint8_t> line; // one decoded row
    std::vector<std::uint8_t> wide; // one row of the photo's whole width, for the reduction
};

WorkerBuffers& worker_buffers() {
    thread_local WorkerBuffers buffers;
    return buffers;
}

template <class T> void release_if_large(std::vector<T>& values) {
    if (values.capacity() * sizeof(T) > kKeptBytes)
        std::vector<T>().swap(values);
}

void release_large_buffers(WorkerBuffers& buffers) {
    release_if_large(buffers.thumbnail.pixels);
    release_if_large(buffers.photo.pixels);
    release_if_large(buffers.resize.middle);
    release_if_large(buffers.resize.result.pixels);
    release_if_large(buffers.reduction.sums);
    release_if_large(buffers.turn);
    release_if_large(buffers.file);
    release_if_large(buffers.wide);
}

// The picture as 8-bit RGB (three bands), decoded as it is read; nothing when it cannot be.
std::optional<vips::VImage> as_rgb(vips::VImage image) {
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 3)
        image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    if (image.bands() != 3)
        return std::nullopt;
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    return image;
}

// Stores `image` as 8-bit RGB in `out`. libvips writes the pixels straight into `out`'s buffer, which
// keeps its memory from one picture to the next: no second copy, no fresh pages per photo.
bool store_rgb(vips::VImage image, RgbImage& out) {
    auto rgb = as_rgb(std::move(image));
    if (!rgb)
        return false;
    const std::size_t length =
        static_cast<std::size_t>(rgb->width()) * static_cast<std::size_t>(rgb->height()) * 3;
    out.pixels.resize(length);
    vips::VImage target = vips::VImage::new_from_memory(out.pixels.data(), length, rgb->width(),
                                                        rgb->height(), 3, VIPS_FORMAT_UCHAR);
    rgb->write(target);
    out.width = rgb->width();
    out.height = rgb->height();
    return true;
}

// Reduces an RGB picture to `target` while decoding it, a band of rows at a time: only the band and
// the reduced picture are held, whatever the photo's size.
bool reduce_streamed(const vips::VImage& rgb, Size target, RgbImage& out) {
    constexpr int kBandRows = 16;
    std::unique_ptr<VipsRegion, decltype(&g_object_unref)> region(vips_region_new(rgb.get_image()),
                                                                  &g_object_unref);
    AreaReduction& reduction = worker_buffers().reduction;
    start_area_reduction(reduction, {rgb.width(), rgb.height()}, target, out);
    for (int top = 0; top < rgb.height(); top += kBandRows) {
        VipsRect band{0, top, rgb.width(), std::min(kBandRows, rgb.height() - top)};
        if (vips_region_prepare(region.get(), &band) != 0) {
            vips_error_clear();
            return false;
        }
        for (int y = band.top; y < band.top + band.height; ++y)
            add_source_row(reduction,
                           reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, y)), out);
    }
    return true;
}

// Decoded rows copied into a picture sized from the header, each at its own row and columns.
struct RowCopy {
    RgbImage& out;

    void start(const JpegHeader& header) {
        out.width = header.width;
        out.height = header.height;
        out.pixels.resize(static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height) *
                          3);
    }
    void add(const JpegRow& row) {
        std::copy(row.pixels, row.pixels + static_cast<std::size_t>(row.width) * 3,
                  out.pixels.data() + (static_cast<std::size_t>(row.y) * static_cast<std::size_t>(out.width) +
                                       static_cast<std::size_t>(row.left)) *
                                          3);
    }
};

// Where the pixels of the upright picture in `box` lie before the picture is turned by `orientation`
// (as apply_orientation turns it); `stored` is the size before turning.
PixelBox stored_box(const PixelBox& box, int orientation, Size stored) {
    if (box.empty())
        return box;
    const Turn turn = orientation_turn(orientation);
    const auto [x0, y0] = stored_pixel(turn, box.left, box.top, stored);
    const auto [x1, y1] = stored_pixel(turn, box.right - 1, box.bottom - 1, stored);
    return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + 1, std::max(y0, y1) + 1};
}

} // namespace

bool decode_thumbnail_into(const std::filesystem::path& file, RgbImage& out) {
    init_vips();
    WorkerBuffers& buffers = worker_buffers();
    // Thumbnails are always written as JPEG: anything else is no thumbnail.
    if (read_jpeg_file(file, kThumbnailMaxBytes, buffers.file) != JpegFile::read)
        return false;
    JpegLimits limits;
    limits.max_side = kThumbnailMaxSide;
    limits.max_memory = std::size_t{64} << 20;
    limits.warnings_fail = true;
    RowCopy copy{out};
    const JpegOutcome outcome = decode_jpeg_rows(
        buffers.file, limits,
        [&](const JpegHeader& header) {
            copy.start(header);
            return std::optional{whole_picture(header)};
        },
        [&](const JpegRow& row) { copy.add(row); }, buffers.line);
    if (outcome != JpegOutcome::not_handled)
        return outcome == JpegOutcome::decoded;
    // A JPEG whose colours libjpeg does not give as RGB (CMYK): libvips converts them.
    try {
        // The content is JPEG (read above, once): its loader is called on those bytes without trying
        // the others.
        const std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> bytes(
            vips_blob_new(nullptr, buffers.file.data(), buffers.file.size()),
            [](VipsBlob* blob) { vips_area_unref(VIPS_AREA(blob)); });
        vips::VImage image = vips::VImage::jpegload_buffer(
            bytes.get(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail", true));
        if (image.width() < 1 || image.height() < 1 || image.width() > kThumbnailMaxSide ||
            image.height() > kThumbnailMaxSide)
            return false;
        return store_rgb(image, out);
    } catch (const vips::VError&) {
        vips_error_clear();
        return false;
    }
}

namespace {

// A JPEG photo decoded through libjpeg, reduced as its rows arrive and turned upright; nothing when
// it is not a JPEG libjpeg gives as RGB, or is larger than what is read into memory. With `wanted`,
// only the rows and columns that its part of the upright picture needs are decoded and reduced.
std::optional<bool> decode_jpeg_photo(const std::filesystem::path& file, RgbImage& out,
                                      const WantedPart& wanted) {
    WorkerBuffers& buffers = worker_buffers();
    switch (read_jpeg_file(file, kPhotoMaxBytes, buffers.file)) {
    case JpegFile::read:
        break;
    case JpegFile::other:
        return std::nullopt;
    case JpegFile::unreadable:
        return false;
    }
    JpegLimits limits;
    limits.max_side = kPhotoMaxSide;
    limits.max_pixels = kPhotoMaxPixels;
    bool reduce = false;
    int orientation = 1;
    RowCopy copy{out};
    const JpegOutcome outcome = decode_jpeg_rows(
        buffers.file, limits,
        [&](const JpegHeader& header) -> std::optional<JpegWindow> {
            orientation = header.orientation;
            const Size target = alignment_size(header.width, header.height);
            const bool swaps = orientation_turn(orientation).swaps;
            const PixelBox all{0, 0, target.width, target.height};
            PixelBox part = all;
            if (wanted) {
                const PixelBox upright =
                    wanted(swaps ? target.height : target.width, swaps ? target.width : target.height);
                part = stored_box(upright, orientation, target);
                part = {std::clamp(part.left, 0, target.width), std::clamp(part.top, 0, target.height),
                        std::clamp(part.right, 0, target.width), std::clamp(part.bottom, 0, target.height)};
            }
            reduce = target != Size{header.width, header.height};
            if (!reduce) {
                copy.start(header);
                return JpegWindow{part.left, part.top, part.right, part.bottom};
            }
            start_area_reduction(buffers.reduction, {header.width, header.height}, target, out, part.top,
                                 part.empty() ? part.top : part.bottom);
            if (part.empty())
                return JpegWindow{};
            // The source pixels the part's target pixels cover.
            const AxisTaps& columns = buffers.reduction.columns;
            const AxisTaps& rows = buffers.reduction.rows;
            auto end_of = [](const AxisTaps& axis, int last) {
                const auto i = static_cast<std::size_t>(last);
                return axis.first[i] + (axis.start[i + 1] - axis.start[i]);
            };
            // Columns outside the decoded ones stay 0 in the row the reduction reads.
            buffers.wide.assign(static_cast<std::size_t>(header.width) * 3, 0);
            return JpegWindow{columns.first[static_cast<std::size_t>(part.left)],
                              rows.first[static_cast<std::size_t>(part.top)], end_of(columns, part.right - 1),
                              end_of(rows, part.bottom - 1)};
        },
        [&](const JpegRow& row) {
            if (!reduce) {
                copy.add(row);
                return;
            }
            // The reduction takes its source rows in order from its first; the margin's rows before
            // that are passed over.
            if (row.y < buffers.reduction.next_source_row)
                return;
            std::copy(row.pixels, row.pixels + static_cast<std::size_t>(row.width) * 3,
                      buffers.wide.data() + static_cast<std::size_t>(row.left) * 3);
            add_source_row(buffers.reduction, buffers.wide.data(), out);
        },
        buffers.line);
    if (outcome == JpegOutcome::not_handled)
        return std::nullopt;
    if (outcome == JpegOutcome::failed)
        return false;
    apply_orientation(out, orientation, buffers.turn);
    return true;
}

} // namespace

bool decode_photo_into(const std::filesystem::path& file, RgbImage& out, const WantedPart& wanted) {
    init_vips();
    if (auto decoded = decode_jpeg_photo(file, out, wanted))
        return *decoded;
    // Opened once and by its content, whatever its name: only the formats a photo of the backup can be.
    std::optional<VipsPhoto> photo = open_vips_photo(file);
    if (!photo)
        return false;
    try {
        vips::VImage image = photo->image;
        if (static_cast<double>(image.width()) * static_cast<double>(image.height()) > kPhotoMaxPixels ||
            image.width() > kPhotoMaxSide || image.height() > kPhotoMaxSide)
            return false;
        const int orientation = vips_image_get_orientation(image.get_image());
        auto rgb = as_rgb(image);
        if (!rgb)
            return false;
        const Size target = alignment_size(rgb->width(), rgb->height());
        if (target == Size{rgb->width(), rgb->height()}) {
            if (!store_rgb(*rgb, out))
                return false;
        } else if (!reduce_streamed(*rgb, target, out)) {
            return false;
        }
        apply_orientation(out, orientation, worker_buffers().turn);
        return true;
    } catch (const vips::VError&) {
        vips_error_clear();
        return false;
    }
}

std::optional<RgbImage> decode_thumbnail(const std::filesystem::path& file) {
    RgbImage image;
    if (!decode_thumbnail_into(file, image))
        return std::nullopt;
    return image;
}

std::optional<RgbImage> decode_photo(const std::filesystem::path& file) {
    RgbImage image;
    if (!decode_photo_into(file, image))
        return std::nullopt;
    return image;
}

Result<std::vector<Detection>> detect_faces(const FaceModels& models, const RgbImage& thumbnail) {
    const DetectorScale scale = detector_scale(thumbnail.width, thumbnail.height);
    WorkerBuffers& buffers = worker_buffers();
    fill_detector_input(resize_triangle_into(thumbnail, scale.width, scale.height, buffers.resize),
                        buffers.input);
    ASSIGN_OR_RETURN(DetectorOutputs outputs, run_detector(models, buffers.input));
    ASSIGN_OR_RETURN(std::vector<Detection> candidates, decode_detections(outputs));
    std::vector<Detection> kept = suppress_overlaps(std::move(candidates));
    to_thumbnail_pixels(kept, scale.s);
    return kept;
}

PixelBox alignment_part(const std::vector<Detection>& kept, int tw, int th, int width, int height) {
    const float f = source_scale(width, height, tw, th);
    PixelBox part{width, height, 0, 0};
    for (const Detection& detection : kept) {
        if (!large_enough_in_source(detection, f))
            continue;
        const PixelBox box = warp_source_box(fit_similarity(source_points(detection, f)));
        part = {std::min(part.left, box.left), std::min(part.top, box.top), std::max(part.right, box.right),
                std::max(part.bottom, box.bottom)};
    }
    return {std::clamp(part.left, 0, width), std::clamp(part.top, 0, height),
            std::clamp(part.right, 0, width), std::clamp(part.bottom, 0, height)};
}

void embed_faces(const FaceModels& models, const std::vector<Detection>& kept, int tw, int th,
                 const RgbImage& source, PhotoFaces& record) {
    const float f = source_scale(source.width, source.height, tw, th);
    for (const Detection& detection : kept) {
        if (!large_enough_in_source(detection, f))
            continue;
        const RgbImage crop = warp_crop(source, fit_similarity(source_points(detection, f)));
        if (!sharp_enough(blur_variance(crop)))
            continue;
        auto output = run_signature(models, signature_input(crop));
        if (!output)
            continue;
        auto signature = quantise_signature(*output);
        if (!signature)
            continue;
        record.faces.push_back(make_face(detection, *signature));
    }
}

PhotoFaces detect_and_embed_faces(const FaceModels& models, const std::filesystem::path& backup_dir,
                                  const std::filesystem::path& photo, const std::string& key,
                                  std::uint64_t size) {
    PhotoFaces record;
    record.key = key;
    record.size = size;
    WorkerBuffers& buffers = worker_buffers();
    if (decode_thumbnail_into(thumbnail_file(backup_dir, photo), buffers.thumbnail)) {
        analyse_thumbnail(
            models, buffers.thumbnail,
            [&](const std::vector<Detection>& kept) -> const RgbImage* {
                const int tw = buffers.thumbnail.width;
                const int th = buffers.thumbnail.height;
                // Only the part of the photo that the faces' crops read is decoded.
                const WantedPart part = [&](int width, int height) {
                    return alignment_part(kept, tw, th, width, height);
                };
                return decode_photo_into(photo, buffers.photo, part) ? &buffers.photo : nullptr;
            },
            record);
    }
    release_large_buffers(buffers);
    return record;
}

} // namespace velmora
