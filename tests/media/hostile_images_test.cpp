// Thumbnails of hostile images: bounded memory, counted failures, stop during a slow decode.
#include <sys/resource.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "core/job.h"
#include "core/lang.h"
#include "media/thumbnails.h"
#include "media_fixtures.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmora::testing;

std::string vips_bytes(const vips::VImage& image, const char* suffix) {
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &data, &size);
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
}

std::string grey_jpeg(int width, int height, bool progressive) {
    init_vips_for_tests();
    auto image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
                     .linear(1.0, 100.0)
                     .cast(VIPS_FORMAT_UCHAR);
    return vips_bytes(image, progressive ? ".jpg[interlace]" : ".jpg");
}

void put16(std::string& bytes, std::size_t at, unsigned value) {
    bytes[at] = static_cast<char>((value >> 8) & 0xFF);
    bytes[at + 1] = static_cast<char>(value & 0xFF);
}

// The same JPEG with a frame header that claims another size (the scans stay those of the small one).
std::string claim_jpeg_size(std::string jpeg, unsigned width, unsigned height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            put16(jpeg, i + 5, height);
            put16(jpeg, i + 7, width);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG of 1 x 1 whose header claims 60000 x 60000 (3.6 gigapixels of zeros to inflate).
std::string png_bomb() {
    init_vips_for_tests();
    std::string png = vips_bytes(vips::VImage::black(1, 1), ".png");
    // Signature (8), IHDR length (4), "IHDR" (4), width, height, 5 more bytes, CRC.
    const auto be32 = [](std::uint32_t v) { return velmora::testing::be32(v); };
    std::string ihdr = "IHDR" + be32(60000) + be32(60000) + png.substr(24, 5);
    png.replace(12, 17, ihdr);
    png.replace(29, 4, be32(crc32(ihdr)));
    return png;
}

// A complete baseline JPEG of the given size in which every 8 x 8 block is flat grey: each block is
// two bits (DC difference 0, end of block) of one-symbol Huffman tables, so a picture of billions of
// pixels is a file of tens of megabytes that is quick to write and slow to decode.
std::string flat_baseline_jpeg(unsigned width, unsigned height) {
    std::string j = "\xFF\xD8";
    j += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
    j += std::string("\xFF\xC0\x00\x11\x08", 5);
    j += be32((height << 16) | width).substr(0, 4);
    j += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
    const std::string one_symbol = std::string("\x01", 1) + std::string(15, '\0') + std::string(1, '\0');
    j += std::string("\xFF\xC4\x00\x14\x00", 5) + one_symbol;
    j += std::string("\xFF\xC4\x00\x14\x10", 5) + one_symbol;
    j += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 14);
    const std::uint64_t blocks = std::uint64_t{(width + 7) / 8} * ((height + 7) / 8) * 3;
    j += std::string(static_cast<std::size_t>((blocks * 2 + 7) / 8), '\0');
    j += "\xFF\xD9";
    return j;
}

// A data folder and PATH without FFmpeg, so that every outcome is the image decoder's.
struct NoFfmpeg {
    TempDir dir;
    ScopedEnv data{"VELMORA_DATA_DIR", (dir / "data").string()};
    ScopedEnv path{"PATH", (dir / "bin").string()};
    NoFfmpeg() { reset_ffmpeg_cache(); }
    ~NoFfmpeg() { reset_ffmpeg_cache(); }
};

std::uint64_t address_space_in_use() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    std::uint64_t kib = 0;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1)
            break;
    if (f)
        std::fclose(f);
    return kib * 1024;
}

struct Hostile {
    const char* name;
    std::string bytes;
    const char* error; // a part of the failure text
};

// Every hostile image goes through the real thumbnail path (the missing-thumbnail worker) in a
// child process whose address space is limited to what it holds at the start plus the decode
// budget and 512 MiB: each one must end as a counted, logged failure, never a crash and never a
// temporary file left behind. A large baseline JPEG, shrunk on load, still gets its thumbnail.
TEST(HostileImages, EachIsACountedFailureWithinTheMemoryLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NoFfmpeg world;
    const fs::path root = world.dir / "backup";
    fs::create_directories(root / "2024/05");
    const std::string small_baseline = grey_jpeg(64, 48, false);
    const std::string small_progressive = grey_jpeg(64, 48, true);
    const std::string whole = grey_jpeg(800, 600, false);
    init_vips_for_tests();
    const std::string big_progressive =
        vips_bytes(vips::VImage::black(10100, 10000).cast(VIPS_FORMAT_UCHAR), ".jpg[interlace]");
    const std::vector<Hostile> table = {
        {"claims-huge-progressive.jpg", claim_jpeg_size(small_progressive, 64250, 64250),
         "image too large (64250 x 64250)"},
        {"claims-huge-baseline.jpg", claim_jpeg_size(small_baseline, 64250, 64250),
         "truncated image (the header claims 64250 x 64250)"},
        {"progressive-101mp.jpg", big_progressive, "image too large (10100 x 10000)"},
        {"bomb.png", png_bomb(), "image too large (60000 x 60000)"},
        {"truncated.jpg", whole.substr(0, whole.size() / 2), "VipsJpeg: Premature end of input file"},
        {"fake.heic",
         std::string("\0\0\0\x18"
                     "ftypheic\0\0\0\0mif1heic",
                     24) +
             std::string(4000, 'x'),
         "heif"},
        {"empty.jpg", "", "unknown image format"},
    };
    std::vector<fs::path> files;
    for (const auto& h : table) {
        files.push_back(root / "2024/05" / h.name);
        spit(files.back(), h.bytes);
    }
    files.push_back(root / "2024/05/large-baseline.jpg");
    spit(files.back(), flat_baseline_jpeg(24000, 24000));
    ::setenv("LC_ALL", "C", 1);

    const auto child = [&] {
        // Few threads, few malloc arenas: the limit is then about the decoders' own memory.
        mallopt(M_ARENA_MAX, 2);
        vips_concurrency_set(1);
        const rlim_t limit = address_space_in_use() + kThumbDecodeBudget + (rlim_t{512} << 20);
        const rlimit as{limit, limit};
        if (::setrlimit(RLIMIT_AS, &as) != 0)
            std::_Exit(3);
        UI_ENGLISH = true;
        JobState job;
        job.begin("thumbs_missing");
        std::atomic<std::uint64_t> made{0}, failed{0};
        make_missing_thumbnails(files, root, job, made, failed);
        bool ok = made.load() == 1 && failed.load() == table.size();
        const std::vector<std::string> lines = job.take_log();
        for (const auto& h : table) {
            bool logged = false;
            for (const auto& line : lines)
                logged = logged || (line.find(std::string("2024/05/") + h.name + " (") != std::string::npos &&
                                    line.find(h.error) != std::string::npos);
            ok = ok && logged;
        }
        for (const auto& line : lines)
            std::fprintf(stderr, "%s\n", line.c_str());
        for (const auto& e : fs::recursive_directory_iterator(root / "vignettes"))
            ok = ok && e.path().filename().native().find(".tmp") == std::string::npos;
        ok = ok && fs::exists(root / "vignettes/2024/05/large-baseline.jpg");
        std::fprintf(stderr, "made %lu failed %lu\n", static_cast<unsigned long>(made.load()),
                     static_cast<unsigned long>(failed.load()));
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Many makers at once never hold more than the decode budget together, and they all finish.
TEST(HostileImages, ConcurrentDecodesShareOneBudget) {
    NoFfmpeg world;
    const fs::path root = world.dir / "backup";
    fs::create_directories(root / "2024/05");
    init_vips_for_tests();
    // 5000 x 5000 progressive, three components at full resolution: 150 MB of coefficients each, so
    // eight of them do not fit in the budget together.
    const std::string jpeg = vips_bytes(
        vips::VImage::black(5000, 5000, vips::VImage::option()->set("bands", 3)).cast(VIPS_FORMAT_UCHAR),
        ".jpg[interlace,subsample_mode=off]");
    std::vector<std::thread> makers;
    std::atomic<int> made{0};
    for (int i = 0; i < 8; ++i) {
        spit(root / "2024/05" / ("p" + std::to_string(i) + ".jpg"), jpeg);
        makers.emplace_back([&, i] {
            auto outcome =
                make_thumbnail(root, root / "2024/05" / ("p" + std::to_string(i) + ".jpg"), MediaKind::photo);
            EXPECT_EQ(outcome.result, ThumbResult::made) << outcome.message;
            made.fetch_add(outcome.result == ThumbResult::made ? 1 : 0);
        });
    }
    for (auto& t : makers)
        t.join();
    EXPECT_EQ(made.load(), 8);
    const std::uint64_t one = std::uint64_t{5000} * 5000 * 3 * 2;
    EXPECT_LE(thumbnail_decode_peak(), kThumbDecodeBudget);
    EXPECT_GE(thumbnail_decode_peak(), 2 * one); // several at once, as far as the budget lets them
}

// The processor time this process has used so far (every thread's): unlike the wall clock, a loaded
// machine does not stretch it.
std::chrono::nanoseconds process_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A stop while a slow photo decodes: make_thumbnail returns at once, as skipped, leaving neither a
// thumbnail nor a temporary file.
TEST(HostileImages, StopAbandonsASlowDecode) {
    NoFfmpeg world;
    const fs::path root = world.dir / "backup";
    fs::create_directories(root / "2024/05");
    const fs::path photo = root / "2024/05/slow.jpg";
    spit(photo, flat_baseline_jpeg(65000, 65000));

    std::atomic<bool> stop{false};
    std::chrono::nanoseconds returned{};
    ThumbOutcome outcome;
    std::thread maker([&] {
        outcome = make_thumbnail(root, photo, MediaKind::photo, &stop);
        returned = process_cpu_time();
    });
    std::this_thread::sleep_for(300ms);
    const auto stopped_at = process_cpu_time();
    stop = true;
    maker.join();
    // Skipped, not made: the decode (several seconds for 4 gigapixels) was under way at the stop.
    EXPECT_EQ(outcome.result, ThumbResult::skipped) << outcome.message;
    // Well under the full decode (about 8 s), counted in processor time, which a loaded machine does
    // not stretch (this process does nothing else meanwhile; the stop itself takes about 0.4 s).
    EXPECT_LT(returned - stopped_at, 3s);
    EXPECT_TRUE(thumbnail_missing(root, photo));
    for (const auto& e : fs::recursive_directory_iterator(root / "vignettes"))
        EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos) << e.path();
}

} // namespace
} // namespace velmora
