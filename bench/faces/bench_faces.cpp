// Face analysis per photo against ONNX Runtime alone on the same inputs.
//
//   bench_faces prepare DIR [COUNT] [plain]
//                                     photos with a face and their 320-pixel thumbnails in DIR/backup, and
//                                     DIR/inputs.bin: each photo's detector picture and the crops that reach
//                                     the signature model (default 200 photos); with `plain`, photos of
//                                     the same sizes without a face (colour ramps under noise)
//   bench_faces analyse DIR           detect_and_embed_faces on every photo, one after the other
//   bench_faces raw DIR               the detector on each stored picture and the signature model on each
//                                     stored crop: the inference alone
//   bench_faces decode DIR            only the decoding of each thumbnail and photo (the analysis's part
//                                     that the inference does not include)
//   bench_faces jpeg DIR              libjpeg alone on each thumbnail and photo, the rows thrown away: the
//                                     least that any analysis reading them spends
//   bench_faces records DIR           the record of every photo as text (box, score and signature of each
//                                     face), to compare the analysis's results before and after a change
//
// Both timed modes load the models once with one operator thread per session (the scan's setting) and
// print the photos and faces they went through and their own seconds; time the two whole processes
// against each other for the ratio.
#include "faces/align.h"
#include "faces/analyse.h"
#include "faces/models.h"
#include "media/jpeg_rows.h"
#include "media/thumbnails.h"

#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

std::vector<fs::path> photos_of(const fs::path& dir) {
    std::vector<fs::path> photos;
    for (const auto& entry : fs::directory_iterator(dir / "backup" / "photos"))
        photos.push_back(entry.path());
    std::sort(photos.begin(), photos.end());
    return photos;
}

void put_u32(std::ofstream& out, std::uint32_t value) {
    out.write(reinterpret_cast<const char*>(&value), 4);
}

std::uint32_t get_u32(std::ifstream& in) {
    std::uint32_t value = 0;
    in.read(reinterpret_cast<char*>(&value), 4);
    return value;
}

// A picture without a face of the portrait's size: colour ramps under noise.
vips::VImage plain_picture(int seed) {
    const int width = 512, height = 600;
    vips::VImage ramp = vips::VImage::xyz(width, height);
    vips::VImage red = ramp[0] * (200.0 / width) + 20.0 * (seed % 3);
    vips::VImage green = ramp[1] * (180.0 / height) + 10.0 * (seed % 5);
    vips::VImage blue = (ramp[0] + ramp[1]) * (120.0 / (width + height)) + 60.0;
    vips::VImage noise = vips::VImage::gaussnoise(
        width, height, vips::VImage::option()->set("sigma", 12.0)->set("seed", seed));
    return red.bandjoin({green, blue}).add(noise).cast(VIPS_FORMAT_UCHAR);
}

int prepare(const fs::path& dir, int count, bool plain, const FaceModels& models) {
    const fs::path backup = dir / "backup";
    fs::create_directories(backup / "photos");
    vips::VImage portrait = plain ? plain_picture(0) : vips::VImage::new_from_file(kPortrait);
    std::ofstream inputs(dir / "inputs.bin", std::ios::binary | std::ios::trunc);
    std::size_t faces = 0;
    for (int i = 0; i < count; ++i) {
        // Sizes from 512 to about 1900 pixels, mirrored every other time, on a canvas with a margin.
        const double scale = 1.0 + 2.2 * (i % 20) / 20.0;
        vips::VImage image = (plain ? plain_picture(i) : portrait).resize(scale);
        if (i % 2 == 1)
            image = image.fliphor();
        image = image.embed(40 * (i % 5), 30 * (i % 3), image.width() + 200, image.height() + 90,
                            vips::VImage::option()->set("extend", VIPS_EXTEND_MIRROR));
        image = image.linear(0.8 + 0.02 * (i % 10), 5.0 * (i % 4)).cast(VIPS_FORMAT_UCHAR);
        char name[32];
        std::snprintf(name, sizeof name, "p%04d.jpg", i);
        const fs::path photo = backup / "photos" / name;
        image.jpegsave(photo.c_str(), vips::VImage::option()->set("Q", 90));
        const fs::path thumb = thumbnail_file(backup, photo);
        fs::create_directories(thumb.parent_path());
        vips::VImage::thumbnail(photo.c_str(), 320, vips::VImage::option()->set("height", 320))
            .jpegsave(thumb.c_str(), vips::VImage::option()->set("Q", 80));

        // The same steps as the analysis, keeping the model inputs.
        auto thumbnail = decode_thumbnail(thumb);
        if (!thumbnail)
            return 1;
        const DetectorScale s = detector_scale(thumbnail->width, thumbnail->height);
        const RgbImage resized = resize_triangle(*thumbnail, s.width, s.height);
        put_u32(inputs, static_cast<std::uint32_t>(resized.width));
        put_u32(inputs, static_cast<std::uint32_t>(resized.height));
        inputs.write(reinterpret_cast<const char*>(resized.pixels.data()),
                     static_cast<std::streamsize>(resized.pixels.size()));
        std::vector<RgbImage> crops;
        auto kept = detect_faces(models, *thumbnail);
        if (kept && any_face_large_enough(*kept, std::max(thumbnail->width, thumbnail->height))) {
            auto full = decode_photo(photo);
            const RgbImage& source = full ? *full : *thumbnail;
            const float f = source_scale(source.width, source.height, thumbnail->width, thumbnail->height);
            for (const Detection& d : *kept) {
                if (!large_enough_in_source(d, f))
                    continue;
                RgbImage crop = warp_crop(source, fit_similarity(source_points(d, f)));
                if (blur_variance(crop) >= kBlurThreshold)
                    crops.push_back(std::move(crop));
            }
        }
        put_u32(inputs, static_cast<std::uint32_t>(crops.size()));
        for (const auto& crop : crops)
            inputs.write(reinterpret_cast<const char*>(crop.pixels.data()),
                         static_cast<std::streamsize>(crop.pixels.size()));
        faces += crops.size();
    }
    std::printf("prepared %d photos, %zu faces\n", count, faces);
    return inputs ? 0 : 1;
}

int analyse(const fs::path& dir, const FaceModels& models) {
    const auto photos = photos_of(dir);
    const auto start = std::chrono::steady_clock::now();
    std::size_t faces = 0;
    for (const auto& photo : photos)
        faces +=
            detect_and_embed_faces(models, dir / "backup", photo, photo.filename().string(), 1).faces.size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("analyse: %zu photos, %zu faces, %.2f ms per photo\n", photos.size(), faces,
                1000 * seconds / static_cast<double>(photos.size()));
    return 0;
}

int records(const fs::path& dir, const FaceModels& models) {
    for (const auto& photo : photos_of(dir)) {
        const PhotoFaces record =
            detect_and_embed_faces(models, dir / "backup", photo, photo.filename().string(), 1);
        std::printf("%s %u x %u:", record.key.c_str(), record.tw, record.th);
        for (const Face& face : record.faces) {
            std::printf(" [%u %u %u %u %u", face.x, face.y, face.w, face.h, face.score);
            for (const std::int8_t value : face.signature)
                std::printf(" %d", value);
            std::printf("]");
        }
        std::printf("\n");
    }
    return 0;
}

int decode(const fs::path& dir) {
    const auto photos = photos_of(dir);
    const auto start = std::chrono::steady_clock::now();
    std::size_t pixels = 0;
    for (const auto& photo : photos) {
        auto thumbnail = decode_thumbnail(thumbnail_file(dir / "backup", photo));
        auto full = decode_photo(photo);
        if (!thumbnail || !full)
            return 1;
        pixels += full->pixels.size() / 3;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("decode: %zu photos, %.1f megapixels after reduction, %.2f ms per photo\n", photos.size(),
                static_cast<double>(pixels) / 1e6, 1000 * seconds / static_cast<double>(photos.size()));
    return 0;
}

int raw(const fs::path& dir, const FaceModels& models) {
    std::ifstream in(dir / "inputs.bin", std::ios::binary);
    std::size_t photos = 0;
    std::size_t faces = 0;
    double seconds = 0;
    for (;;) {
        RgbImage picture;
        picture.width = static_cast<int>(get_u32(in));
        picture.height = static_cast<int>(get_u32(in));
        if (!in)
            break;
        picture.pixels.resize(static_cast<std::size_t>(picture.width) *
                              static_cast<std::size_t>(picture.height) * 3);
        in.read(reinterpret_cast<char*>(picture.pixels.data()),
                static_cast<std::streamsize>(picture.pixels.size()));
        const std::uint32_t crops = get_u32(in);
        std::vector<RgbImage> faces_in(crops, RgbImage{kCropSide, kCropSide, {}});
        for (auto& crop : faces_in) {
            crop.pixels.resize(kCropSide * kCropSide * 3);
            in.read(reinterpret_cast<char*>(crop.pixels.data()),
                    static_cast<std::streamsize>(crop.pixels.size()));
        }
        const std::vector<float> input = detector_input(picture);
        std::vector<std::vector<float>> signature_inputs;
        for (const auto& crop : faces_in)
            signature_inputs.push_back(signature_input(crop));
        const auto start = std::chrono::steady_clock::now();
        if (!run_detector(models, input))
            return 1;
        for (const auto& one : signature_inputs)
            if (!run_signature(models, one))
                return 1;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++photos;
        faces += crops;
    }
    std::printf("raw: %zu photos, %zu faces, %.2f ms per photo\n", photos, faces,
                1000 * seconds / static_cast<double>(std::max<std::size_t>(photos, 1)));
    return 0;
}

} // namespace

int bare_jpeg(const fs::path& dir) {
    const auto photos = photos_of(dir);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> line;
    for (const auto& photo : photos)
        for (const fs::path& file : {thumbnail_file(dir / "backup", photo), photo}) {
            if (read_jpeg_file(file, std::size_t{1} << 30, bytes) != JpegFile::read)
                return 1;
            const JpegOutcome outcome = decode_jpeg_rows(
                bytes, {}, [](const JpegHeader& header) { return std::optional{whole_picture(header)}; },
                [](const JpegRow&) {}, line);
            if (outcome != JpegOutcome::decoded)
                return 1;
        }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("jpeg: %zu photos and thumbnails, %.2f ms per photo\n", photos.size(),
                1000 * seconds / static_cast<double>(photos.size()));
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_faces prepare|analyse|raw|decode|jpeg|records DIR [COUNT]\n");
        return 2;
    }
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    auto models = load_face_models(1);
    if (!models) {
        std::fprintf(stderr, "%s\n", models.error().message.c_str());
        return 1;
    }
    const std::string mode = argv[1];
    const fs::path dir = argv[2];
    if (mode == "prepare")
        return prepare(dir, argc > 3 ? std::atoi(argv[3]) : 200, argc > 4 && std::string(argv[4]) == "plain",
                       *models);
    if (mode == "analyse")
        return analyse(dir, *models);
    if (mode == "raw")
        return raw(dir, *models);
    if (mode == "records")
        return records(dir, *models);
    if (mode == "decode")
        return decode(dir);
    if (mode == "jpeg")
        return bare_jpeg(dir);
    return 2;
}
