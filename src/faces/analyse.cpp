#include "faces/analyse.h"

#include "faces/align.h"
#include "media/thumbnails.h"

#include <fstream>
#include <mutex>
#include <vips/vips8>

namespace velmora {

namespace {

constexpr int kThumbnailMaxSide = 4096;
constexpr double kPhotoMaxPixels = 400e6;
constexpr int kSourceSide = 1280;

void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] { (void)VIPS_INIT("velmora"); });
}

bool starts_as_jpeg(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[3] = {0, 0, 0};
    in.read(reinterpret_cast<char*>(head), 3);
    return in.gcount() == 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

std::optional<RgbImage> to_rgb(vips::VImage image) {
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 3)
        image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    if (image.bands() != 3)
        return std::nullopt;
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    std::size_t length = 0;
    void* memory = image.write_to_memory(&length);
    std::unique_ptr<void, decltype(&g_free)> owned(memory, &g_free);
    RgbImage rgb;
    rgb.width = image.width();
    rgb.height = image.height();
    if (!memory || length != static_cast<std::size_t>(rgb.width) * static_cast<std::size_t>(rgb.height) * 3)
        return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    rgb.pixels.assign(bytes, bytes + length);
    return rgb;
}

} // namespace

std::optional<RgbImage> decode_thumbnail(const std::filesystem::path& file) {
    if (!starts_as_jpeg(file))
        return std::nullopt;
    start_vips();
    try {
        vips::VImage image = vips::VImage::new_from_file(
            file.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail", true));
        if (image.width() < 1 || image.height() < 1 || image.width() > kThumbnailMaxSide ||
            image.height() > kThumbnailMaxSide)
            return std::nullopt;
        return to_rgb(image);
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

std::optional<RgbImage> decode_photo(const std::filesystem::path& file) {
    start_vips();
    try {
        vips::VImage header = vips::VImage::new_from_file(
            file.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        if (static_cast<double>(header.width()) * static_cast<double>(header.height()) > kPhotoMaxPixels)
            return std::nullopt;
        // Reduces to fit 1280 x 1280 (never enlarges) and turns the picture upright.
        vips::VImage image = vips::VImage::thumbnail(
            file.c_str(), kSourceSide,
            vips::VImage::option()->set("height", kSourceSide)->set("size", VIPS_SIZE_DOWN));
        return to_rgb(image);
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

Result<std::vector<Detection>> detect_faces(const FaceModels& models, const RgbImage& thumbnail) {
    const DetectorScale scale = detector_scale(thumbnail.width, thumbnail.height);
    const RgbImage resized = resize_triangle(thumbnail, scale.width, scale.height);
    // The 4.7 MB input of each worker is reused from photo to photo.
    thread_local std::vector<float> input;
    fill_detector_input(resized, input);
    ASSIGN_OR_RETURN(DetectorOutputs outputs, run_detector(models, input));
    ASSIGN_OR_RETURN(std::vector<Detection> candidates, decode_detections(outputs));
    std::vector<Detection> kept = suppress_overlaps(std::move(candidates));
    to_thumbnail_pixels(kept, scale.s);
    return kept;
}

void embed_faces(const FaceModels& models, const std::vector<Detection>& kept, int tw, int th,
                 const RgbImage& source, PhotoFaces& record) {
    const float f = source_scale(source.width, source.height, tw, th);
    for (const Detection& detection : kept) {
        if (!large_enough_in_source(detection, f))
            continue;
        const RgbImage crop = warp_crop(source, fit_similarity(source_points(detection, f)));
        if (blur_variance(crop) < kBlurThreshold)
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
    std::optional<RgbImage> thumbnail = decode_thumbnail(thumbnail_file(backup_dir, photo));
    if (!thumbnail)
        return record;
    analyse_thumbnail(
        models, *thumbnail, [&] { return decode_photo(photo); }, record);
    return record;
}

} // namespace velmora
