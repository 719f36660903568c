#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/job.h"
#include "core/lang.h"
#include "core/process.h"
#include "core/tree_walk.h"
#include "media/thumbnails.h"
#include "media/walk.h"
#include "media_fixtures.h"
#include "support/bounded_child.h"
#include "support/folder_swapper.h"
#include "support/jpeg_fixture.h"
#include "support/test_support.h"

// After vips8 (media_fixtures.h): the switch of the run-time vector code.
#include <vips/vector.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmora::testing;

TEST(ThumbLocation, Table) {
    const fs::path root = "/b";
    const std::pair<const char*, const char*> cases[] = {
        {"/b/2023/07/a.jpg", "/b/vignettes/2023/07/a.jpg"},
        {"/b/2023/13/a.jpg", "/b/vignettes/2023/13/a.jpg"},
        {"/b/2023/07/trip/b.png", "/b/vignettes/2023/07/b.jpg"},
        {"/b/a.jpg", "/b/vignettes/unknown/a.jpg"},
        {"/b/unknown/Album/x.heic", "/b/vignettes/unknown/Album/x.jpg"},
        {"/b/unknown/divers/a.heic", "/b/vignettes/unknown/divers/a.jpg"},
        {"/b/2023/a.jpg", "/b/vignettes/2023/a.jpg"},
        {"/b/2023/7/x/a.jpg", "/b/vignettes/2023/7/x/a.jpg"},
        {"/elsewhere/2023/07/a.jpg", "/b/vignettes/unknown/a.jpg"},
        {"/b/2023/07/x.tar.mp4", "/b/vignettes/2023/07/x.tar.jpg"},
        {"/b/2023/07/.jpg", "/b/vignettes/2023/07/.jpg.jpg"},
        {"/b/2023/07/noext", "/b/vignettes/2023/07/noext.jpg"},
    };
    for (const auto& [media, want] : cases)
        EXPECT_EQ(thumbnail_file(root, media), fs::path(want)) << media;
    EXPECT_EQ(thumb_dir(root, "/b/2023/07/a.jpg"), fs::path("/b/vignettes/2023/07"));
    EXPECT_EQ(thumb_path("/t", "/x/a.png"), fs::path("/t/a.jpg"));
}

struct Size {
    int width, height, bands;
};

Size size_of(const fs::path& jpeg) {
    init_vips_for_tests();
    auto image = vips::VImage::new_from_file(jpeg.c_str());
    EXPECT_STREQ(image.get_string("vips-loader"), "jpegload");
    return {image.width(), image.height(), image.bands()};
}

// Limits that slowness alone cannot reach.
const FfmpegLimits kNoLimits{.processor = testing::kHangLimit, .wall = testing::kHangLimit};

void write_script(const fs::path& file, const std::string& body) {
    spit(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A data folder and PATH under the test's control, and a fresh FFmpeg probe.
struct FfmpegWorld {
    TempDir dir;
    ScopedEnv data{"VELMORA_DATA_DIR", (dir / "data").string()};
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/bin:/usr/bin"};

    // no_ffmpeg: the system's one hidden too.
    enum class System { visible, hidden };
    explicit FfmpegWorld(System system = System::hidden) {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "data");
        if (system == System::hidden) {
            // Only a few tools of /usr/bin for the scripts; no ffmpeg.
            for (const char* tool : {"sh", "sleep", "printf", "cat"})
                fs::create_symlink(fs::path("/usr/bin") / tool, dir / "bin" / tool);
            ::setenv("PATH", (dir / "bin").c_str(), 1);
        }
        reset_ffmpeg_cache();
    }
    ~FfmpegWorld() { reset_ffmpeg_cache(); }

    // Puts a fake FFmpeg at tools/ffmpeg of the data folder; it answers -version with 0.
    fs::path install(const std::string& body) {
        fs::create_directories(dir / "data" / "tools");
        fs::path program = dir / "data" / "tools" / "ffmpeg";
        write_script(program, "[ \"$1\" = -version ] && exit 0\n" + body);
        reset_ffmpeg_cache();
        return program;
    }
};

std::vector<fs::path> temporaries_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().filename().native().find(".tmp") != std::string::npos)
            out.push_back(e.path());
    return out;
}

TEST(MakeThumbnail, FitsAndTurnsUpright) {
    FfmpegWorld world;
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    write_jpeg(root / "2023/07/big.jpg", 4000, 3000);
    write_exif(root / "2023/07/big.jpg", {},
               [](Exiv2::ExifData& exif) { exif["Exif.Image.Orientation"] = std::uint16_t{6}; });
    write_jpeg(root / "2023/07/small.jpg", 200, 100);

    auto big = make_thumbnail(root, root / "2023/07/big.jpg", MediaKind::photo);
    ASSERT_EQ(big.result, ThumbResult::made) << big.message;
    Size s = size_of(root / "vignettes/2023/07/big.jpg");
    EXPECT_EQ(s.width, 240);
    EXPECT_EQ(s.height, 320);
    EXPECT_EQ(s.bands, 3);

    ASSERT_EQ(make_thumbnail(root, root / "2023/07/small.jpg", MediaKind::photo).result, ThumbResult::made);
    s = size_of(root / "vignettes/2023/07/small.jpg");
    EXPECT_EQ(s.width, 200);
    EXPECT_EQ(s.height, 100);
    EXPECT_TRUE(temporaries_in(root).empty());
}

// The thumbnail maker starts libvips with the settings the makers need: its run-time generated
// vector code (which crashes now and then under many copy workers) off, and one thread per picture
// inside libvips, since the makers run side by side on pools of their own.
TEST(MakeThumbnail, StartsLibvipsWithoutVectorCodeAndOneThreadPerPicture) {
    FfmpegWorld world;
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    write_jpeg(root / "2023/07/a.jpg", 640, 480);
    ASSERT_EQ(make_thumbnail(root, root / "2023/07/a.jpg", MediaKind::photo).result, ThumbResult::made);
    EXPECT_FALSE(vips_vector_isenabled());
    EXPECT_EQ(vips_concurrency_get(), 1);
}

// What a killed maker left behind goes; a maker's file of the last minutes, look-alikes and the
// thumbnails stay.
TEST(StaleThumbnailFiles, OnlyOldHiddenTemporariesAreRemoved) {
    TempDir dir;
    const fs::path root = dir.path() / "backup";
    const fs::path folder = root / "vignettes" / "2023" / "07";
    fs::create_directories(folder);
    const auto touch = [](const fs::path& file, std::chrono::minutes age) {
        std::ofstream(file) << "x";
        fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    };
    touch(folder / ".0123456789abcdef.tmp.jpg", 60min);
    touch(root / "vignettes" / ".fedcba9876543210.tmp.jpg", 11min);
    touch(folder / ".00000000000000aa.tmp.jpg", 1min);  // a maker at work
    touch(folder / ".0123456789ABCDEF.tmp.jpg", 60min); // not a name the makers give
    touch(folder / ".0123.tmp.jpg", 60min);
    touch(folder / "a.jpg", 60min);
    fs::create_directories(root / "2023");
    touch(root / "2023" / ".0123456789abcdef.tmp.jpg", 60min); // outside the thumbnails
    fs::create_directories(dir.path() / "elsewhere");
    touch(dir.path() / "elsewhere" / ".1111111111111111.tmp.jpg", 60min);
    fs::create_directory_symlink(dir.path() / "elsewhere", folder / "link");

    EXPECT_EQ(remove_stale_thumbnail_files(root), 2u);
    EXPECT_FALSE(fs::exists(folder / ".0123456789abcdef.tmp.jpg"));
    EXPECT_FALSE(fs::exists(root / "vignettes" / ".fedcba9876543210.tmp.jpg"));
    for (const fs::path& kept :
         {folder / ".00000000000000aa.tmp.jpg", folder / ".0123456789ABCDEF.tmp.jpg",
          folder / ".0123.tmp.jpg", folder / "a.jpg", root / "2023" / ".0123456789abcdef.tmp.jpg",
          dir.path() / "elsewhere" / ".1111111111111111.tmp.jpg"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_EQ(remove_stale_thumbnail_files(dir.path() / "no backup"), 0u);
}

// The clean-up of a job asks the job's gate before each folder and within a long one, and a no ends
// it there: never asked again, the temporaries it had not reached left for a later run.
TEST(StaleThumbnailFiles, TheGateIsAskedWithinALongFolderAndItsNoEndsTheCleanUp) {
    TempDir dir;
    const fs::path root = dir.path() / "backup";
    const fs::path folder = root / "vignettes" / "2023" / "07";
    fs::create_directories(folder);
    const std::size_t count = 3 * kTreeWalkGateEntries + 10;
    const auto name = [](std::size_t i) { return fmt::format(".{:016x}.tmp.jpg", i); };
    const auto fill = [&] {
        for (std::size_t i = 0; i < count; ++i)
            spit(folder / name(i), "x");
    };
    const auto left = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
            ++n;
        return n;
    };
    fill();
    std::size_t asks = 0;
    const auto counting = [&] {
        ++asks;
        return true;
    };
    EXPECT_EQ(remove_stale_thumbnail_files(root, std::chrono::seconds{0}, counting), count);
    // vignettes, 2023 and 2023/07 before their listing, then within the long one.
    const std::size_t all = asks;
    EXPECT_EQ(all, 3 + count / kTreeWalkGateEntries);
    for (const std::size_t allowed : {std::size_t{0}, std::size_t{3}, all - 1}) {
        fill();
        asks = 0;
        const std::uint64_t removed =
            remove_stale_thumbnail_files(root, std::chrono::seconds{0}, [&] { return ++asks <= allowed; });
        EXPECT_EQ(asks, allowed + 1) << allowed;
        EXPECT_LT(removed, count) << allowed;
        EXPECT_EQ(left(), count - removed) << allowed;
        if (allowed == all - 1) {
            EXPECT_GE(removed, 2 * kTreeWalkGateEntries) << allowed;
        }
    }
}

// A thumbnail folder traded for a link to a folder outside the backup again and again while the
// temporaries are cleared: whatever the interleaving, no file of the outside folder is removed.
TEST(StaleThumbnailFiles, AFolderSwappedForALinkNeverLetsARemovalOut) {
    TempDir dir;
    TempDir outside;
    const fs::path root = dir.path() / "backup";
    const fs::path folder = root / "vignettes" / "2023";
    fs::create_directories(folder);
    constexpr int kFiles = 500;
    const auto name = [](int i) { return fmt::format(".{:016x}.tmp.jpg", i); };
    for (int i = 0; i < kFiles; ++i)
        spit(outside.path() / name(i), "outside");
    fs::create_directory_symlink(outside.path(), root / "vignettes" / "away");
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < kFiles; ++i)
            spit(folder / name(i), "x");
        {
            testing::FolderSwapper swapper(folder, root / "vignettes" / "away");
            (void)remove_stale_thumbnail_files(root, std::chrono::seconds{0});
            swapper.finish();
        }
        for (int i = 0; i < kFiles; ++i)
            ASSERT_EQ(slurp(outside.path() / name(i)), "outside") << round << " " << i;
    }
    // Once the swaps are over, the backup's own temporaries all go.
    (void)remove_stale_thumbnail_files(root, std::chrono::seconds{0});
    EXPECT_TRUE(fs::is_empty(folder));
}

// At the start of a run, what a stopped or killed run left goes however recent, unless a maker of
// another job is at work (its temporary file could be one of them).
TEST(StaleThumbnailFiles, ARunStartRemovesEveryAbandonedTemporaryUnlessAMakerIsAtWork) {
    FfmpegWorld world;
    const fs::path flag = world.dir / "release";
    world.install("for a; do out=$a; done\nprintf x > \"$out\"\nwhile [ ! -e '" + flag.string() +
                  "' ]; do sleep 0.05; done\nexit 1\n");
    const fs::path root = world.dir / "backup";
    const fs::path folder = root / "vignettes" / "2023" / "07";
    fs::create_directories(folder);
    fs::create_directories(root / "2023" / "07");
    spit(root / "2023" / "07" / "v.mp4", "video");
    spit(folder / ".0123456789abcdef.tmp.jpg", "x"); // a killed run's, seconds ago
    spit(folder / ".0123456789ABCDEF.tmp.jpg", "x"); // not a name the makers give
    spit(folder / "a.jpg", "x");

    std::thread maker([&] { (void)make_thumbnail(root, root / "2023" / "07" / "v.mp4", MediaKind::video); });
    // The maker's own temporary file is a fourth entry of the folder.
    const auto in_flight = [&] {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 4;
    };
    ASSERT_TRUE(testing::wait_until(in_flight));
    EXPECT_EQ(remove_abandoned_thumbnail_files(root), 0u);
    EXPECT_TRUE(fs::exists(folder / ".0123456789abcdef.tmp.jpg"));
    EXPECT_TRUE(in_flight());
    spit(flag, "");
    maker.join();

    EXPECT_EQ(remove_abandoned_thumbnail_files(root), 1u);
    EXPECT_FALSE(fs::exists(folder / ".0123456789abcdef.tmp.jpg"));
    EXPECT_TRUE(fs::exists(folder / ".0123456789ABCDEF.tmp.jpg"));
    EXPECT_TRUE(fs::exists(folder / "a.jpg"));
}

TEST(MakeThumbnail, DecodesEveryPhotoFormat) {
    FfmpegWorld world;
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2024/01");
    init_vips_for_tests();
    auto rgba = vips::VImage::black(640, 480, vips::VImage::option()->set("bands", 4))
                    .linear(1.0, 200.0)
                    .cast(VIPS_FORMAT_UCHAR);
    auto rgb = rgba.extract_band(0, vips::VImage::option()->set("n", 3));
    auto grey16 = vips::VImage::black(500, 1000).linear(1.0, 30000.0).cast(VIPS_FORMAT_USHORT);
    rgba.pngsave((root / "2024/01/alpha.png").c_str());
    grey16.pngsave((root / "2024/01/grey16.png").c_str());
    rgb.gifsave((root / "2024/01/a.gif").c_str());
    rgb.tiffsave((root / "2024/01/a.tif").c_str());
    rgba.webpsave((root / "2024/01/a.webp").c_str());
    save_bmp(rgb, root / "2024/01/a.bmp");
    std::vector<std::pair<std::string, Size>> want = {
        {"alpha.png", {320, 240, 3}}, {"grey16.png", {160, 320, 3}}, {"a.gif", {320, 240, 3}},
        {"a.tif", {320, 240, 3}},     {"a.webp", {320, 240, 3}},     {"a.bmp", {320, 240, 3}},
    };
    bool heic = true;
    try {
        rgb.heifsave((root / "2024/01/a.heic").c_str());
    } catch (const vips::VError&) {
        heic = false; // no HEIF encoder on this machine: decoding is still covered below when it is
    }
    if (heic)
        want.push_back({"a.heic", {320, 240, 3}});
    for (const auto& [name, size] : want) {
        auto outcome = make_thumbnail(root, root / "2024/01" / name, MediaKind::photo);
        ASSERT_EQ(outcome.result, ThumbResult::made) << name << ": " << outcome.message;
        fs::path thumb = thumbnail_file(root, root / "2024/01" / name);
        Size s = size_of(thumb);
        EXPECT_EQ(s.width, size.width) << name;
        EXPECT_EQ(s.height, size.height) << name;
        EXPECT_EQ(s.bands, size.bands) << name;
        fs::remove(thumb);
    }
}

// The thumbnail as the maker made it before it held the photo open: libvips' thumbnail of the file
// by its name, then the same steps (sRGB, three bands, 8 bits, quality 80 without metadata).
std::string previous_thumbnail(const fs::path& file) {
    vips::VImage image = vips::VImage::thumbnail(file.c_str(), 320,
                                                 vips::VImage::option()
                                                     ->set("height", 320)
                                                     ->set("size", VIPS_SIZE_DOWN)
                                                     ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 3)
        image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    std::size_t bytes = 0;
    void* memory = image.write_to_memory(&bytes);
    VipsImage* held = vips_image_new_from_memory_copy(memory, bytes, image.width(), image.height(),
                                                      image.bands(), VIPS_FORMAT_UCHAR);
    g_free(memory);
    vips::VImage copy =
        vips::VImage(held).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    VipsBlob* blob = copy.jpegsave_buffer(vips::VImage::option()->set("Q", 80)->set("strip", true));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string out(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

// Every photo is decoded from the one descriptor now: the thumbnails and the sizes are the bytes and
// the figures that the decode by name gave, for every format and for odd names.
TEST(MakeThumbnail, DecodingFromTheOpenFileGivesThePreviousBytes) {
    FfmpegWorld world;
    const fs::path root = world.dir / "backup";
    const fs::path folder = root / "2024/01";
    fs::create_directories(folder);
    init_vips_for_tests();
    auto ramp = vips::VImage::xyz(1600, 1200)
                    .extract_band(0)
                    .linear(0.15, 10.0)
                    .bandjoin({vips::VImage::xyz(1600, 1200).extract_band(1).linear(0.2, 5.0),
                               vips::VImage::black(1600, 1200).linear(1.0, 90.0)})
                    .cast(VIPS_FORMAT_UCHAR);
    const std::string long_stem = std::string(250, 'p');
    ramp.jpegsave((folder / "big.jpg").c_str());
    ramp.jpegsave((folder / "progressive.jpg").c_str(), vips::VImage::option()->set("interlace", true));
    vips::VImage turned = ramp.copy();
    turned.set("orientation", 6);
    turned.jpegsave((folder / "turned.jpg").c_str());
    ramp.jpegsave((folder / ("caf\xE9"
                             ".jpg"))
                      .c_str());
    ramp.jpegsave((folder / (long_stem + ".jpg")).c_str());
    ramp.bandjoin_const({128}).pngsave((folder / "alpha.png").c_str());
    ramp.cast(VIPS_FORMAT_USHORT)
        .linear(200.0, 0.0)
        .cast(VIPS_FORMAT_USHORT)
        .pngsave((folder / "deep.png").c_str());
    ramp.gifsave((folder / "a.gif").c_str());
    ramp.tiffsave((folder / "a.tif").c_str());
    ramp.webpsave((folder / "a.webp").c_str());
    save_bmp(ramp, folder / "a.bmp");
    ramp.jpegsave((folder / "jpeg-named.png").c_str());
    fs::create_symlink(folder / "big.jpg", folder / "link.jpg");
    std::vector<std::string> names = {
        "big.jpg",   "progressive.jpg", "turned.jpg", "caf\xE9.jpg", long_stem + ".jpg",
        "alpha.png", "deep.png",        "a.gif",      "a.tif",       "a.webp",
        "a.bmp",     "jpeg-named.png",  "link.jpg"};
    // Every orientation, grey and CMYK, each reduction the JPEG decoder makes on load (none, 1/2,
    // 1/4, 1/8), and pictures smaller than a thumbnail or than a strip of one.
    for (int orientation = 2; orientation <= 8; ++orientation) {
        vips::VImage oriented = ramp.copy();
        oriented.set("orientation", orientation);
        const std::string name = "orientation-" + std::to_string(orientation) + ".jpg";
        oriented.jpegsave((folder / name).c_str());
        names.push_back(name);
    }
    ramp.extract_band(0).jpegsave((folder / "grey.jpg").c_str());
    ramp.bandjoin_const({40})
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK))
        .jpegsave((folder / "cmyk.jpg").c_str());
    ramp.resize(0.3).jpegsave((folder / "no-shrink.jpg").c_str());
    ramp.resize(5.0)
        .extract_area(0, 0, 7000, 4000)
        .jpegsave((folder / "shrink-8.jpg").c_str(), vips::VImage::option()->set("Q", 60));
    ramp.resize(0.1).jpegsave((folder / "small.jpg").c_str());
    ramp.extract_area(0, 0, 3, 2).jpegsave((folder / "tiny.jpg").c_str());
    // Sides that the shrink on load does not divide, and one that it would bring to nothing.
    ramp.embed(0, 0, 1601, 1203, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY))
        .jpegsave((folder / "odd-sides.jpg").c_str());
    ramp.resize(3.2)
        .embed(0, 0, 5119, 3843, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY))
        .jpegsave((folder / "odd-sides-4.jpg").c_str(), vips::VImage::option()->set("Q", 60));
    ramp.resize(8.0).extract_area(0, 0, 12800, 5).jpegsave((folder / "thin.jpg").c_str());
    ramp.extract_area(0, 0, 1600, 1).jpegsave((folder / "one-row.jpg").c_str());
    for (const char* name : {"grey.jpg", "cmyk.jpg", "no-shrink.jpg", "shrink-8.jpg", "small.jpg", "tiny.jpg",
                             "one-row.jpg", "odd-sides.jpg", "odd-sides-4.jpg", "thin.jpg"})
        names.push_back(name);
    try {
        ramp.heifsave((folder / "a.heic").c_str());
        names.push_back("a.heic");
    } catch (const vips::VError&) {
        vips_error_clear(); // no HEIF encoder here
    }
    init_vips(); // the settings every decode of the program runs with (no vector code)
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path photo = folder / name;
        const std::string want = previous_thumbnail(photo);
        const ThumbOutcome outcome = make_thumbnail(root, photo, MediaKind::photo);
        ASSERT_EQ(outcome.result, ThumbResult::made) << outcome.message;
        const fs::path thumb = thumbnail_file(root, photo);
        EXPECT_TRUE(slurp(thumb) == want) << "the thumbnail's bytes differ";
        fs::remove(thumb);
        const auto size = picture_size(photo);
        if (name == "a.heic") {
            EXPECT_FALSE(size);
            continue;
        }
        const vips::VImage header = vips::VImage::new_from_file(photo.c_str());
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, static_cast<std::uint32_t>(header.width()));
        EXPECT_EQ(size->height, static_cast<std::uint32_t>(header.height()));
    }
    // A FIFO by a photo's name is no photo, and is not waited for.
    ASSERT_EQ(::mkfifo((folder / "fifo.jpg").c_str(), 0600), 0);
    EXPECT_EQ(in_bounded_child([&] {
                  const ThumbOutcome o = make_thumbnail(root, folder / "fifo.jpg", MediaKind::photo);
                  return o.message + (picture_size(folder / "fifo.jpg") ? " sized" : " unsized");
              }),
              msgf("{} n'est pas un fichier ordinaire", "{} is not a regular file",
                   (folder / "fifo.jpg").string()) +
                  " unsized");
}

// The sizes read from JPEG and PNG headers agree with the decoders' on real files, and a header
// that is cut, empty or out of order gives nothing rather than a guess.
TEST(PictureSize, HeadersReadHereAgreeWithTheDecodersAndBadOnesGiveNothing) {
    TempDir dir;
    init_vips_for_tests();
    const auto rgb = vips::VImage::black(90, 60, vips::VImage::option()->set("bands", 3))
                         .linear(1.0, 100.0)
                         .cast(VIPS_FORMAT_UCHAR);
    write_jpeg(dir / "plain.jpg", 64, 48);
    rgb.jpegsave((dir / "progressive.jpg").c_str(), vips::VImage::option()->set("interlace", true));
    write_jpeg(dir / "exif.jpg", 40, 30);
    write_exif(dir / "exif.jpg", {{0x9003, "2019:05:15 12:00:00"}});
    rgb.pngsave((dir / "a.png").c_str());
    rgb.rot90().webpsave((dir / "a.webp").c_str());
    rgb.gifsave((dir / "a.gif").c_str());
    rgb.tiffsave((dir / "a.tif").c_str());
    for (const char* name :
         {"plain.jpg", "progressive.jpg", "exif.jpg", "a.png", "a.webp", "a.gif", "a.tif"}) {
        SCOPED_TRACE(name);
        const auto decoded = vips::VImage::new_from_file((dir / name).c_str());
        const auto size = picture_size(dir / name);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, static_cast<std::uint32_t>(decoded.width()));
        EXPECT_EQ(size->height, static_cast<std::uint32_t>(decoded.height()));
    }

    const std::string jpeg = slurp(dir / "plain.jpg");
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    std::string no_height = jpeg;
    no_height[sof + 5] = no_height[sof + 6] = 0;
    const std::string png = slurp(dir / "a.png");
    std::string not_ihdr = png;
    not_ihdr.replace(12, 4, "IDAT");
    const std::string segment_len_1 = std::string("\xFF\xD8\xFF\xE1\x00\x01", 6) + jpeg.substr(2);
    const std::string scan_first = std::string("\xFF\xD8\xFF\xDA\x00\x08", 6) + jpeg.substr(2);
    const std::string segment_past_end = std::string("\xFF\xD8\xFF\xE1\xFF\xF0", 6) + "short";
    std::string no_width = jpeg;
    no_width[sof + 7] = no_width[sof + 8] = 0;
    // A large metadata segment before the frame header: skipped, never read.
    const std::string large_segment =
        std::string("\xFF\xD8\xFF\xE1\xEA\x62", 6) + std::string(60000, 'E') + jpeg.substr(2);
    const struct {
        const char* name;
        std::string bytes;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    } cases[] = {
        {"cut after the frame header", jpeg.substr(0, sof + 12), std::pair{64u, 48u}},
        {"cut inside the frame header", jpeg.substr(0, sof + 6), std::nullopt},
        {"start marker only", jpeg.substr(0, 2), std::nullopt},
        {"height 0", no_height, std::nullopt},
        {"segment length 1", segment_len_1, std::nullopt},
        {"scan before the frame header", scan_first, std::nullopt},
        {"segment running past the end", segment_past_end, std::nullopt},
        {"no marker after the start", std::string("\xFF\xD8\x00\x00", 4) + jpeg.substr(2), std::nullopt},
        {"endless fill bytes", std::string("\xFF\xD8", 2) + std::string(100000, '\xFF') + jpeg.substr(2),
         std::nullopt},
        {"fill bytes past 16 MiB",
         std::string("\xFF\xD8", 2) + std::string(17u << 20, '\xFF') + jpeg.substr(2), std::nullopt},
        {"a few fill bytes", std::string("\xFF\xD8", 2) + std::string(1000, '\xFF') + jpeg.substr(2),
         std::pair{64u, 48u}},
        {"width 0", no_width, std::nullopt},
        {"a large segment first", large_segment, std::pair{64u, 48u}},
        {"empty", "", std::nullopt},
        {"png cut in its header", png.substr(0, 20), std::nullopt},
        {"png without IHDR first", not_ihdr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file =
            dir / (std::string(c.name) + (c.bytes.starts_with("\x89PNG") ? ".png" : ".jpg"));
        spit(file, c.bytes);
        // One rule for JPEG: the gallery's header reader answers as picture_size does; for PNG nothing.
        const bool png = c.bytes.starts_with("\x89PNG");
        for (const auto& size : {picture_size(file), png ? picture_size(file) : jpeg_header_size(file)}) {
            ASSERT_EQ(size.has_value(), c.size.has_value());
            if (size) {
                EXPECT_EQ(size->width, c.size->first);
                EXPECT_EQ(size->height, c.size->second);
            }
        }
        if (png) {
            EXPECT_FALSE(jpeg_header_size(file));
        }
    }
    EXPECT_FALSE(picture_size(dir / "missing.jpg"));
    EXPECT_FALSE(jpeg_header_size(dir / "missing.jpg"));
    EXPECT_FALSE(jpeg_header_size(dir / "a.png"));
    const auto real = jpeg_header_size(dir / "exif.jpg");
    ASSERT_TRUE(real);
    EXPECT_EQ(std::pair(real->width, real->height), std::pair(40u, 30u));
}

TEST(MakeThumbnail, ExistingThumbnailIsNeverReplaced) {
    FfmpegWorld world;
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "vignettes/unknown");
    write_jpeg(root / "a.jpg", 64, 64);
    spit(root / "vignettes/unknown/a.jpg", "keep me");
    EXPECT_EQ(make_thumbnail(root, root / "a.jpg", MediaKind::photo).result, ThumbResult::skipped);
    EXPECT_EQ(slurp(root / "vignettes/unknown/a.jpg"), "keep me");
    // a.png shares the thumbnail of a.jpg.
    write_jpeg(root / "a.png", 64, 64);
    EXPECT_EQ(make_thumbnail(root, root / "a.png", MediaKind::photo).result, ThumbResult::skipped);
    EXPECT_FALSE(thumbnail_missing(root, root / "a.png"));
    delete_thumbnail(root, root / "a.png");
    EXPECT_TRUE(thumbnail_missing(root, root / "a.jpg"));
    delete_thumbnail(root, root / "a.png"); // a missing one is no error
}

TEST(MakeThumbnail, FolderThatCannotBeCreatedFails) {
    FfmpegWorld world;
    fs::path root = world.dir / "backup";
    fs::create_directories(root);
    spit(root / "vignettes", "a file where the folder should be");
    write_jpeg(root / "a.jpg", 64, 64);
    auto outcome = make_thumbnail(root, root / "a.jpg", MediaKind::photo);
    EXPECT_EQ(outcome.result, ThumbResult::failed);
    EXPECT_NE(outcome.message.find("os error"), std::string::npos) << outcome.message;
}

// A thumbnail folder that is a link to a folder elsewhere takes no file: neither the maker (the
// writer's thumbnails, the repair) nor the missing-thumbnail tool write through it, and a removal
// does not reach through it either.
TEST(MakeThumbnail, LinkedThumbnailFolderIsNeverWrittenThrough) {
    FfmpegWorld world;
    const fs::path root = world.dir / "backup";
    const fs::path outside = world.dir / "outside";
    fs::create_directories(root / "2021/07");
    fs::create_directories(root / "vignettes/2021");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root / "vignettes/2021/07");
    const fs::path photo = root / "2021/07/a.jpg";
    write_jpeg(photo, 64, 64);

    const ThumbOutcome outcome = make_thumbnail(root, photo, MediaKind::photo);
    EXPECT_EQ(outcome.result, ThumbResult::failed);
    EXPECT_NE(outcome.message.find("lien symbolique"), std::string::npos) << outcome.message;
    EXPECT_TRUE(fs::is_empty(outside));

    JobState job;
    ASSERT_TRUE(job.begin("thumbs_missing"));
    std::atomic<std::uint64_t> made{0}, failed{0};
    make_missing_thumbnails({photo}, root, job, made, failed);
    EXPECT_EQ(made.load(), 0u);
    EXPECT_EQ(failed.load(), 1u);
    EXPECT_TRUE(fs::is_empty(outside));

    spit(outside / "a.jpg", "not ours");
    delete_thumbnail(root, photo);
    EXPECT_EQ(slurp(outside / "a.jpg"), "not ours");

    // The same with the top thumbnail folder linked, for a video through FFmpeg.
    const fs::path other = world.dir / "backup2";
    fs::create_directories(other / "Album");
    fs::create_directory_symlink(outside, other / "vignettes");
    world.install("for last; do :; done\nprintf 'jpeg' > \"$last\"\n");
    spit(other / "Album/v.mp4", "video");
    EXPECT_EQ(make_thumbnail(other, other / "Album/v.mp4", MediaKind::video).result, ThumbResult::failed);
    EXPECT_FALSE(fs::exists(outside / "Album"));
    // A real folder in its place is written as before.
    fs::remove(other / "vignettes");
    EXPECT_EQ(make_thumbnail(other, other / "Album/v.mp4", MediaKind::video).result, ThumbResult::made);
    EXPECT_EQ(slurp(other / "vignettes/Album/v.jpg"), "jpeg");
    EXPECT_TRUE(temporaries_in(other).empty());
}

// Without FFmpeg a photo that the decoder refuses is a failure with the decoder's own text.
TEST(MakeThumbnail, BadPhotosWithoutFfmpegFailWithTheDecodersText) {
    FfmpegWorld world;
    ASSERT_FALSE(find_ffmpeg());
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    write_jpeg(root / "2023/07/whole.jpg", 800, 600);
    std::string whole = slurp(root / "2023/07/whole.jpg");
    spit(root / "2023/07/empty.jpg", "");
    spit(root / "2023/07/head.jpg", whole.substr(0, 40));
    spit(root / "2023/07/half.jpg", whole.substr(0, whole.size() / 2));
    spit(root / "2023/07/words.png", "not an image at all");
    spit(root / "2023/07/jpeg-named.png", whole);
    const std::pair<const char*, const char*> cases[] = {
        {"empty.jpg", "format d'image inconnu"},
        {"words.png", "format d'image inconnu"},
        {"head.jpg", "VipsJpeg: JPEG datastream contains no image"},
        {"half.jpg", "VipsJpeg: Premature end of input file"},
        {"gone.jpg", "No such file"},
    };
    for (const auto& [name, text] : cases) {
        auto outcome = make_thumbnail(root, root / "2023/07" / name, MediaKind::photo);
        EXPECT_EQ(outcome.result, ThumbResult::failed) << name;
        EXPECT_NE(outcome.message.find(text), std::string::npos) << name << ": " << outcome.message;
        EXPECT_EQ(outcome.message.find("FFmpeg"), std::string::npos) << name << ": " << outcome.message;
        EXPECT_TRUE(thumbnail_missing(root, root / "2023/07" / name)) << name;
    }
    // A JPEG named .png is decoded by its content.
    EXPECT_EQ(make_thumbnail(root, root / "2023/07/jpeg-named.png", MediaKind::photo).result,
              ThumbResult::made);
    EXPECT_TRUE(temporaries_in(root).empty());
}

// With FFmpeg the decoder's text comes first, then what FFmpeg did; a picture too large for the
// decoder never reaches FFmpeg.
TEST(MakeThumbnail, FailuresNameTheDecoderThenFfmpeg) {
    FfmpegWorld world;
    fs::path log = world.dir / "args.log";
    world.install("printf '%s\\n' \"$@\" >> '" + log.string() + "'\nexit 1\n");
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    write_jpeg(root / "2023/07/whole.jpg", 800, 600);
    std::string whole = slurp(root / "2023/07/whole.jpg");
    spit(root / "2023/07/half.jpg", whole.substr(0, whole.size() / 2));
    spit(root / "2023/07/fake.heic", std::string("\0\0\0\x18"
                                                 "ftypheic\0\0\0\0mif1heic",
                                                 24) +
                                         "junk");
    init_vips_for_tests();
    vips::VImage::black(12000, 9000)
        .cast(VIPS_FORMAT_UCHAR)
        .jpegsave((root / "2023/07/big.jpg").c_str(), vips::VImage::option()->set("interlace", true));
    for (const char* name : {"half.jpg", "fake.heic"}) {
        const fs::path file = root / "2023/07" / name;
        auto outcome = make_thumbnail(root, file, MediaKind::photo);
        EXPECT_EQ(outcome.result, ThumbResult::failed) << name;
        const std::string tail = " ; FFmpeg n'a pas pu lire " + file.string() + " (code de sortie 1)";
        ASSERT_GT(outcome.message.size(), tail.size()) << outcome.message;
        EXPECT_TRUE(outcome.message.ends_with(tail)) << outcome.message;
        EXPECT_FALSE(outcome.message.starts_with(" ;")) << outcome.message;
    }
    fs::remove(log);
    auto big = make_thumbnail(root, root / "2023/07/big.jpg", MediaKind::photo);
    EXPECT_EQ(big.result, ThumbResult::failed);
    EXPECT_EQ(big.message, "image trop grande (12000 x 9000)");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(temporaries_in(root).empty());
}

// The line that says what is wrong, out of the shared error buffer as libvips leaves it.
TEST(VipsErrorLine, TheFirstLineOfTheLastMessage) {
    const std::pair<const char*, const char*> cases[] = {
        // libheif's text ends with a line feed, then libvips writes the code.
        {"source: bad seek to 853\nsource: bad seek to 663\nheif: Invalid input: Unexpected end of file: "
         "Extent in iloc box references data outside of file bounds (points to file position 424)\n "
         "(2.100)\n",
         "heif: Invalid input: Unexpected end of file: Extent in iloc box references data outside of file "
         "bounds (points to file position 424)"},
        {"source: bad seek to 416\nheif: Invalid input: No 'meta' box (2.104)\n",
         "heif: Invalid input: No 'meta' box (2.104)"},
        // An earlier message (a warning, or another call's) stands before the last one.
        {"VipsJpeg: Premature end of JPEG file\nVipsJpeg: JPEG datastream contains no image\n",
         "VipsJpeg: JPEG datastream contains no image"},
        {"webp: unable to parse image\n", "webp: unable to parse image"},
        {"heif: Invalid input\n\t(2.100)\r\n\n  \n", "heif: Invalid input"},
        {" (2.100)\n", "(2.100)"},
        {"", ""},
        {"\n \n", ""},
    };
    for (const auto& [buffer, line] : cases)
        EXPECT_EQ(vips_error_line(buffer), line) << buffer;
}

// A HEIC cut short fails with libheif's words, on one line, before FFmpeg's outcome when it ran.
TEST(MakeThumbnail, ATruncatedHeicIsNamedByWhatIsWrong) {
    FfmpegWorld world;
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    init_vips_for_tests();
    try {
        vips::VImage::black(640, 480, vips::VImage::option()->set("bands", 3))
            .linear(1.0, 90.0)
            .cast(VIPS_FORMAT_UCHAR)
            .heifsave((root / "whole.heic").c_str());
    } catch (const vips::VError& e) {
        vips_error_clear();
        GTEST_SKIP() << "no HEIF encoder here: " << e.what();
    }
    const std::string whole = slurp(root / "whole.heic");
    const fs::path cut = root / "2023/07/cut.heic";
    spit(cut, whole.substr(0, whole.size() / 2));

    auto alone = make_thumbnail(root, cut, MediaKind::photo);
    EXPECT_EQ(alone.result, ThumbResult::failed);
    EXPECT_TRUE(alone.message.starts_with("heif: Invalid input: Unexpected end of file")) << alone.message;
    EXPECT_EQ(alone.message.find('\n'), std::string::npos) << alone.message;

    world.install("exit 1\n");
    auto both = make_thumbnail(root, cut, MediaKind::photo);
    EXPECT_EQ(both.result, ThumbResult::failed);
    EXPECT_EQ(both.message,
              alone.message + " ; FFmpeg n'a pas pu lire " + cut.string() + " (code de sortie 1)");
    EXPECT_TRUE(thumbnail_missing(root, cut));
    EXPECT_TRUE(temporaries_in(root).empty());
}

TEST(MakeThumbnail, VideoWithoutFfmpegCreatesTheFolderOnly) {
    FfmpegWorld world;
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    spit(root / "2023/07/v.mp4", "whatever");
    EXPECT_EQ(make_thumbnail(root, root / "2023/07/v.mp4", MediaKind::video).result, ThumbResult::skipped);
    EXPECT_TRUE(fs::is_directory(root / "vignettes/2023/07"));
    EXPECT_TRUE(fs::is_empty(root / "vignettes/2023/07"));
}

TEST(FindFfmpeg, ProbesOnceUntilReset) {
    FfmpegWorld world;
    EXPECT_FALSE(find_ffmpeg());
    // Installed while the program runs: still absent until the cache is reset.
    fs::create_directories(world.dir / "data" / "tools");
    write_script(world.dir / "data" / "tools" / "ffmpeg", "exit 0\n");
    EXPECT_FALSE(find_ffmpeg());
    reset_ffmpeg_cache();
    EXPECT_EQ(find_ffmpeg(), (world.dir / "data" / "tools" / "ffmpeg").string());
    // A candidate that fails -version is passed over; the PATH one is next.
    write_script(world.dir / "data" / "tools" / "ffmpeg", "exit 3\n");
    write_script(world.dir / "bin" / "ffmpeg", "exit 0\n");
    reset_ffmpeg_cache();
    EXPECT_EQ(find_ffmpeg(), "ffmpeg");
}

TEST(FindFfmpeg, AProgramThatFailsForAMomentIsTriedAgain) {
    struct Case {
        int failing_runs;
        bool found;
        int runs;
    };
    for (const Case c : {Case{1, true, 2}, Case{2, true, 3}, Case{99, false, 3}}) {
        FfmpegWorld world;
        const fs::path count = world.dir / "runs";
        fs::create_directories(world.dir / "data" / "tools");
        // Counts its runs; the first `failing_runs` of them fail as a program short of resources would.
        write_script(world.dir / "data" / "tools" / "ffmpeg",
                     fmt::format("n=$(cat '{0}' 2>/dev/null || printf 0); n=$((n + 1)); printf $n > '{0}'\n"
                                 "[ $n -gt {1} ]\n",
                                 count.string(), c.failing_runs));
        reset_ffmpeg_cache();
        EXPECT_EQ(find_ffmpeg().has_value(), c.found) << c.failing_runs;
        EXPECT_EQ(slurp(count), std::to_string(c.runs)) << c.failing_runs;
        // The answer stands until the next reset.
        EXPECT_EQ(find_ffmpeg().has_value(), c.found) << c.failing_runs;
        EXPECT_EQ(slurp(count), std::to_string(c.runs)) << c.failing_runs;
    }
}

// A candidate that hangs on -version is killed at the limit, given one longer run, and never run
// again; the next candidate is still tried, and tried again when it fails at once.
TEST(FindFfmpeg, AProgramThatHangsIsGivenOneLongerRunOnly) {
    struct Case {
        const char* path_ffmpeg; // the body of `ffmpeg` on the PATH, or nullptr for none
        std::optional<std::string> found;
        const char* path_runs;
    };
    // Each counts its runs in a file beside it, named after it with ".runs" added.
    const std::string counting =
        "n=$(cat \"$0.runs\" 2>/dev/null || printf 0); n=$((n + 1)); printf $n > \"$0.runs\"\n";
    const Case cases[] = {
        {nullptr, std::nullopt, ""},
        {"[ $n -gt 1 ]\n", std::string("ffmpeg"), "2"},
    };
    for (const Case& c : cases) {
        FfmpegWorld world;
        const fs::path hanging = world.dir / "data" / "tools" / "ffmpeg";
        fs::create_directories(hanging.parent_path());
        write_script(hanging, counting + "exec sleep 600\n");
        if (c.path_ffmpeg != nullptr)
            write_script(world.dir / "bin" / "ffmpeg", counting + c.path_ffmpeg);
        reset_ffmpeg_cache();
        EXPECT_EQ(find_ffmpeg(1500ms), c.found);
        EXPECT_EQ(slurp(fs::path(hanging.string() + ".runs")), "2");
        if (c.path_ffmpeg != nullptr) {
            EXPECT_EQ(slurp(world.dir / "bin" / "ffmpeg.runs"), c.path_runs);
        }
    }
}

// A program that answers -version only after the probe's limit (a loaded machine) is not absent: it
// is asked again with a longer limit, and when that too is cut, the absence stands only for a while
// and a later call asks again. A program that is not there stays absent for the run.
TEST(FindFfmpeg, ASlowAnswerIsNotAnAbsence) {
    struct Case {
        int slow_runs;                   // its first runs wait until they are killed
        std::optional<bool> first_found; // nullopt: no program at all
        const char* first_runs;          // after the first call
    };
    for (const Case c : {Case{1, true, "2"}, Case{2, false, "2"}, Case{0, std::nullopt, ""}}) {
        SCOPED_TRACE(c.slow_runs);
        FfmpegWorld world;
        const fs::path program = world.dir / "data" / "tools" / "ffmpeg";
        const fs::path runs = world.dir / "runs";
        const auto runs_now = [&] { return fs::exists(runs) ? slurp(runs) : std::string(); };
        const auto install = [&] {
            fs::create_directories(program.parent_path());
            write_script(
                program,
                fmt::format("n=$(cat '{0}' 2>/dev/null || printf 0); n=$((n + 1)); printf $n > '{0}'\n"
                            "[ $n -le {1} ] && exec sleep 600\n"
                            "exit 0\n",
                            runs.string(), c.slow_runs));
        };
        if (c.first_found)
            install();
        EXPECT_EQ(find_ffmpeg(1500ms).has_value(), c.first_found.value_or(false));
        EXPECT_EQ(runs_now(), c.first_runs);
        if (!c.first_found) {
            // Not there: absent for the run, even once it is there and however long after.
            install();
            EXPECT_FALSE(find_ffmpeg(1500ms, 0ms));
            EXPECT_EQ(runs_now(), "");
            continue;
        }
        if (*c.first_found)
            continue;
        // Slow twice: absent for a while, not asked again meanwhile (a video after another) ...
        EXPECT_FALSE(find_ffmpeg(1500ms));
        EXPECT_EQ(runs_now(), "2");
        // ... and asked again once that while has passed: found.
        EXPECT_EQ(find_ffmpeg(1500ms, 0ms), program.string());
        EXPECT_EQ(runs_now(), "3");
        EXPECT_EQ(find_ffmpeg(1500ms, 0ms), program.string());
        EXPECT_EQ(runs_now(), "3");
    }
}

// While a probe is under way, a caller of the interface (last_known) answers at once: "still
// looking" before the first answer, then the answer found. The stand-in is held on "-version".
TEST(FindFfmpeg, ASecondCallerGetsTheLastKnownAnswerAtOnce) {
    FfmpegWorld world;
    const fs::path marks = world.dir / "marks";
    fs::create_directories(marks);
    fs::create_directories(world.dir / "data" / "tools");
    const fs::path program = world.dir / "data" / "tools" / "ffmpeg";
    write_script(program,
                 fmt::format(": > '{0}/probed'\nwhile [ ! -e '{0}/go' ]; do sleep 0.02; done\nexit 0\n",
                             marks.string()));
    reset_ffmpeg_cache();
    std::optional<std::string> first;
    std::thread prober([&] { first = find_ffmpeg(testing::kHangLimit); });
    ASSERT_TRUE(wait_until([&] { return fs::exists(marks / "probed"); }));
    // Asked while the probe is held: it answers without waiting for it.
    auto second = std::async(std::launch::async, [] { return look_up_ffmpeg(FfmpegProbeWait::last_known); });
    ASSERT_EQ(second.wait_for(testing::kHangLimit), std::future_status::ready);
    const FfmpegLookup meanwhile = second.get();
    EXPECT_TRUE(meanwhile.checking);
    EXPECT_FALSE(meanwhile.program);
    spit(marks / "go", "");
    prober.join();
    EXPECT_EQ(first, program.string());
    const FfmpegLookup after = look_up_ffmpeg(FfmpegProbeWait::last_known);
    EXPECT_FALSE(after.checking);
    EXPECT_EQ(after.program, program.string());
}

// A probe started by a job stops with it: its run is killed at once, and nothing is learned, so the
// next call probes again (and finds the program) rather than take it for absent.
TEST(FindFfmpeg, AProbeStartedByAJobStopsWithIt) {
    FfmpegWorld world;
    const fs::path marks = world.dir / "marks";
    fs::create_directories(marks);
    fs::create_directories(world.dir / "data" / "tools");
    const fs::path program = world.dir / "data" / "tools" / "ffmpeg";
    write_script(program, fmt::format(": > '{}/probed'\nexec sleep 600\n", marks.string()));
    reset_ffmpeg_cache();
    std::atomic<bool> stop{false};
    std::optional<std::string> found = std::string("not asked");
    const auto started = std::chrono::steady_clock::now();
    std::thread job([&] { found = find_ffmpeg(testing::kHangLimit, kFfmpegSlowProbeAgain, &stop); });
    ASSERT_TRUE(wait_until([&] { return fs::exists(marks / "probed"); }));
    stop = true;
    job.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kHangLimit);
    EXPECT_FALSE(found);
    write_script(program, "exit 0\n");
    const FfmpegLookup next = look_up_ffmpeg(FfmpegProbeWait::last_known);
    EXPECT_FALSE(next.checking);
    EXPECT_EQ(next.program, program.string());
}

TEST(FfmpegTries, ArgumentsInOrder) {
    FfmpegWorld world;
    fs::path log = world.dir / "args.log";
    fs::path program = world.install("printf '%s\\n' \"$@\" >> '" + log.string() + "'\nexit 1\n");
    fs::path thumb = world.dir / "t.jpg";
    auto outcome = run_ffmpeg_tries(program.string(), "/m/v.mp4", thumb,
                                    {FfmpegSeek::with_seek, FfmpegSeek::without_seek}, kNoLimits);
    EXPECT_EQ(outcome.result, ThumbResult::failed);
    EXPECT_EQ(outcome.message, "FFmpeg n'a pas pu lire /m/v.mp4 (code de sortie 1)");
    std::string tail =
        "-frames:v\n1\n-filter_complex\nscale=320:-2\n-pix_fmt\nyuvj420p\n" + thumb.string() + "\n";
    EXPECT_EQ(slurp(log), "-hide_banner\n-loglevel\nerror\n-y\n-ss\n00:00:01\n-i\n/m/v.mp4\n" + tail +
                              "-hide_banner\n-loglevel\nerror\n-y\n-i\n/m/v.mp4\n" + tail);
}

TEST(FfmpegTries, RelativePathsAreNeverReadAsOptions) {
    FfmpegWorld world;
    fs::path log = world.dir / "args.log";
    fs::path program = world.install("printf '%s\\n' \"$@\" >> '" + log.string() + "'\nexit 1\n");
    fs::path old_cwd = fs::current_path();
    fs::current_path(world.dir.path());
    run_ffmpeg_tries(program.string(), "-v.mp4", "concat:t.jpg", {FfmpegSeek::without_seek}, kNoLimits);
    fs::current_path(old_cwd);
    std::string args = slurp(log);
    EXPECT_NE(args.find("-i\n" + (world.dir / "-v.mp4").string() + "\n"), std::string::npos) << args;
    EXPECT_NE(args.find("\n" + (world.dir / "concat:t.jpg").string() + "\n"), std::string::npos) << args;
}

TEST(FfmpegTries, EmptyOutputHangAndFailureAllFail) {
    FfmpegWorld world;
    const std::string last_arg = "for a; do out=$a; done\n";
    struct Case {
        const char* name;
        std::string body;
        const char* outcome; // how the message ends
    };
    const Case cases[] = {
        {"empty output", last_arg + ": > \"$out\"\nexit 0\n", "(image vide)"},
        {"hang", last_arg + "printf x > \"$out\"\nsleep 600\n", "(arrêté après 0.3 s)"},
        {"failure", last_arg + "printf x > \"$out\"\nexit 1\n", "(code de sortie 1)"},
    };
    for (const auto& c : cases) {
        fs::path program = world.install(c.body);
        fs::path thumb = world.dir / "t.jpg";
        auto start = std::chrono::steady_clock::now();
        auto outcome = run_ffmpeg_tries(program.string(), "/m/v.mp4", thumb,
                                        {FfmpegSeek::with_seek, FfmpegSeek::without_seek},
                                        {.processor = testing::kHangLimit, .wall = 300ms});
        // Two tries killed at their limit, not at the hanging program's end ten minutes later each.
        EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kHangLimit) << c.name;
        EXPECT_EQ(outcome.result, ThumbResult::failed) << c.name;
        EXPECT_TRUE(outcome.message.ends_with(c.outcome)) << c.name << ": " << outcome.message;
        EXPECT_FALSE(fs::exists(thumb)) << c.name;
    }
}

// A stop kills a running FFmpeg at once: no further try, no thumbnail, skipped.
TEST(FfmpegTries, StopKillsFfmpegAtOnce) {
    FfmpegWorld world;
    fs::path program = world.install("for a; do out=$a; done\nprintf x > \"$out\"\nsleep 600\n");
    fs::path thumb = world.dir / "t.jpg";
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto outcome = run_ffmpeg_tries(program.string(), "/m/v.mp4", thumb,
                                    {FfmpegSeek::with_seek, FfmpegSeek::without_seek},
                                    {.processor = 20min, .wall = 20min}, &stop);
    stopper.join();
    // Ended by the stop, long before the program's end or the limit of either try.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kHangLimit);
    EXPECT_EQ(outcome.result, ThumbResult::skipped) << outcome.message;
    EXPECT_FALSE(fs::exists(thumb));
}

// Sets the policy of the FFmpeg runs for one test, and puts the previous one back.
struct RunPolicy {
    FfmpegRunPolicy before = ffmpeg_run_policy();
    explicit RunPolicy(const FfmpegRunPolicy& policy) { set_ffmpeg_run_policy(policy); }
    RunPolicy(const RunPolicy&) = delete;
    RunPolicy& operator=(const RunPolicy&) = delete;
    ~RunPolicy() { set_ffmpeg_run_policy(before); }
};

// FFmpeg's limits catch a hang, not slowness: a run that waits (a loaded machine gives it little of a
// core; here it waits for the test's go) well past its processor limit is not killed; one that computes for
// ever is killed at its processor limit; one that waits for ever at its time limit.
TEST(FfmpegRuns, TheLimitsCatchAHangNotSlowness) {
    FfmpegWorld world;
    const fs::path marks = world.dir / "marks";
    fs::create_directories(marks);
    const std::string last_arg = "for a; do out=$a; done\n";
    struct Case {
        const char* name;
        std::string body;
        FfmpegLimits limits;
        const char* outcome; // how the failure ends, or nullptr: made
    };
    const Case cases[] = {
        {"slow",
         last_arg +
             fmt::format(": > '{0}/started'\nwhile [ ! -e '{0}/go' ]; do sleep 0.02; done\n",
                         marks.string()) +
             "printf frame > \"$out\"\n",
         {.processor = 300ms, .wall = testing::kHangLimit},
         nullptr},
        {"computes for ever",
         last_arg + "printf x > \"$out\"\nwhile :; do :; done\n",
         {.processor = 300ms, .wall = testing::kHangLimit},
         "(arrêté après 0.3 s de calcul)"},
        {"waits for ever",
         last_arg + "printf x > \"$out\"\nexec sleep 600\n",
         {.processor = testing::kHangLimit, .wall = 300ms},
         "(arrêté après 0.3 s)"},
    };
    const fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.install(c.body);
        RunPolicy policy({.limits = c.limits, .at_once = 0});
        const fs::path video = root / "2023/07" / fmt::format("v{}.mp4", n++);
        spit(video, "movie");
        ThumbOutcome outcome;
        std::thread maker([&] { outcome = make_thumbnail(root, video, MediaKind::video); });
        if (c.outcome == nullptr) {
            // Held well past its processor limit, then let go.
            ASSERT_TRUE(wait_until([&] { return fs::exists(marks / "started"); }));
            std::this_thread::sleep_for(3 * c.limits.processor);
            spit(marks / "go", "");
        }
        maker.join();
        if (c.outcome == nullptr) {
            EXPECT_EQ(outcome.result, ThumbResult::made) << outcome.message;
            EXPECT_EQ(slurp(thumbnail_file(root, video)), "frame");
        } else {
            EXPECT_EQ(outcome.result, ThumbResult::failed);
            EXPECT_TRUE(outcome.message.ends_with(c.outcome)) << outcome.message;
            EXPECT_TRUE(thumbnail_missing(root, video));
        }
    }
}

// Never more FFmpeg runs at once than the policy allows (by default, the cores this process may use):
// five makers, two runs at once; a stopped one does not wait for its turn. Each stand-in notes how many ran
// with it as it starts, then waits for the go, given once two run.
TEST(FfmpegRuns, NeverMoreAtOnceThanAllowed) {
    FfmpegWorld world;
    for (const char* tool : {"mkdir", "rmdir", "rm"})
        fs::create_symlink(fs::path("/usr/bin") / tool, world.dir / "bin" / tool);
    const fs::path marks = world.dir / "marks";
    fs::create_directories(marks / "running");
    world.install(fmt::format("for a; do out=$a; done\n"
                              "d='{}'\n"
                              "until mkdir \"$d/lock\" 2>/dev/null; do sleep 0.01; done\n"
                              "set -- \"$d\"/running/*\n"
                              "if [ -e \"$1\" ]; then n=$#; else n=0; fi\n"
                              "printf '%s\\n' $((n + 1)) >> \"$d/seen\"\n"
                              ": > \"$d/running/$$\"\n"
                              "rmdir \"$d/lock\"\n"
                              "while [ ! -e \"$d/go\" ]; do sleep 0.02; done\n"
                              "until mkdir \"$d/lock\" 2>/dev/null; do sleep 0.01; done\n"
                              "rm \"$d/running/$$\"\n"
                              "rmdir \"$d/lock\"\n"
                              "printf frame > \"$out\"\n",
                              marks.string()));
    RunPolicy policy({.limits = kNoLimits, .at_once = 2});
    const fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    constexpr int kVideos = 5;
    std::vector<ThumbOutcome> outcomes(kVideos);
    std::vector<std::thread> makers;
    for (int i = 0; i < kVideos; ++i) {
        const fs::path video = root / "2023/07" / fmt::format("v{}.mp4", i);
        spit(video, "movie");
        makers.emplace_back([&, i, video] { outcomes[i] = make_thumbnail(root, video, MediaKind::video); });
    }
    const auto running = [&] {
        std::size_t count = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(marks / "running", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            ++count;
        return count;
    };
    // Every maker has a place or waits for one: two run, three wait.
    ASSERT_TRUE(wait_until([&] {
        const FfmpegRunLoad load = ffmpeg_run_load();
        return load.running + load.waiting == kVideos;
    }));
    EXPECT_EQ(ffmpeg_run_load().running, 2u);
    ASSERT_TRUE(wait_until([&] { return running() == 2; }));
    // A stop reaches a maker that waits for a run: it ends at once, skipped, and starts none.
    {
        const fs::path video = root / "2023/07/stopped.mp4";
        spit(video, "movie");
        std::atomic<bool> stop{true};
        const ThumbOutcome stopped = make_thumbnail(root, video, MediaKind::video, &stop,
                                                    ExistingThumbnail::kept, ThumbStop::ffmpeg_only);
        EXPECT_EQ(stopped.result, ThumbResult::skipped) << stopped.message;
        EXPECT_TRUE(thumbnail_missing(root, video));
    }
    spit(marks / "go", "");
    for (std::thread& maker : makers)
        maker.join();
    for (int i = 0; i < kVideos; ++i)
        EXPECT_EQ(outcomes[i].result, ThumbResult::made) << i << ": " << outcomes[i].message;
    std::istringstream seen(slurp(marks / "seen"));
    int most = 0, runs = 0;
    for (int at; seen >> at; ++runs)
        most = std::max(most, at);
    EXPECT_EQ(runs, kVideos);
    EXPECT_EQ(most, 2);
}

TEST(FfmpegTries, SecondTryAfterAnEmptyFirstOne) {
    FfmpegWorld world;
    // With the seek the output stays empty (a video shorter than a second); without it a frame comes.
    fs::path program = world.install("for a; do out=$a; done\ncase \"$*\" in *-ss*) : > \"$out\";; *) printf "
                                     "frame > \"$out\";; esac\nexit 0\n");
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    spit(root / "2023/07/short.mp4", "movie");
    auto outcome = make_thumbnail(root, root / "2023/07/short.mp4", MediaKind::video);
    ASSERT_EQ(outcome.result, ThumbResult::made) << outcome.message;
    EXPECT_EQ(slurp(root / "vignettes/2023/07/short.jpg"), "frame");
    EXPECT_TRUE(temporaries_in(root).empty());
}

TEST(FfmpegTries, UndecodablePhotoGoesToFfmpegWithoutSeek) {
    FfmpegWorld world;
    fs::path log = world.dir / "args.log";
    world.install("printf '%s\\n' \"$@\" >> '" + log.string() + "'\nexit 1\n");
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    spit(root / "2023/07/words.jpg", "not an image");
    auto outcome = make_thumbnail(root, root / "2023/07/words.jpg", MediaKind::photo);
    EXPECT_EQ(outcome.result, ThumbResult::failed);
    EXPECT_EQ(outcome.message, "format d'image inconnu ; FFmpeg n'a pas pu lire " +
                                   (root / "2023/07/words.jpg").string() + " (code de sortie 1)");
    EXPECT_EQ(slurp(log).find("-ss"), std::string::npos);
    EXPECT_TRUE(thumbnail_missing(root, root / "2023/07/words.jpg"));
    EXPECT_TRUE(temporaries_in(root).empty());
}

TEST(FfmpegTries, RealFfmpegOnAVideoAndOnText) {
    if (!fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    FfmpegWorld world(FfmpegWorld::System::visible);
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    fs::path video = root / "2023/07/clip.mp4";
    ASSERT_EQ(run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc=size=640x360:rate=10:duration=2", "-pix_fmt", "yuv420p", video.string()},
                          testing::kHangLimit),
              0);
    auto made = make_thumbnail(root, video, MediaKind::video);
    ASSERT_EQ(made.result, ThumbResult::made) << made.message;
    Size s = size_of(root / "vignettes/2023/07/clip.jpg");
    EXPECT_EQ(s.width, 320);
    EXPECT_EQ(s.height, 180);

    spit(root / "2023/07/text.mp4", "a text file named like a video\n");
    auto text = make_thumbnail(root, root / "2023/07/text.mp4", MediaKind::video);
    EXPECT_EQ(text.result, ThumbResult::failed);
    EXPECT_TRUE(text.message.starts_with("FFmpeg n'a pas pu lire " + (root / "2023/07/text.mp4").string() +
                                         " (code de sortie "))
        << text.message;
    EXPECT_TRUE(temporaries_in(root).empty());
}

TEST(MakeThumbnail, LongAndPercentNamesGetTheirThumbnailAndNothingElse) {
    FfmpegWorld world(FfmpegWorld::System::visible);
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    // The longest names the file system takes still get a thumbnail of the same name.
    const std::string stem(240, 'n');
    write_jpeg(root / "2023/07" / (stem + ".jpg"), 400, 300);
    auto made = make_thumbnail(root, root / "2023/07" / (stem + ".jpg"), MediaKind::photo);
    ASSERT_EQ(made.result, ThumbResult::made) << made.message;
    EXPECT_TRUE(fs::is_regular_file(root / "vignettes/2023/07" / (stem + ".jpg")));

    // FFmpeg reads "%d" in an output name as a frame number; the name of the thumbnail must not
    // reach it, or it writes elsewhere and the thumbnail of another file may be replaced.
    if (fs::exists("/usr/bin/ffmpeg")) {
        fs::path video = root / "2023/07/clip%d.mp4";
        ASSERT_EQ(run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=size=640x360:rate=10:duration=2", "-pix_fmt", "yuv420p", "-f", "mp4",
                               video.string()},
                              testing::kHangLimit),
                  0);
        spit(root / "vignettes/2023/07/clip1.jpg", "thumbnail of clip1.mp4");
        auto clip = make_thumbnail(root, video, MediaKind::video);
        ASSERT_EQ(clip.result, ThumbResult::made) << clip.message;
        EXPECT_EQ(size_of(root / "vignettes/2023/07/clip%d.jpg").width, 320);
        EXPECT_EQ(slurp(root / "vignettes/2023/07/clip1.jpg"), "thumbnail of clip1.mp4");
    }
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root / "vignettes/2023/07"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), fs::exists("/usr/bin/ffmpeg") ? 3u : 1u);
    EXPECT_TRUE(temporaries_in(root).empty());
}

TEST(MakeThumbnail, ConcurrentMakersLeaveOneWholeFile) {
    FfmpegWorld world;
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    write_jpeg(root / "2023/07/a.jpg", 1200, 900);
    write_jpeg(root / "2023/07/a.png", 900, 1200); // shares the thumbnail name
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> made{0}, skipped{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                auto o =
                    make_thumbnail(root, root / "2023/07" / (t % 2 ? "a.jpg" : "a.png"), MediaKind::photo);
                (o.result == ThumbResult::made ? made : skipped).fetch_add(1);
                EXPECT_NE(o.result, ThumbResult::failed) << o.message;
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(made.load(), 1);
        EXPECT_EQ(skipped.load(), 7);
        Size s = size_of(root / "vignettes/2023/07/a.jpg");
        EXPECT_TRUE((s.width == 320 && s.height == 240) || (s.width == 240 && s.height == 320));
        EXPECT_TRUE(temporaries_in(root).empty());
        delete_thumbnail(root, root / "2023/07/a.jpg");
    }
}

// 10 photos and 2 videos; 3 photos and 1 video lack thumbnails; other files do not count.
fs::path twelve_file_backup(const fs::path& root) {
    fs::create_directories(root / "2023/07");
    fs::create_directories(root / "unknown");
    for (int i = 0; i < 10; ++i) {
        fs::path photo = root / "2023/07" / ("p" + std::to_string(i) + (i % 2 ? ".jpg" : ".HEIC"));
        spit(photo, "x");
        if (i >= 3) {
            fs::create_directories(thumb_dir(root, photo));
            spit(thumbnail_file(root, photo), "t");
        }
    }
    spit(root / "unknown/v1.mp4", "x");
    spit(root / "2023/07/v2.MOV", "x");
    fs::create_directories(thumb_dir(root, root / "2023/07/v2.MOV"));
    spit(thumbnail_file(root, root / "2023/07/v2.MOV"), "t");
    spit(root / "2023/07/p0.jpg.part", "x");
    spit(root / "2023/07/notes.txt", "x");
    spit(root / "vignettes/2023/07/orphan.jpg", "x");
    return root;
}

TEST(ThumbsMissingCount, TwelveFileExample) {
    TempDir dir;
    fs::path root = twelve_file_backup(dir / "backup");
    auto count = count_missing_thumbnails(root);
    EXPECT_EQ(count.files, 12u);
    EXPECT_EQ(count.photos, 3u);
    EXPECT_EQ(count.videos, 1u);
    EXPECT_EQ(thumbs_missing_count_json(count), R"({"files":12,"photos":3,"videos":1})");
    EXPECT_EQ(thumbs_missing_count_json(count_missing_thumbnails(dir / "none")),
              R"({"files":0,"photos":0,"videos":0})");
}

TEST(MakeMissingThumbnails, CountsLogsAndHonoursStop) {
    FfmpegWorld world;
    world.install("exit 1\n");
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(root / "2023/07" / ("p" + std::to_string(i) + ".jpg"));
        write_jpeg(files.back(), 400, 300);
    }
    files.push_back(root / "2023/07/t.mp4");
    spit(files.back(), "text");

    JobState job;
    ASSERT_TRUE(job.begin("thumbs_missing"));
    job.stop = true;
    std::atomic<std::uint64_t> made{0}, failed{0};
    make_missing_thumbnails(files, root, job, made, failed);
    EXPECT_EQ(job.done.load(), 0u);
    EXPECT_EQ(made.load(), 0u);

    job.stop = false;
    make_missing_thumbnails(files, root, job, made, failed);
    EXPECT_EQ(job.done.load(), 5u);
    EXPECT_EQ(made.load(), 4u);
    EXPECT_EQ(failed.load(), 1u);
    auto lines = job.take_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Vignette impossible : 2023/07/t.mp4 (FFmpeg n'a pas pu lire "),
              std::string::npos)
        << lines[0];
}

TEST(MakeMissingThumbnails, PausedWorkersWaitAndStopSkipsTheRest) {
    FfmpegWorld world;
    fs::path root = world.dir / "backup";
    fs::create_directories(root / "2023/07");
    std::vector<fs::path> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(root / "2023/07" / ("p" + std::to_string(i) + ".jpg"));
        write_jpeg(files.back(), 64, 64);
    }
    JobState job;
    ASSERT_TRUE(job.begin("thumbs_missing"));
    job.paused = true;
    std::atomic<std::uint64_t> made{0}, failed{0};
    std::thread runner([&] { make_missing_thumbnails(files, root, job, made, failed); });
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(job.done.load(), 0u);
    job.paused = false;
    job.stop = true;
    runner.join();
    EXPECT_EQ(made.load(), 0u);
    EXPECT_EQ(job.done.load(), 0u);
}

} // namespace
} // namespace velmora
