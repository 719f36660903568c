// The integrity check over a backup folder, for timing from outside.
//
//   bench_integrity make DIR [COUNT]   writes COUNT photos (default 20000) under DIR/YYYY/MM, each with
//                                      its thumbnail; one in 50 cut short, one in 100 empty
//   bench_integrity check DIR          runs the check on DIR and prints what it found
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>
#include <tbb/task_arena.h>
#include <vips/vips8>

#include "core/job.h"
#include "media/thumbnails.h"
#include "tools/integrity.h"

namespace fs = std::filesystem;

namespace {

// One band of 320 x 240 gaussian noise saved with the default JPEG options; the buffer vips
// allocates is copied into the string and then freed.
std::string jpeg_bytes() {
    void* buf = nullptr;
    size_t len = 0;
    vips::VImage::gaussnoise(320, 240).cast(VIPS_FORMAT_UCHAR).write_to_buffer(".jpg", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

// Creates no folders, so each caller makes the parent folder first.
void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

int make(const fs::path& root, std::size_t count) {
    const std::string jpeg = jpeg_bytes();
    for (std::size_t i = 0; i < count; ++i) {
        // The year and month cycle independently, so i = 25 goes to 2005/02.
        const fs::path folder = root / fmt::format("{}", 2000 + i % 20) / fmt::format("{:02}", 1 + i % 12);
        fs::create_directories(folder);
        const fs::path file = folder / fmt::format("IMG_{:06}.jpg", i);
        // The empty test comes first, so i = 0, 100, 200 are empty and only the odd multiples of
        // 50 (50, 150, 250) are cut to half.
        write(file, i % 100 == 0 ? std::string() : i % 50 == 0 ? jpeg.substr(0, jpeg.size() / 2) : jpeg);
        // Every photo, empty and cut ones too, gets a one-byte thumbnail at the place
        // thumbnail_file names.
        const fs::path thumb = velmora::thumbnail_file(root, file);
        fs::create_directories(thumb.parent_path());
        write(thumb, "t");
    }
    fmt::print("{} photos of {} bytes under {}\n", count, jpeg.size(), root.string());
    return 0;
}

int check(const fs::path& root) {
    velmora::JobState job;
    job.begin("integrity_check");
    tbb::task_arena arena;
    // The check runs in a default task arena and prints the filesChecked, bytes and issues fields
    // of its report.
    const velmora::json report = velmora::integrity_check(arena, job, root);
    fmt::print("{} files checked, {} bytes, {} issues\n", report["filesChecked"].get<std::uint64_t>(),
               report["bytes"].get<std::uint64_t>(), report["issues"].size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_integrity make DIR [COUNT] | check DIR\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path root = argv[2];
    if (mode == "make") {
        // Only make needs vips, so check runs without starting it; an unknown mode exits with 2.
        if (VIPS_INIT(argv[0]) != 0)
            return 1;
        return make(root, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20000);
    }
    if (mode == "check")
        return check(root);
    return 2;
}
