// The integrity check on real media damaged by the test, and every repair with hostile paths.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <vips/vips8>

#include "core/lang.h"
#include "core/process.h"
#include "media/thumbnails.h"
#include "support/folder_swapper.h"
#include "support/jpeg_fixture.h"
#include "support/test_support.h"
#include "tools/integrity.h"
#include "tools/safe_paths.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using testing::wait_until;

// ---- media made by the test ----

bool vips_ready() {
    static const bool ready = VIPS_INIT("velmora-test") == 0;
    return ready;
}

vips::VImage grey(int width, int height) {
    return vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
        .linear(1.0, 100.0)
        .cast(VIPS_FORMAT_UCHAR);
}

std::string jpeg_bytes() {
    EXPECT_TRUE(vips_ready());
    void* buf = nullptr;
    size_t len = 0;
    grey(64, 48).write_to_buffer(".jpg", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

std::string png_bytes() {
    EXPECT_TRUE(vips_ready());
    void* buf = nullptr;
    size_t len = 0;
    grey(64, 48).write_to_buffer(".png", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string box(const std::string& type, const std::string& content) {
    return be32(static_cast<std::uint32_t>(8 + content.size())) + type + content;
}

// An ISO media file: ftyp with the brand, a movie or meta box, and a media data box.
std::string iso_bytes(const std::string& brand) {
    const std::string ftyp = box("ftyp", brand + be32(0) + brand + "isom");
    const std::string header = box(brand == "heic" || brand == "mif1" || brand == "avif" ? "meta" : "moov",
                                   box("mvhd", std::string(100, '\0')));
    return ftyp + header + box("mdat", std::string(4000, '\x5a'));
}

std::string cut(const std::string& bytes, std::size_t keep) {
    return bytes.substr(0, keep);
}

std::string be16(std::uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string noise_jpeg(int width, int height, bool progressive) {
    EXPECT_TRUE(vips_ready());
    VipsBlob* blob =
        testing::noise_picture(width, height)
            .jpegsave_buffer(vips::VImage::option()->set("Q", 90)->set("interlace", progressive));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string bytes(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// A JPEG as cameras and phones write it: right after its start marker an APP1 segment with EXIF data
// whose second directory carries a small JPEG preview, with its own end marker, near the file's start.
struct CameraJpeg {
    std::string bytes;
    std::size_t preview_end = 0; // just past the preview's end marker
    std::size_t app1_end = 0;    // just past the APP1 segment
};

CameraJpeg camera_jpeg(bool progressive, const std::string& between_segments = "") {
    const std::string main = noise_jpeg(640, 480, progressive);
    const std::string preview = noise_jpeg(160, 120, false);
    // Big-endian TIFF: IFD0 without entries, then IFD1 with the preview's compression, offset and length.
    const std::uint32_t ifd1 = 8 + 6;
    const std::uint32_t preview_at = ifd1 + 2 + 3 * 12 + 4;
    auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        std::string e = be16(tag) + be16(type) + be32(1);
        return e + (type == 3 ? be16(static_cast<std::uint16_t>(value)) + be16(0) : be32(value));
    };
    std::string tiff = std::string("MM\0\x2a", 4) + be32(8) + be16(0) + be32(ifd1);
    tiff += be16(3) + entry(0x0103, 3, 6) + entry(0x0201, 4, preview_at) +
            entry(0x0202, 4, static_cast<std::uint32_t>(preview.size())) + be32(0);
    EXPECT_EQ(tiff.size(), preview_at);
    tiff += preview + std::string(1000, '\0'); // more EXIF data after the preview
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    EXPECT_LT(payload.size() + 2, 65536u);
    const std::string app1 = "\xFF\xE1" + be16(static_cast<std::uint16_t>(payload.size() + 2)) + payload;
    CameraJpeg out;
    out.bytes = main.substr(0, 2) + app1 + between_segments + main.substr(2);
    out.app1_end = 2 + app1.size();
    out.preview_end = 2 + 4 + 6 + preview_at + preview.size();
    EXPECT_EQ(out.bytes.substr(out.preview_end - 2, 2), "\xFF\xD9");
    return out;
}

// Where the coded data of the first scan begins: just past the first start-of-scan segment.
std::size_t first_scan_data(const std::string& jpeg) {
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size()) {
        if (static_cast<unsigned char>(jpeg[pos]) != 0xFF) {
            ++pos;
            continue;
        }
        const auto marker = static_cast<unsigned char>(jpeg[pos + 1]);
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        const std::size_t length =
            static_cast<unsigned char>(jpeg[pos + 2]) * 256u + static_cast<unsigned char>(jpeg[pos + 3]);
        if (marker == 0xDA)
            return pos + 2 + length;
        pos += 2 + length;
    }
    return 0;
}

// ---- fixtures ----

struct IntegrityTest : ::testing::Test {
    void SetUp() override { UI_ENGLISH = true; }
    void TearDown() override { UI_ENGLISH = false; }

    fs::path write(const std::string& key, const std::string& bytes, bool with_thumb = true) {
        const fs::path file = root.path() / key;
        fs::create_directories(file.parent_path());
        spit(file, bytes);
        if (with_thumb) {
            const fs::path thumb = thumbnail_file(root.path(), file);
            fs::create_directories(thumb.parent_path());
            spit(thumb, "thumb");
        }
        return file;
    }

    // The thumbnail of a file as the check notes it ("thumbSize").
    SeenThumbnail seen_thumbnail(const fs::path& file) const {
        return SeenThumbnail{true, thumbnail_size(root.path(), file)};
    }

    std::vector<Issue> check(const fs::path& file) {
        std::atomic<std::uint64_t> files{0}, bytes{0};
        return check_file_integrity(root.path(), file, files, bytes);
    }

    json apply(const std::string& action, const std::vector<Issue>& issues) {
        json list = json::array();
        for (const Issue& issue : issues)
            list.push_back(issue_json(issue));
        auto result = integrity_apply(job, root.path(), json{{"action", action}, {"issues", list}});
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return result ? *result : json();
    }

    std::vector<std::string> log_texts() {
        std::vector<std::string> out;
        for (const std::string& line : job.take_log())
            out.push_back(line.substr(9));
        return out;
    }

    TempDir root;
    TempDir outside;
    JobState job;
};

std::uint64_t size(const fs::path& file) {
    return fs::file_size(file);
}

std::string describe(const std::vector<Issue>& issues) {
    std::string out;
    for (const Issue& issue : issues)
        out += issue.kind + ":" + issue.detail + ";";
    return out;
}

// ---- content rules ----

TEST_F(IntegrityTest, ContentRulesOnRealDamagedFiles) {
    const std::string jpeg = jpeg_bytes();
    const std::string png = png_bytes();
    const std::string mp4 = iso_bytes("isom");
    const std::string heic = iso_bytes("heic");
    struct Case {
        std::string key;
        std::string bytes;
        std::string expected;
        bool with_thumb = true;
    };
    const std::vector<Case> cases = {
        {"2023/07/good.jpg", jpeg, ""},
        {"2023/07/nothumb.jpg", jpeg, "thumb:thumbnail missing;", false},
        {"2023/07/half.jpg", cut(jpeg, jpeg.size() / 2), "truncated:JPEG end marker missing (truncated);"},
        {"2023/07/tail.jpg", jpeg + std::string(100, '\x11'), ""},
        {"2023/07/good.png", png, ""},
        {"2023/07/half.png", cut(png, png.size() - 20), "truncated:PNG end marker missing (truncated);"},
        {"2023/07/good.mp4", mp4, ""},
        {"2023/07/half.mp4", cut(mp4, mp4.size() - 1000), "truncated:MP4 file incomplete (truncated);"},
        {"2023/07/half.heic", cut(heic, heic.size() - 1000), "truncated:HEIC file incomplete (truncated);"},
        {"2023/07/short.mp4", cut(mp4, 60), "truncated:file too short;"},
        {"2023/07/sixtyfour.mp4", box("ftyp", "isom" + be32(0) + "isom") + box("free", std::string(36, '\0')),
         ""},
        {"2023/07/tiny.jpg", "\xFF\xD8\xFF", "truncated:too short;"},
        {"2023/07/zero.jpg", "", "empty:empty file;", false},
        {"2023/07/IMG_1.heic", jpeg, "mismatch:JPEG named .heic;"},
        {"2023/07/clip.mov", mp4, ""},
        {"2023/07/clip.mkv", mp4, ""},
        {"2023/07/clip.heic", mp4, "mismatch:MP4 named .heic;"},
        {"2023/07/photo.HEIF", heic, ""},
        {"2023/07/photo.mp4", iso_bytes("mif1"), "mismatch:HEIC named .mp4;"},
        {"2023/07/avif.jpg", iso_bytes("avif"), "mismatch:AVIF named .jpg;"},
        {"2023/07/webp.jpg", "RIFF" + std::string(60, '\0'), ""},
        {"2023/07/gif.png", "GIF89a" + std::string(60, '\0'), ""},
        {"2023/07/text.heic", "just some text in a file", "truncated:MP4/QuickTime header missing;"},
        {"2023/07/text.jpg", "just some text in a file", "truncated:JPEG header missing;"},
        {"2023/07/text.webp", "just some text in a file", ""},
        {"2023/07/both.png", jpeg, "mismatch:JPEG named .png;thumb:thumbnail missing;", false},
        {"2023/07/cut.jpg", cut(jpeg, 200), "truncated:JPEG end marker missing (truncated);", false},
    };
    for (const Case& c : cases) {
        const fs::path file = write(c.key, c.bytes, c.with_thumb);
        const auto issues = check(file);
        EXPECT_EQ(describe(issues), c.expected) << c.key;
        for (const Issue& issue : issues) {
            EXPECT_EQ(issue.path, c.key);
            EXPECT_EQ(issue.size, c.bytes.size()) << c.key;
        }
    }
}

// A camera JPEG cut anywhere past its EXIF preview is truncated, although the preview's end marker
// lies within the searched end of the file, even within its last 64 bytes; so is one cut just past
// bytes FF D9 that a binary APPn segment happens to hold. Whole ones, with or without data after their
// end marker (a motion photo carries its clip there), stay whole.
TEST_F(IntegrityTest, CameraJpegsCutPastTheirPreviewAreTruncated) {
    const std::string truncated = "truncated:JPEG end marker missing (truncated);";
    // A motion photo's clip: an MP4 after the end marker, without the bytes FF D9, larger than the
    // quick look at the end.
    const std::string clip =
        box("ftyp", "mp42" + be32(0) + "mp42isom") + box("mdat", std::string(300 * 1024, 'v'));
    // A binary APP6 segment (a maker's own data) whose bytes happen to hold FF D9, 600 bytes before
    // its end.
    std::string app6_body(1400, '\0');
    for (std::size_t i = 0; i < app6_body.size(); ++i)
        app6_body[i] = static_cast<char>((i * 37 + 11) % 251);
    app6_body.replace(798, 2, "\xFF\xD9");
    const std::string app6 = "\xFF\xE6" + be16(static_cast<std::uint16_t>(app6_body.size() + 2)) + app6_body;
    const std::size_t app6_chance_end = 4 + 800; // just past those bytes, from the segment's start
    struct Layout {
        std::string name;
        bool progressive;
        std::string between;        // bytes a decoder skips between the APP1 segment and the next marker
        std::size_t chance_end = 0; // just past bytes FF D9 inside `between`, from its start; 0: none
    };
    const std::vector<Layout> layouts = {
        {"baseline", false, ""},
        {"progressive", true, ""},
        {"padded", false, std::string(16, '\0') + "\xFF\xFF"},
        {"app6", false, app6, app6_chance_end},
    };
    for (const Layout& layout : layouts) {
        const CameraJpeg photo = camera_jpeg(layout.progressive, layout.between);
        const std::string& jpeg = photo.bytes;
        ASSERT_GT(jpeg.size(), 100'000u);
        // The fixture decodes as a whole picture (the padded one with the decoder's warning).
        const vips::VImage decoded = vips::VImage::new_from_buffer(
            jpeg.data(), jpeg.size(), "", vips::VImage::option()->set("fail", layout.between.empty()));
        EXPECT_EQ(decoded.width(), 640);
        EXPECT_GT(decoded.avg(), 0.0);
        const std::size_t scan = first_scan_data(jpeg);
        ASSERT_GT(scan, photo.app1_end);
        struct Case {
            std::string name;
            std::string bytes;
            std::string expected;
        };
        std::vector<Case> cases = {
            {"whole", jpeg, ""},
            {"motion", jpeg + clip, ""},
            {"inside-preview", cut(jpeg, photo.preview_end - 100), truncated},
            {"after-preview", cut(jpeg, photo.preview_end + 100), truncated},
            {"after-app1", cut(jpeg, photo.app1_end + layout.between.size()), truncated},
            {"at-scan", cut(jpeg, scan), truncated},
            {"in-scan", cut(jpeg, scan + 10), truncated},
            {"last-byte", cut(jpeg, jpeg.size() - 1), truncated},
        };
        for (const int percent : {50, 67, 90})
            cases.push_back({std::to_string(percent), cut(jpeg, jpeg.size() * percent / 100), truncated});
        // Cut so soon after an end marker of the header that it lies within the quick look at the end.
        for (const std::size_t past : {0, 32, 62}) {
            cases.push_back(
                {"preview-end+" + std::to_string(past), cut(jpeg, photo.preview_end + past), truncated});
            if (layout.chance_end != 0)
                cases.push_back({"chance+" + std::to_string(past),
                                 cut(jpeg, photo.app1_end + layout.chance_end + past), truncated});
        }
        for (const Case& c : cases) {
            const std::string key = "2023/07/" + layout.name + "-" + c.name + ".jpg";
            EXPECT_EQ(describe(check(write(key, c.bytes))), c.expected) << key;
        }
    }
}

// Data appended after whole boxes (phones add such trailers) is no cut; a cut box the file needs is.
TEST_F(IntegrityTest, TrailersAfterWholeBoxesAreNoTruncation) {
    const std::string mp4 = iso_bytes("isom");
    const std::string heic = iso_bytes("heic");
    // The movie box after the media data, as cameras write it.
    const std::string camera = box("ftyp", "mp42" + be32(0) + "mp42isom") +
                               box("mdat", std::string(3000, 'v')) +
                               box("moov", box("mvhd", std::string(100, '\0')));
    const std::string trailer = be32(0x1000) + "abcd";
    const std::string wide_trailer = be32(1) + "uuid" + std::string(4, '\0'); // 64-bit size cut
    struct Case {
        std::string key;
        std::string bytes;
        std::string expected;
    };
    const std::string cut_mp4 = "truncated:MP4 file incomplete (truncated);";
    const std::vector<Case> cases = {
        {"trailer.mp4", mp4 + trailer, ""},
        {"wide.mp4", mp4 + wide_trailer, ""},
        {"camera.mp4", camera + trailer, ""},
        {"photo.heic", heic + trailer, ""},
        {"camera-cut-moov.mp4", cut(camera, camera.size() - 20), cut_mp4},
        {"camera-cut-mdat.mp4", cut(camera, 1000), cut_mp4},
        {"cut-mdat.mp4", cut(mp4, mp4.size() - 1000), cut_mp4},
        // A cut box before the movie box: the movie box is missing.
        {"early.mp4", box("ftyp", "isom" + be32(0) + "isom") + trailer + std::string(100, 'x'), cut_mp4},
        {"no-moov.mp4", box("ftyp", "isom" + be32(0) + "isom") + box("mdat", std::string(100, 'v')) + trailer,
         cut_mp4},
        {"cut-meta.heic", cut(heic, 60 + 40), "truncated:HEIC file incomplete (truncated);"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(check(write("2023/07/" + c.key, c.bytes))), c.expected) << c.key;
}

// Real video files, in both box orders, with trailers appended and cut.
TEST_F(IntegrityTest, RealVideosWithTrailersAreIntact) {
    if (!fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    const std::vector<std::pair<std::string, std::vector<std::string>>> layouts = {
        {"plain.mp4", {}},
        {"fast.mp4", {"-movflags", "+faststart"}},
        {"clip.mov", {}},
    };
    for (const auto& [name, flags] : layouts) {
        const fs::path made = outside.path() / name;
        std::vector<std::string> argv = {
            "ffmpeg",   "-hide_banner", "-loglevel", "error",
            "-f",       "lavfi",        "-i",        "testsrc=size=320x240:rate=10:duration=1",
            "-pix_fmt", "yuv420p"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back(made.string());
        ASSERT_EQ(run_program(argv, testing::kHangLimit), 0) << name;
        const std::string video = slurp(made);
        ASSERT_GT(video.size(), 1000u);
        const std::string trailers[] = {
            be32(0x1000) + "abcd",
            be32(0x7FFFFFFF) + "SEFT",
            be32(1) + "uuid" + be32(0) + be32(0x100000),
            std::string("\0\0\0\x10", 4) + "free",
        };
        EXPECT_EQ(describe(check(write("2023/07/" + name, video))), "") << name;
        for (std::size_t i = 0; i < std::size(trailers); ++i)
            EXPECT_EQ(describe(check(write("2023/07/t" + std::to_string(i) + name, video + trailers[i]))), "")
                << name << " trailer " << i;
        for (const std::size_t keep : {video.size() - 1, video.size() / 2, std::size_t{200}})
            EXPECT_EQ(describe(check(write("2023/07/cut" + std::to_string(keep) + name, cut(video, keep)))),
                      "truncated:MP4 file incomplete (truncated);")
                << name << " cut at " << keep;
    }
}

TEST_F(IntegrityTest, PartFilesAreReportedButNotCounted) {
    std::atomic<std::uint64_t> files{0}, bytes{0};
    for (const char* key : {"2023/07/clip.MP4.PART", "notes.txt.part"}) {
        const auto issues = check_file_integrity(root.path(), write(key, "partial"), files, bytes);
        EXPECT_EQ(describe(issues), "part:interrupted download;") << key;
    }
    EXPECT_EQ(files.load(), 0u);
    EXPECT_EQ(bytes.load(), 0u);
}

TEST_F(IntegrityTest, TailSearchFindsAMarkerAcrossReadSteps) {
    // The marker straddles the boundary of two 64 KiB steps, 100 KiB before the end.
    std::string bytes(200 * 1024, 'a');
    const std::size_t at = bytes.size() - 64 * 1024 - 1;
    bytes[at] = '\xFF';
    bytes[at + 1] = '\xD9';
    const fs::path file = root.path() / "f.bin";
    spit(file, bytes);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const std::string eoi("\xFF\xD9", 2);
    EXPECT_TRUE(tail_contains(f, bytes.size(), eoi, 8 * 1024 * 1024));
    EXPECT_FALSE(tail_contains(f, bytes.size(), eoi, 64));
    EXPECT_FALSE(tail_contains(f, bytes.size(), eoi, 64 * 1024)); // just short of it
    EXPECT_FALSE(tail_contains(f, bytes.size(), "zz", 8 * 1024 * 1024));
    std::fclose(f);
}

TEST_F(IntegrityTest, CheckListsInWalkOrderAndSkipsServiceFolders) {
    const std::string jpeg = jpeg_bytes();
    write("2023/07/a.jpg", jpeg);
    write("2023/07/b.jpg", "");
    write("2023/07/c.jpg.part", "x");
    write("_corrompus/2023/07/d.jpg", "");
    write("_doublons/e.jpg", "");
    write("notes.txt", "hello");
    tbb::task_arena arena;
    const json report = integrity_check(arena, job, root.path());
    EXPECT_EQ(report["filesChecked"], 2);
    EXPECT_EQ(report["bytes"], jpeg.size());
    ASSERT_EQ(report["issues"].size(), 2u);
    std::set<std::string> kinds;
    for (const json& issue : report["issues"])
        kinds.insert(issue["kind"].get<std::string>() + "@" + issue["path"].get<std::string>());
    EXPECT_EQ(kinds, (std::set<std::string>{"empty@2023/07/b.jpg", "part@2023/07/c.jpg.part"}));
    EXPECT_EQ(dump_compact(report["issues"][0]).substr(0, 10), R"({"detail":)");
    EXPECT_EQ(job.total.load(), 4u); // the .txt is listed too
    // The bar's counts are files read out of those listed, and its status says so.
    EXPECT_EQ(job.snapshot().status, "Reading files:");
}

// ---- safe_join ----

TEST_F(IntegrityTest, SafeJoinRefusesHostilePathsOneByOne) {
    write("2023/07/a.jpg", "x");
    write("vignettes/2023/07/a.jpg", "x", false);
    fs::create_directories(root.path() / "2023/08");
    spit(outside.path() / "secret.jpg", "secret");
    fs::create_symlink(outside.path() / "secret.jpg", root.path() / "2023/07/link.jpg");
    fs::create_directory_symlink(outside.path(), root.path() / "out");
    fs::create_directory_symlink(root.path() / "2023", root.path() / "inner");

    struct Case {
        std::string key;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"../x", "goes up with “..”"},
        {"/etc/passwd", "absolute path"},
        {"a/../../b", "goes up with “..”"},
        {"2023\\..\\..\\b", "goes up with “..”"},
        {"\\x.jpg", "absolute path"},
        {"C:/x.jpg", "absolute path"},
        {"", "empty path"},
        {".", "empty path"},
        {"./", "empty path"},
        {"vignettes/2023/07/a.jpg", "service folder vignettes"},
        {"_CORROMPUS/a.jpg", "service folder _CORROMPUS"},
        {"_doublons/a.jpg", "service folder _doublons"},
        {"2023/07/link.jpg", "symbolic link"},
        {"out/secret.jpg", "symbolic link"},
        {"inner/07/a.jpg", "symbolic link"},
        {"2023/08", "not a regular file"},
        {"2023/07/missing.jpg", "file not found"},
        {std::string("2023/07/a.jpg\0.part", 19), "NUL character"},
    };
    const auto backup = hold_backup(root.path());
    ASSERT_TRUE(backup);
    for (const Case& c : cases) {
        auto joined = safe_join(root.path(), c.key);
        ASSERT_FALSE(joined) << c.key;
        EXPECT_TRUE(joined.error().message.starts_with("path refused: ")) << joined.error().message;
        EXPECT_TRUE(joined.error().message.ends_with("(" + c.reason + ")")) << joined.error().message;
        // The held form refuses the same keys for the same reasons.
        auto held = hold_key(*backup, c.key);
        ASSERT_FALSE(held) << c.key;
        EXPECT_EQ(held.error().message, joined.error().message);
    }
    auto held = hold_key(*backup, "2023\\07\\.\\a.jpg");
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->name, "a.jpg");
    EXPECT_EQ(held->parts, (std::vector<std::string>{"2023", "07"}));
    EXPECT_EQ(held->path(), root.path() / "2023/07/a.jpg");
    // Components given as the file system holds them: a "\\" is part of a name there.
    write("2023/07/b\\c.jpg", "y");
    held = hold_parts(*backup, {"2023", "07", "b\\c.jpg"}, "2023/07/b/c.jpg");
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->info.size, 1u);
    for (const std::vector<std::string>& parts : std::vector<std::vector<std::string>>{
             {"2023", "", "a.jpg"}, {"2023", "07/a.jpg"}, {"2023", ".", "07", "a.jpg"}, {"..", "x"}})
        EXPECT_FALSE(hold_parts(*backup, parts, "x")) << parts.size();
    auto good = safe_join(root.path(), "2023/07/a.jpg");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, root.path() / "2023/07/a.jpg");
    auto backslashes = safe_join(root.path(), "2023\\07\\.\\a.jpg");
    ASSERT_TRUE(backslashes);
    EXPECT_EQ(*backslashes, root.path() / "2023/07/a.jpg");

    UI_ENGLISH = false;
    EXPECT_EQ(safe_join(root.path(), "../x").error().message, "chemin refusé : ../x (remonte avec « .. »)");
}

// ---- repairs ----

std::vector<Issue> hostile(const std::string& kind, const std::string& outside_file) {
    std::vector<Issue> out;
    for (std::string key : {"../x", "/etc/passwd", "a/../../b", "vignettes/2023/07/a.jpg", "2023/07/link.jpg",
                            "2023/08", "out/secret.jpg"})
        out.push_back({kind, key, 1, "x"});
    out.push_back({kind, outside_file, 1, "x"});
    out.push_back({kind, std::string("2023/07/a.jpg\0x", 15), 1, "x"});
    return out;
}

struct RepairTest : IntegrityTest {
    void SetUp() override {
        IntegrityTest::SetUp();
        fs::create_directories(root.path() / "2023/08");
        spit(outside.path() / "secret.jpg", "secret");
        write("vignettes/2023/07/a.jpg", "x", false);
        fs::create_directories(root.path() / "2023/07");
        fs::create_symlink(outside.path() / "secret.jpg", root.path() / "2023/07/link.jpg");
        fs::create_directory_symlink(outside.path(), root.path() / "out");
    }
    // Every hostile issue logged once with its reason, and nothing outside the backup touched.
    void expect_refusals(const std::vector<std::string>& lines, std::size_t count) {
        std::size_t refused = 0;
        for (const std::string& line : lines)
            if (line.find("path refused: ") != std::string::npos)
                ++refused;
        EXPECT_EQ(refused, count);
        EXPECT_EQ(slurp(outside.path() / "secret.jpg"), "secret");
        EXPECT_TRUE(fs::is_symlink(root.path() / "2023/07/link.jpg"));
        EXPECT_TRUE(fs::exists(root.path() / "vignettes/2023/07/a.jpg"));
        EXPECT_TRUE(fs::is_directory(root.path() / "2023/08"));
        EXPECT_FALSE(fs::exists(root.path() / "_corrompus/out"));
    }
};

TEST_F(RepairTest, PartDeletesOnlyPartFilesInsideTheBackup) {
    write("2023/07/a.jpg.part", "partial", false);
    write("2023/07/keep.jpg", "whole", false);
    auto issues = hostile("part", (outside.path() / "secret.jpg").string());
    issues.push_back({"part", "2023/07/a.jpg.part", 7, "interrupted download"});
    issues.push_back({"part", "2023/07/keep.jpg", 5, "interrupted download"});
    issues.push_back({"empty", "2023/07/keep.jpg", 5, "empty file"}); // not handled by "part"
    const json result = apply("part", issues);
    EXPECT_EQ(result["fixed"], 1);
    EXPECT_FALSE(fs::exists(root.path() / "2023/07/a.jpg.part"));
    EXPECT_EQ(slurp(root.path() / "2023/07/keep.jpg"), "whole");
    const auto lines = log_texts();
    expect_refusals(lines, 9);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Could not process 2023/07/keep.jpg: the name does not end with .part"),
              lines.end());
    EXPECT_EQ(job.done.load(), issues.size());
    EXPECT_EQ(job.total.load(), issues.size());
}

TEST_F(RepairTest, QuarantineMovesAndNeverReplaces) {
    const fs::path empty = write("2023/07/z.jpg", "");
    write("2023/07/b.jpg", "damaged");
    write("_corrompus/2023/07/b.jpg", "earlier", false);
    write("_corrompus/2023/07/b_1.jpg", "earlier too", false);
    auto issues = hostile("truncated", (outside.path() / "secret.jpg").string());
    issues.push_back({"empty", "2023/07/z.jpg", 0, "empty file", seen_thumbnail(empty)});
    issues.push_back(
        {"truncated", "2023/07/b.jpg", 7, "too short", seen_thumbnail(root.path() / "2023/07/b.jpg")});
    issues.push_back({"thumb", "2023/07/b.jpg", 7, "thumbnail missing"});
    const json result = apply("quarantine", issues);
    EXPECT_EQ(result["fixed"], 2);
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_TRUE(fs::exists(root.path() / "_corrompus/2023/07/z.jpg"));
    EXPECT_FALSE(fs::exists(thumbnail_file(root.path(), empty)));
    EXPECT_EQ(slurp(root.path() / "_corrompus/2023/07/b.jpg"), "earlier");
    EXPECT_EQ(slurp(root.path() / "_corrompus/2023/07/b_1.jpg"), "earlier too");
    EXPECT_EQ(slurp(root.path() / "_corrompus/2023/07/b_2.jpg"), "damaged");
    expect_refusals(log_texts(), 9);
}

// The kind that comes back from the interface is not trusted: each file is read again, and only a
// file that still has the fault is moved.
TEST_F(RepairTest, QuarantineMovesOnlyFilesThatStillHaveTheFault) {
    const std::string jpeg = jpeg_bytes();
    const fs::path intact = write("2023/07/intact.jpg", jpeg);
    const fs::path clip = write("2023/07/clip.mp4", iso_bytes("isom") + be32(0x1000) + "abcd");
    const fs::path full = write("2023/07/full.jpg", jpeg);
    const fs::path notes = write("2023/07/notes.txt", "");
    const fs::path cut_one = write("2023/07/cut.jpg", cut(jpeg, jpeg.size() / 2));
    const json result =
        apply("quarantine", {{"truncated", "2023/07/intact.jpg", size(intact), "JPEG end marker missing"},
                             {"truncated", "2023/07/clip.mp4", size(clip), "MP4 file incomplete"},
                             {"empty", "2023/07/full.jpg", size(full), "empty file"},
                             {"empty", "2023/07/notes.txt", 0, "empty file"},
                             {"truncated", "2023/07/cut.jpg", size(cut_one), "JPEG end marker missing",
                              seen_thumbnail(cut_one)}});
    EXPECT_EQ(result["fixed"], 1);
    EXPECT_EQ(result["skipped"], 4);
    for (const fs::path& kept : {intact, clip, full, notes}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
        EXPECT_FALSE(thumbnail_missing(root.path(), kept)) << kept;
    }
    EXPECT_EQ(slurp(intact), jpeg);
    EXPECT_FALSE(fs::exists(cut_one));
    EXPECT_TRUE(fs::exists(root.path() / "_corrompus/2023/07/cut.jpg"));
    EXPECT_FALSE(fs::exists(root.path() / "_corrompus/2023/07/intact.jpg"));
    const std::vector<std::string> expected = {
        "Skipped 2023/07/intact.jpg: read again, the file does not have this fault",
        "Skipped 2023/07/clip.mp4: read again, the file does not have this fault",
        "Skipped 2023/07/full.jpg: read again, the file does not have this fault",
        "Skipped 2023/07/notes.txt: read again, the file does not have this fault",
    };
    EXPECT_EQ(log_texts(), expected);
    UI_ENGLISH = false;
    apply("quarantine", {{"truncated", "2023/07/intact.jpg", size(intact), "x"}});
    EXPECT_EQ(log_texts(),
              std::vector<std::string>{"Ignoré 2023/07/intact.jpg : relu, le fichier n'a pas ce défaut"});
}

TEST_F(RepairTest, QuarantineRefusesAServiceFolderThatIsALink) {
    write("2023/07/a.jpg", "");
    fs::create_directory_symlink(outside.path(), root.path() / "_corrompus");
    const json result = apply("quarantine", {{"empty", "2023/07/a.jpg", 0, "empty file"}});
    EXPECT_EQ(result["fixed"], 0);
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/a.jpg"));
    EXPECT_FALSE(fs::exists(outside.path() / "2023"));
    const auto lines = log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("_corrompus is a symbolic link")) << lines[0];
}

TEST_F(RepairTest, MismatchRenamesByTheContentNotByTheDetail) {
    const std::string jpeg = jpeg_bytes();
    write("2023/07/IMG_1.heic", jpeg);
    write("2023/07/IMG_2.heic", jpeg);
    write("2023/07/IMG_2.jpg", "already here", false);
    write("2023/07/photo.jpg", iso_bytes("heic"));
    write("2023/07/seq.jpg", iso_bytes("msf1"));
    write("2023/07/avif.jpg", iso_bytes("avif"));
    write("2023/07/clip.jpg", iso_bytes("mp42"));
    write("2023/07/odd.jpg", iso_bytes("crx "));
    auto issues = hostile("mismatch", (outside.path() / "secret.jpg").string());
    // Details as a forged or stale interface might send them: the content decides.
    for (const char* key : {"2023/07/IMG_1.heic", "2023/07/IMG_2.heic", "2023/07/photo.jpg",
                            "2023/07/seq.jpg", "2023/07/avif.jpg", "2023/07/clip.jpg", "2023/07/odd.jpg"})
        issues.push_back({"mismatch", key, size(root.path() / key), "MP4 named .jpg"});
    const json result = apply("mismatch", issues);
    EXPECT_EQ(result["fixed"], 5);
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/IMG_1.jpg"));
    EXPECT_EQ(slurp(root.path() / "2023/07/IMG_2.jpg"), "already here");
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/IMG_2.heic"));
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/photo.heic"));
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/seq.heic"));
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/avif.heif"));
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/clip.mp4"));
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/odd.jpg"));
    EXPECT_FALSE(fs::exists(root.path() / "2023/07/odd.mp4"));
    const auto lines = log_texts();
    expect_refusals(lines, 9);
    const std::string taken =
        "Could not process 2023/07/IMG_2.heic: " + (root.path() / "2023/07/IMG_2.jpg").string() +
        " already exists";
    EXPECT_NE(std::find(lines.begin(), lines.end(), taken), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Could not process 2023/07/odd.jpg: content not recognised as a video"),
              lines.end());
}

TEST_F(RepairTest, ThumbsCountOnlyThumbnailsThatExistAfterwards) {
    const fs::path photo = write("2023/07/a.jpg", jpeg_bytes(), false);
    const fs::path video = write("2023/07/clip.mp4", iso_bytes("isom"), false);
    auto issues = hostile("thumb", (outside.path() / "secret.jpg").string());
    issues.push_back({"thumb", "2023/07/a.jpg", 1, "thumbnail missing"});
    issues.push_back({"thumb", "2023/07/clip.mp4", 1, "thumbnail missing"});
    json result;
    {
        // No FFmpeg: the video's thumbnail cannot be made, and is not counted.
        ScopedEnv path("PATH", "/nonexistent");
        ScopedEnv data("VELMORA_DATA_DIR", outside.path().string());
        reset_ffmpeg_cache();
        result = apply("thumbs", issues);
        reset_ffmpeg_cache();
    }
    EXPECT_EQ(result["fixed"], 1);
    EXPECT_FALSE(thumbnail_missing(root.path(), photo));
    EXPECT_TRUE(thumbnail_missing(root.path(), video));
    const auto lines = log_texts();
    expect_refusals(lines, 9);
    EXPECT_NE(
        std::find(
            lines.begin(), lines.end(),
            "Could not process 2023/07/clip.mp4: no thumbnail made (FFmpeg missing or file unreadable)"),
        lines.end());
}

// A stop during a thumbnail repair kills its FFmpeg at once (its limits catch a hang, not slowness):
// the repair ends there, says why, and the video keeps no thumbnail. The stand-in FFmpeg tells when
// it started, then waits for ever.
TEST_F(RepairTest, AStopKillsTheThumbnailRepairsFfmpeg) {
    const fs::path video = write("2023/07/clip.mp4", iso_bytes("isom"), false);
    const fs::path marks = outside.path() / "marks";
    fs::create_directories(marks);
    fs::create_directories(outside.path() / "data" / "tools");
    const fs::path program = outside.path() / "data" / "tools" / "ffmpeg";
    spit(program, "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n: > '" + (marks / "started").string() +
                      "'\nexec /bin/sleep 600\n");
    fs::permissions(program, fs::perms::owner_all);
    ScopedEnv path("PATH", "/nonexistent");
    ScopedEnv data("VELMORA_DATA_DIR", (outside.path() / "data").string());
    reset_ffmpeg_cache();
    json result;
    const auto started = std::chrono::steady_clock::now();
    std::thread repair([&] {
        result = apply("thumbs", {{"thumb", "2023/07/clip.mp4", 1, "thumbnail missing"}});
    });
    ASSERT_TRUE(wait_until([&] { return fs::exists(marks / "started"); }));
    job.stop = true;
    repair.join();
    reset_ffmpeg_cache();
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kHangLimit);
    EXPECT_EQ(result["fixed"], 0);
    EXPECT_TRUE(thumbnail_missing(root.path(), video));
    const auto lines = log_texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Could not process 2023/07/clip.mp4: stopped on request"),
              lines.end());
}

// A month folder traded for a link to a folder outside the backup again and again during the
// repairs: whatever the interleaving, the files of the outside folder are neither deleted, renamed
// nor moved, and each file of the backup is in its place or where its repair puts it. Where the
// outside files differ from the backup's, a repair judges the very file it acts on: a sound file of
// the backup is never moved or renamed because of a damaged or misnamed one outside.
TEST_F(RepairTest, AFolderSwappedForALinkNeverLetsARepairOut) {
    const std::string jpeg = jpeg_bytes();
    struct Case {
        std::string action;
        std::string kind;
        std::string name;    // the files' name, {} replaced by a number
        std::string content; // of the backup's files
        std::string far;     // of the outside ones
        std::string moved;   // where a repaired file goes, {} replaced by the number; empty: deleted
        bool sound;          // the backup's files lack the fault: every one stays where it is
    };
    const std::vector<Case> cases = {
        {"part", "part", "f{}.jpg.part", "partial", "partial", "", false},
        {"quarantine", "empty", "e{}.jpg", "", "", "_corrompus/2023/09/e{}.jpg", false},
        {"mismatch", "mismatch", "m{}.heic", jpeg, jpeg, "2023/09/m{}.jpg", false},
        {"quarantine", "empty", "s{}.jpg", jpeg, "", "_corrompus/2023/09/s{}.jpg", true},
        {"quarantine", "truncated", "t{}.jpg", jpeg, cut(jpeg, jpeg.size() / 2), "_corrompus/2023/09/t{}.jpg",
         true},
        {"mismatch", "mismatch", "h{}.heic", iso_bytes("heic"), jpeg, "2023/09/h{}.jpg", true},
        {"quarantine", "empty", "d{}.jpg", "", jpeg, "_corrompus/2023/09/d{}.jpg", false},
    };
    constexpr int kFiles = 40;
    for (const Case& c : cases) {
        const auto name_of = [&](const std::string& pattern, int i) {
            std::string text = pattern;
            text.replace(text.find("{}"), 2, std::to_string(i));
            return text;
        };
        TempDir far;
        fs::create_directories(root.path() / "2023/09");
        std::vector<Issue> issues;
        for (int i = 0; i < kFiles; ++i) {
            spit(root.path() / "2023/09" / name_of(c.name, i), c.content);
            spit(far.path() / name_of(c.name, i), c.far);
            issues.push_back({c.kind, "2023/09/" + name_of(c.name, i), c.content.size(), "JPEG named .heic"});
        }
        fs::create_directory_symlink(far.path(), root.path() / "2023/away");
        {
            testing::FolderSwapper swapper(root.path() / "2023/09", root.path() / "2023/away");
            const json result = apply(c.action, issues);
            swapper.finish();
            if (c.sound) {
                EXPECT_EQ(result["fixed"], 0) << c.action << " " << c.name;
            }
        }
        std::size_t outside = 0;
        for (const auto& entry : fs::directory_iterator(far.path())) {
            (void)entry;
            ++outside;
        }
        EXPECT_EQ(outside, static_cast<std::size_t>(kFiles)) << c.action;
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_EQ(slurp(far.path() / name_of(c.name, i)), c.far) << c.action << " " << i;
            if (c.sound) {
                EXPECT_EQ(slurp(root.path() / "2023/09" / name_of(c.name, i)), c.content)
                    << c.action << " " << c.name << " " << i;
                EXPECT_FALSE(fs::exists(root.path() / name_of(c.moved, i))) << c.action << " " << i;
            } else if (!c.moved.empty()) {
                // A deleted .part file is what its repair does; a moved file is in one place or the other.
                EXPECT_NE(fs::exists(root.path() / "2023/09" / name_of(c.name, i)),
                          fs::exists(root.path() / name_of(c.moved, i)))
                    << c.action << " " << i;
            }
        }
        // A file of the backup that has its fault is never judged by the sound one outside.
        for (const std::string& line : log_texts()) {
            if (!c.sound) {
                EXPECT_FALSE(line.starts_with("Skipped ")) << c.action << " " << line;
            }
        }
        fs::remove_all(root.path() / "2023/09");
        fs::remove(root.path() / "2023/away");
        fs::remove_all(root.path() / "_corrompus");
    }
    EXPECT_EQ(slurp(outside.path() / "secret.jpg"), "secret");
}

// Each repair acts only on the file the check saw. Between the check and the repair, the month folder
// is traded for a folder from outside holding files of the same names but other sizes, which have the
// same fault: every one of them is left alone and counted as skipped, and so is a single file of the
// month replaced by one of another size, while the others are repaired.
TEST_F(RepairTest, ARepairActsOnlyOnTheFileTheCheckSaw) {
    const std::string jpeg = jpeg_bytes();
    struct Case {
        std::string action;
        std::string name;     // {} replaced by a number
        std::string content;  // of the month's files, as the check sees them
        std::string other;    // of the files put in their place, of another size
        std::string repaired; // where a repaired file goes, {} replaced by the number; empty: deleted
    };
    const std::vector<Case> cases = {
        {"part", "f{}.jpg.part", "partial", "partial, grown since", ""},
        {"quarantine", "t{}.jpg", cut(jpeg, jpeg.size() / 2), cut(jpeg, jpeg.size() / 2 + 40),
         "_corrompus/2023/09/t{}.jpg"},
        {"quarantine", "e{}.jpg", "", "not empty", "_corrompus/2023/09/e{}.jpg"},
        {"mismatch", "m{}.heic", jpeg, jpeg + "trailer", "2023/09/m{}.jpg"},
    };
    constexpr int kFiles = 3;
    const fs::path month = root.path() / "2023/09";
    for (const Case& c : cases) {
        const auto name_of = [&](const std::string& pattern, int i) {
            std::string text = pattern;
            text.replace(text.find("{}"), 2, std::to_string(i));
            return text;
        };
        const std::string what = c.action + " " + c.name;
        // The month written and checked: the issues as the page sends them back.
        const auto checked = [&] {
            fs::create_directories(month);
            std::vector<Issue> issues;
            for (int i = 0; i < kFiles; ++i) {
                const fs::path file = write("2023/09/" + name_of(c.name, i), c.content);
                for (const Issue& issue : check(file))
                    issues.push_back(issue);
            }
            EXPECT_EQ(issues.size(), static_cast<std::size_t>(kFiles)) << what;
            return issues;
        };
        const auto clean = [&] {
            fs::remove_all(month);
            fs::remove_all(root.path() / "_corrompus");
            fs::remove_all(outside.path() / "month");
            fs::remove_all(outside.path() / "far");
        };

        // The whole month traded for a folder from outside.
        {
            const std::vector<Issue> issues = checked();
            fs::create_directories(outside.path() / "far");
            for (int i = 0; i < kFiles; ++i)
                spit(outside.path() / "far" / name_of(c.name, i), c.other);
            fs::rename(month, outside.path() / "month");
            fs::rename(outside.path() / "far", month);
            const json result = apply(c.action, issues);
            EXPECT_EQ(result["fixed"], 0) << what;
            EXPECT_EQ(result["skipped"], kFiles) << what;
            for (int i = 0; i < kFiles; ++i) {
                EXPECT_EQ(slurp(month / name_of(c.name, i)), c.other) << what << " " << i;
                EXPECT_EQ(slurp(outside.path() / "month" / name_of(c.name, i)), c.content)
                    << what << " " << i;
                if (!c.repaired.empty()) {
                    EXPECT_FALSE(fs::exists(root.path() / name_of(c.repaired, i))) << what << " " << i;
                }
            }
            std::vector<std::string> expected;
            for (int i = 0; i < kFiles; ++i)
                expected.push_back(
                    fmt::format("Skipped 2023/09/{}: it changed since the check ({} → {} bytes)",
                                name_of(c.name, i), c.content.size(), c.other.size()));
            EXPECT_EQ(log_texts(), expected) << what;
            clean();
        }

        // One file of the month replaced by one of another size: only that one is left alone.
        {
            const std::vector<Issue> issues = checked();
            const fs::path replaced = month / name_of(c.name, 0);
            spit(outside.path() / "other", c.other);
            fs::rename(outside.path() / "other", replaced);
            const json result = apply(c.action, issues);
            EXPECT_EQ(result["fixed"], kFiles - 1) << what;
            EXPECT_EQ(result["skipped"], 1) << what;
            EXPECT_EQ(slurp(replaced), c.other) << what;
            for (int i = 1; i < kFiles; ++i) {
                EXPECT_FALSE(fs::exists(month / name_of(c.name, i))) << what << " " << i;
                if (!c.repaired.empty()) {
                    EXPECT_EQ(slurp(root.path() / name_of(c.repaired, i)), c.content) << what << " " << i;
                }
            }
            if (!c.repaired.empty()) {
                EXPECT_FALSE(fs::exists(root.path() / name_of(c.repaired, 0))) << what;
            }
            log_texts();
            clean();
        }
    }
    UI_ENGLISH = false;
    write("2023/09/a.jpg.part", "grown");
    apply("part", {{"part", "2023/09/a.jpg.part", 2, "téléchargement interrompu"}});
    EXPECT_EQ(log_texts(),
              std::vector<std::string>{
                  "Ignoré 2023/09/a.jpg.part : il a changé depuis la vérification (2 → 5 octets)"});
    EXPECT_EQ(slurp(month / "a.jpg.part"), "grown");
}

// A repair that leaves a file alone says why, one count per reason, beside the total: the file is not
// the one the check saw, its extension already matches its content, read again it does not have the
// fault, or it could not be read again as the check read it.
TEST_F(RepairTest, EachFileLeftAloneIsCountedByItsReason) {
    const std::string jpeg = jpeg_bytes();
    struct Case {
        std::string action;
        std::string kind;
        std::string name;
        std::string content;
        std::uint64_t size; // as the check saw it
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"part", "part", "a.jpg.part", "grown", 2, "changed"},
        {"quarantine", "truncated", "b.jpg", jpeg, jpeg.size() + 1, "changed"},
        {"mismatch", "mismatch", "c.jpg", jpeg, jpeg.size(), "matches"},
        {"quarantine", "truncated", "d.jpg", jpeg, jpeg.size(), "noFault"},
        {"quarantine", "empty", "e.jpg", jpeg, jpeg.size(), "noFault"},
        {"mismatch", "mismatch", "f.heic", "no picture in here", 18, "unreadable"},
        {"mismatch", "mismatch", "g.heic", cut(jpeg, jpeg.size() / 2), jpeg.size() / 2, "unreadable"},
    };
    for (const Case& c : cases) {
        const std::string what = c.action + " " + c.name;
        write("2023/09/" + c.name, c.content, false);
        const json result = apply(c.action, {{c.kind, "2023/09/" + c.name, c.size, "x"}});
        EXPECT_EQ(result["fixed"], 0) << what;
        EXPECT_EQ(result["skipped"], 1) << what;
        for (const char* reason : {"changed", "matches", "noFault", "unreadable"})
            EXPECT_EQ(result["skippedBy"][reason], reason == c.reason ? 1 : 0) << what << " " << reason;
        EXPECT_EQ(slurp(root.path() / "2023/09" / c.name), c.content) << what;
        const auto lines = log_texts();
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_TRUE(lines[0].starts_with("Skipped 2023/09/" + c.name + ": ")) << what << ": " << lines[0];
    }
    // Nothing left alone: no reasons.
    write("2023/09/h.jpg.part", "part", false);
    const json result = apply("part", {{"part", "2023/09/h.jpg.part", 4, "x"}});
    EXPECT_EQ(result, json::parse(R"({"fixed":1,"skipped":0})"));
}

// The last look of a step that moves, renames or removes a held file: a file put under its name after
// it was reached is not the file judged, even at the same size, and a set-aside moves nothing then.
TEST_F(RepairTest, TheLastLookKnowsAFileReplacedAfterItWasReached) {
    write("2023/09/a.jpg", "damaged", false);
    auto backup = hold_backup(root.path());
    ASSERT_TRUE(backup);
    auto file = hold_key(*backup, "2023/09/a.jpg");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(look_again(*file, 7).same);
    EXPECT_FALSE(look_again(*file, 8).same);
    spit(outside.path() / "other", "another");
    fs::rename(outside.path() / "other", root.path() / "2023/09/a.jpg");
    const SeenAgain seen = look_again(*file, 7);
    EXPECT_FALSE(seen.same);
    EXPECT_TRUE(seen.present);
    EXPECT_EQ(seen.size, 7u);
    const auto opened = open_as_seen(*file, 7);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->seen.same);
    EXPECT_FALSE(opened->file.has_value());
    ThumbnailOwners owners;
    const auto aside = move_to_service_folder(*backup, owners, *file, 7, "_corrompus", SeenThumbnail{});
    ASSERT_TRUE(aside) << aside.error().message;
    EXPECT_FALSE(aside->placed.has_value());
    EXPECT_EQ(slurp(root.path() / "2023/09/a.jpg"), "another");
    EXPECT_FALSE(fs::exists(root.path() / "_corrompus"));
}

TEST_F(IntegrityTest, ApplyArgumentsThatCannotBeDecodedEndTheTool) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json(nullptr), "invalid type: null, expected struct ApplyArgs"},
        {json{{"action", "part"}}, "missing field `issues`"},
        {json{{"action", "part"}, {"issues", "x"}}, "invalid type: string \"x\", expected a sequence"},
        {json{{"action", "part"}, {"issues", {{{"kind", "part"}, {"path", "a"}, {"size", 1}}}}},
         "missing field `detail`"},
        {json{{"action", "part"}, {"issues", {{{"kind", "part"}, {"path", 3}, {"size", 1}, {"detail", ""}}}}},
         "invalid type: integer `3`, expected a string"},
        {json{{"action", "part"},
              {"issues", {{{"kind", "part"}, {"path", "a"}, {"size", -1}, {"detail", ""}}}}},
         "invalid value: integer `-1`, expected u64"},
    };
    for (const auto& [args, text] : cases) {
        auto result = integrity_apply(job, root.path(), args);
        ASSERT_FALSE(result) << dump_compact(args);
        EXPECT_EQ(result.error().message, text);
    }
}

TEST_F(IntegrityTest, AnUnknownActionPassesOverEveryIssue) {
    write("2023/07/a.jpg.part", "x");
    const json result = apply("Part", {{"part", "2023/07/a.jpg.part", 1, ""}, {"part", "../x", 1, ""}});
    EXPECT_EQ(result["fixed"], 0);
    EXPECT_EQ(job.done.load(), 2u);
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/a.jpg.part"));
    EXPECT_TRUE(log_texts().empty());
}

TEST_F(IntegrityTest, AStopEndsTheLoopWithWhatWasDone) {
    write("2023/07/a.jpg.part", "x");
    job.stop = true;
    const json result = apply("part", {{"part", "2023/07/a.jpg.part", 1, ""}});
    EXPECT_EQ(result, json::parse(R"({"fixed":0,"reached":0,"skipped":0,"stopped":true,"total":1})"));
    EXPECT_EQ(job.done.load(), 0u);
    EXPECT_TRUE(fs::exists(root.path() / "2023/07/a.jpg.part"));
    // A stop asked once every issue was reached leaves the answer whole.
    job.stop = false;
    const json whole = apply("part", {{"part", "2023/07/a.jpg.part", 1, ""}});
    EXPECT_EQ(whole, json::parse(R"({"fixed":1,"skipped":0})"));
}

} // namespace
} // namespace velmora
