// The whole analysis of one photo with the embedded models: real photos with faces from Debian
// packages (only their paths are listed here), and thumbnails that are not what they should be.
#include "faces/analyse.h"
#include "faces/reduce.h"

#include "media/thumbnails.h"
#include "support/bounded_child.h"
#include "support/jpeg_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <vips/vector.h>
#include <vips/vips8>

#include <cmath>
#include <sys/stat.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::spit;
using testing::TempDir;

// Photos with one face each, public domain.
struct KnownPhoto {
    const char* person;
    const char* path;
};
const KnownPhoto kPhotos[] = {
    // python-matplotlib-data (scripts/install-deps.sh): Grace Hopper (U.S. Navy photograph).
    {"hopper", "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"},
    // Taken out of python3-skimage at configure time: Eileen Collins (NASA photograph). Empty when
    // it could not be fetched.
    {"collins", VELMORA_TEST_SECOND_PORTRAIT},
};

class PhotoAnalysisTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!face_models_embedded())
            return;
        auto loaded = load_face_models(1);
        ASSERT_TRUE(loaded) << loaded.error().message;
        models = new FaceModels(std::move(*loaded));
        ASSERT_EQ(VIPS_INIT("velmora-test"), 0);
    }
    static void TearDownTestSuite() {
        delete models;
        models = nullptr;
    }
    void SetUp() override {
        if (!models)
            GTEST_SKIP() << "face models not included in this build";
    }

    // Puts the photo into the backup folder under `key` and makes its thumbnail the way the
    // thumbnail maker does (fit 320 x 320, JPEG).
    fs::path add_photo(const vips::VImage& image, const std::string& key) {
        const fs::path photo = backup.path() / key;
        fs::create_directories(photo.parent_path());
        image.jpegsave(photo.c_str(), vips::VImage::option()->set("Q", 92));
        const fs::path thumb = thumbnail_file(backup.path(), photo);
        fs::create_directories(thumb.parent_path());
        vips::VImage::thumbnail(photo.c_str(), 320, vips::VImage::option()->set("height", 320))
            .jpegsave(thumb.c_str(), vips::VImage::option()->set("Q", 80));
        return photo;
    }

    PhotoFaces analyse(const fs::path& photo) {
        return detect_and_embed_faces(*models, backup.path(), photo, "k", 1);
    }

    static vips::VImage rgb(const char* path) {
        vips::VImage image = vips::VImage::new_from_file(path).colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.bands() > 3)
            image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        return image;
    }

    static FaceModels* models;
    TempDir backup;
};
FaceModels* PhotoAnalysisTest::models = nullptr;

float cosine(const Face& a, const Face& b) {
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < 128; ++i) {
        dot += float(a.signature[i]) * float(b.signature[i]);
        na += float(a.signature[i]) * float(a.signature[i]);
        nb += float(b.signature[i]) * float(b.signature[i]);
    }
    return dot / std::sqrt(na * nb);
}

TEST_F(PhotoAnalysisTest, FindsTheFaceOfEachKnownPhotoAndOnePersonScoresAboveTwo) {
    std::vector<std::pair<std::string, Face>> found;
    for (const auto& known : kPhotos) {
        if (*known.path == '\0' || !fs::exists(known.path)) {
            ASSERT_STRNE(known.person, "hopper")
                << "install python-matplotlib-data (scripts/install-deps.sh)";
            continue;
        }
        SCOPED_TRACE(known.path);
        const vips::VImage image = rgb(known.path);
        // The photo, its mirror image enlarged, and a turned copy: three photos of one person.
        const std::vector<vips::VImage> variants{
            image, image.fliphor().resize(1.7),
            image.similarity(
                vips::VImage::option()->set("angle", 8.0)->set("background", std::vector<double>{128}))};
        for (std::size_t v = 0; v < variants.size(); ++v) {
            const auto photo = add_photo(variants[v], std::string(known.person) + std::to_string(v) + ".jpg");
            const PhotoFaces record = analyse(photo);
            EXPECT_GT(record.tw, 0);
            ASSERT_EQ(record.faces.size(), 1u) << "variant " << v;
            const Face& face = record.faces[0];
            EXPECT_GE(face.score, 204);
            // The face lies inside the thumbnail and is a sizeable part of it.
            EXPECT_LE(face.x + face.w, record.tw + 2);
            EXPECT_LE(face.y + face.h, record.th + 2);
            EXPECT_GT(face.w, record.tw / 8);
            found.emplace_back(known.person, face);
        }
    }
    float worst_same = 1, best_other = -1;
    for (std::size_t i = 0; i < found.size(); ++i)
        for (std::size_t j = i + 1; j < found.size(); ++j) {
            const float c = cosine(found[i].second, found[j].second);
            if (found[i].first == found[j].first)
                worst_same = std::min(worst_same, c);
            else
                best_other = std::max(best_other, c);
        }
    EXPECT_GT(worst_same, 0.5f);
    if (best_other > -1) {
        // Measured: 0.87 for one person, 0.18 for two.
        EXPECT_GT(worst_same, best_other + 0.3f);
    }
}

TEST_F(PhotoAnalysisTest, AFaceTooBlurredInThePhotoIsLeftOutWhatTheThumbnailShows) {
    const char* path = kPhotos[0].path;
    if (!fs::exists(path))
        GTEST_SKIP() << "install python-matplotlib-data (scripts/install-deps.sh)";
    const vips::VImage sharp = rgb(path);
    // The same sharp thumbnail each time, so the detection is the same; only the photo the face's
    // crop is read from changes.
    for (const auto& [sigma, kept] : {std::pair{0.0, 1u}, std::pair{8.0, 0u}}) {
        SCOPED_TRACE(sigma);
        const fs::path photo = add_photo(sharp, "2023/07/portrait.jpg");
        if (sigma > 0)
            sharp.gaussblur(sigma).jpegsave(photo.c_str(), vips::VImage::option()->set("Q", 92));
        const PhotoFaces record = analyse(photo);
        EXPECT_GT(record.tw, 0);
        EXPECT_EQ(record.faces.size(), kept);
    }
}

TEST_F(PhotoAnalysisTest, ThumbnailsThatCannotBeReadGiveNoSizeAndNoFaces) {
    const fs::path photo = backup.path() / "2023/07/a.jpg";
    fs::create_directories(photo.parent_path());
    vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3)).jpegsave(photo.c_str());
    const fs::path thumb = thumbnail_file(backup.path(), photo);
    fs::create_directories(thumb.parent_path());

    EXPECT_EQ(analyse(photo).tw, 0); // missing
    vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 3)).pngsave(thumb.c_str());
    auto record = analyse(photo);
    EXPECT_EQ(record.tw, 0); // PNG content under the .jpg name
    EXPECT_EQ(record.th, 0);
    spit(thumb, std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, 'x'));
    EXPECT_EQ(analyse(photo).tw, 0); // a broken JPEG
    fs::remove(thumb);
    fs::create_directories(thumb);
    EXPECT_EQ(analyse(photo).tw, 0); // a folder
}

TEST_F(PhotoAnalysisTest, AOnePixelThumbnailIsAnalysedAndHasNoFace) {
    const fs::path photo = backup.path() / "b.jpg";
    vips::VImage::black(1, 1, vips::VImage::option()->set("bands", 3))
        .linear(1.0, 200.0)
        .jpegsave(photo.c_str());
    const fs::path thumb = thumbnail_file(backup.path(), photo);
    fs::create_directories(thumb.parent_path());
    fs::copy_file(photo, thumb);
    const auto record = analyse(photo);
    EXPECT_EQ(record.tw, 1);
    EXPECT_EQ(record.th, 1);
    EXPECT_TRUE(record.faces.empty());
}

TEST_F(PhotoAnalysisTest, ThePhotoIsReadUprightAndReducedToFit1280) {
    const fs::path photo = backup.path() / "big.jpg";
    vips::VImage::black(3000, 2000, vips::VImage::option()->set("bands", 3)).jpegsave(photo.c_str());
    auto decoded = decode_photo(photo);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 1280);
    EXPECT_EQ(decoded->height, 853);
    spit(backup.path() / "text.jpg", "not a picture");
    EXPECT_FALSE(decode_photo(backup.path() / "text.jpg"));
    // A strip wider than any photo is refused before anything of its width is held.
    const fs::path strip = backup.path() / "strip.png";
    vips::VImage::black(70000, 2, vips::VImage::option()->set("bands", 3)).pngsave(strip.c_str());
    EXPECT_FALSE(decode_photo(strip));
    // A small JPEG whose header claims 60,000 x 60,000 pixels is refused from its header.
    const fs::path claim = backup.path() / "claim.jpg";
    vips::VImage::black(16, 16, vips::VImage::option()->set("bands", 3)).jpegsave(claim.c_str());
    std::string bytes = testing::slurp(claim);
    const std::size_t sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    bytes.replace(sof + 5, 4, std::string("\xEA\x60\xEA\x60", 4));
    spit(claim, bytes);
    EXPECT_FALSE(decode_photo(claim));
}

// The bytes of a picture as 8-bit RGB.
std::vector<std::uint8_t> rgb_bytes(vips::VImage image) {
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 3)
        image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    std::size_t length = 0;
    void* memory = image.write_to_memory(&length);
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    std::vector<std::uint8_t> pixels(bytes, bytes + length);
    g_free(memory);
    return pixels;
}

TEST(PhotoDecoding, ABufferReusedAcrossPhotosOfOtherSizesHoldsExactlyEachPhotosPixels) {
    ASSERT_EQ(VIPS_INIT("velmora-test"), 0);
    TempDir dir;
    auto noise = [](int width, int height) { return testing::noise_picture(width, height); };
    // Large and turned (EXIF orientation 6), small and never enlarged, grey, PNG and CMYK.
    const fs::path turned = dir.path() / "turned.jpg";
    vips::VImage big = noise(3000, 2000).copy();
    big.set("orientation", 6);
    big.jpegsave(turned.c_str());
    const fs::path small = dir.path() / "small.jpg";
    noise(900, 600).jpegsave(small.c_str());
    const fs::path grey = dir.path() / "grey.jpg";
    noise(1700, 1500).colourspace(VIPS_INTERPRETATION_B_W).jpegsave(grey.c_str());
    const fs::path png = dir.path() / "wide.png";
    noise(2600, 900).pngsave(png.c_str());
    // CMYK: libjpeg does not give it as RGB, so libvips converts it.
    const fs::path cmyk = dir.path() / "cmyk.jpg";
    const vips::VImage colour = noise(1400, 700);
    colour.bandjoin(colour.extract_band(1))
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK))
        .jpegsave(cmyk.c_str());

    RgbImage buffer;
    for (const fs::path& file : {turned, small, grey, png, cmyk, turned}) {
        SCOPED_TRACE(file.filename().string());
        // The whole picture decoded at once, reduced to fit 1280 x 1280, then turned upright by libvips.
        const vips::VImage whole = vips::VImage::new_from_file(file.c_str());
        const std::vector<std::uint8_t> pixels = rgb_bytes(whole);
        const RgbImage reduced = reduce_area(RgbImage{whole.width(), whole.height(), pixels},
                                             alignment_size(whole.width(), whole.height()));
        vips::VImage expected = vips::VImage::new_from_memory(
                                    const_cast<std::uint8_t*>(reduced.pixels.data()), reduced.pixels.size(),
                                    reduced.width, reduced.height, 3, VIPS_FORMAT_UCHAR)
                                    .copy();
        expected.set("orientation", vips_image_get_orientation(whole.get_image()));
        expected = expected.autorot();
        ASSERT_TRUE(decode_photo_into(file, buffer));
        EXPECT_EQ(buffer.width, expected.width());
        EXPECT_EQ(buffer.height, expected.height());
        EXPECT_EQ(buffer.pixels, rgb_bytes(expected));
    }
    EXPECT_EQ(buffer.width, 853); // 2000 x 3000 once upright
    EXPECT_EQ(buffer.height, 1280);

    // Thumbnails the same way: a larger one, then the usual 320 pixels.
    const fs::path wide_thumb = dir.path() / "wide_thumb.jpg";
    noise(1000, 800).jpegsave(wide_thumb.c_str());
    const fs::path thumb = dir.path() / "thumb.jpg";
    noise(320, 213).jpegsave(thumb.c_str());
    for (const fs::path& file : {wide_thumb, thumb}) {
        const vips::VImage expected = vips::VImage::new_from_file(file.c_str());
        ASSERT_TRUE(decode_thumbnail_into(file, buffer));
        EXPECT_EQ(buffer.width, expected.width());
        EXPECT_EQ(buffer.height, expected.height());
        EXPECT_EQ(buffer.pixels, rgb_bytes(expected));
    }
}

TEST(PhotoDecoding, APartOfThePhotoHasTheWholeDecodingsPixelsInEveryOrientation) {
    ASSERT_EQ(VIPS_INIT("velmora-test"), 0);
    TempDir dir;
    auto noise = [](int width, int height) { return testing::noise_picture(width, height, 4, 50.0); };
    // Reduced (2,600 x 1,700 to 1,280 x 837) and not (900 x 600), 4:2:0 as cameras write them.
    for (const auto& [width, height] : {std::pair{2600, 1700}, std::pair{900, 600}}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(std::to_string(width) + " wide, orientation " + std::to_string(orientation));
            const fs::path file =
                dir.path() / ("p" + std::to_string(width) + "_" + std::to_string(orientation) + ".jpg");
            vips::VImage image = noise(width, height).copy();
            image.set("orientation", orientation);
            image.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 85));
            RgbImage whole;
            ASSERT_TRUE(decode_photo_into(file, whole));
            // A box off the middle, towards the upright picture's top right.
            const PixelBox box{whole.width / 2, whole.height / 5, whole.width * 4 / 5, whole.height / 2};
            int asked_width = 0;
            int asked_height = 0;
            RgbImage part;
            ASSERT_TRUE(decode_photo_into(file, part, [&](int w, int h) {
                asked_width = w;
                asked_height = h;
                return box;
            }));
            EXPECT_EQ(asked_width, whole.width);
            EXPECT_EQ(asked_height, whole.height);
            ASSERT_EQ(part.width, whole.width);
            ASSERT_EQ(part.height, whole.height);
            int differing = 0;
            for (int y = box.top; y < box.bottom; ++y)
                for (int x = box.left; x < box.right; ++x)
                    for (int c = 0; c < 3; ++c)
                        differing += part.at(x, y, c) != whole.at(x, y, c);
            EXPECT_EQ(differing, 0);
        }
    }
}

TEST(AlignmentPart, CoversTheFacesThatPassTheSecondSizeRuleAndNothingElse) {
    // A face on a 320 x 240 thumbnail, its landmarks where a face of this box has them.
    auto face = [](float x, float y, float side) {
        Detection d;
        d.x = x;
        d.y = y;
        d.w = side;
        d.h = side;
        d.score = 0.9f;
        d.landmarks = {x + 0.3f * side, y + 0.4f * side,  x + 0.7f * side, y + 0.4f * side,  x + 0.5f * side,
                       y + 0.6f * side, x + 0.35f * side, y + 0.8f * side, x + 0.65f * side, y + 0.8f * side};
        return d;
    };
    // A photo of 1,280 x 960: f = 4, so a side of 16 thumbnail pixels passes and 15 does not.
    EXPECT_TRUE(alignment_part({face(100, 50, 15)}, 320, 240, 1280, 960).empty());
    const PixelBox one = alignment_part({face(100, 50, 40)}, 320, 240, 1280, 960);
    ASSERT_FALSE(one.empty());
    // The face's box in the photo (400, 200 to 560, 360) lies inside the part.
    EXPECT_LE(one.left, 400);
    EXPECT_LE(one.top, 200);
    EXPECT_GE(one.right, 560);
    EXPECT_GE(one.bottom, 360);
    EXPECT_LT(one.right - one.left, 640);
    // Two faces: the part holds both; one at the corner is cut to the photo.
    const PixelBox two =
        alignment_part({face(100, 50, 40), face(290, 210, 30), face(5, 5, 10)}, 320, 240, 1280, 960);
    EXPECT_EQ(two.left, one.left);
    EXPECT_EQ(two.top, one.top);
    EXPECT_EQ(two.right, 1280);
    EXPECT_EQ(two.bottom, 960);
}

TEST(PhotoDecoding, StartsLibvipsAsTheThumbnailMakersDo) {
    TempDir dir;
    // A PNG: JPEG photos are decoded through libjpeg itself, other formats through libvips.
    const fs::path file = dir.path() / "grey.png";
    vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)).pngsave(file.c_str());
    RgbImage buffer;
    ASSERT_TRUE(decode_photo_into(file, buffer));
    EXPECT_FALSE(vips_vector_isenabled());
    EXPECT_EQ(vips_concurrency_get(), 1);
}

// A photo is opened by what it holds, whatever its name, and only by the loaders of the photo formats:
// the loaders libvips marks untrusted are blocked for the whole process.
// A FIFO, a folder or a link to a FIFO in place of a thumbnail or a photo gives nothing at once; a
// decoder that waited on the FIFO would hang, which the bounded wait fails and releases.
TEST(PhotoDecoding, WhatIsNotARegularFileGivesNothingAtOnce) {
    TempDir dir;
    const std::vector<fs::path> fifos = {dir.path() / "fifo.jpg", dir.path() / "target.jpg"};
    for (const fs::path& fifo : fifos)
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder.jpg");
    fs::create_symlink("target.jpg", dir.path() / "link.jpg");
    for (const char* name : {"fifo.jpg", "folder.jpg", "link.jpg"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir.path() / name;
        EXPECT_EQ(testing::in_bounded_thread(
                      [&] {
                          return std::string(decode_thumbnail(file) ? "thumbnail " : "no thumbnail ") +
                                 (decode_photo(file) ? "photo" : "no photo");
                      },
                      fifos),
                  "no thumbnail no photo");
    }
}

TEST(PhotoDecoding, OnlyPhotoFormatsReachLibvipsWhateverTheName) {
    TempDir dir;
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48">)"
                            R"(<rect width="64" height="48" fill="red"/></svg>)";
    spit(dir.path() / "drawing.png", svg);
    spit(dir.path() / "drawing.svg", svg);
    spit(dir.path() / "pixels.jpg", std::string("P6\n2 2\n255\n") + std::string(12, '\x7f'));
    ASSERT_EQ(VIPS_INIT("velmora-test"), 0);
    const vips::VImage colour = vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3))
                                    .linear(1.0, 90.0)
                                    .cast(VIPS_FORMAT_UCHAR);
    testing::save_bmp(colour, dir.path() / "bitmap.png");
    struct Case {
        const char* name;
        bool decoded;
    };
    const std::vector<Case> cases{
        {"drawing.png", false}, // SVG named as a PNG
        {"drawing.svg", false},
        {"pixels.jpg", false}, // PPM named as a JPEG
        {"bitmap.png", true},  // BMP named as a PNG: a photo format all the same
    };
    RgbImage buffer;
    for (const Case& c : cases)
        EXPECT_EQ(decode_photo_into(dir.path() / c.name, buffer), c.decoded) << c.name;
    EXPECT_EQ(buffer.width, 64);
    // Blocked for every caller of the process, not only the face analysis.
    EXPECT_THROW(vips::VImage::new_from_file((dir.path() / "drawing.svg").c_str()), vips::VError);
    EXPECT_THROW(vips::VImage::new_from_file((dir.path() / "pixels.jpg").c_str()), vips::VError);
    vips_error_clear();
}

} // namespace
} // namespace velmora
