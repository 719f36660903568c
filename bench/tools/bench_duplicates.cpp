// The duplicates search over a generated backup, for timing from outside.
//
//   bench_duplicates make DIR [COUNT]   writes COUNT files (default 100000) under DIR: photos in
//                                       YYYY/MM folders, one in 50 a video; about one in ten is a
//                                       copy of an earlier file named "NAME (1)" or "NAME - Copie",
//                                       byte for byte (most), recompressed, or undated in "Divers"
//   bench_duplicates find DIR           runs the search on DIR and prints how many groups it found
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <tbb/task_arena.h>
#include <vips/vips8>

#include "core/job.h"
#include "tools/duplicates.h"

namespace fs = std::filesystem;

namespace {

// A smooth picture of the given size (a blown-up noise field), as JPEG bytes of the given quality.
std::string jpeg_bytes(int width, int height, int quality, int seed) {
    void* buf = nullptr;
    size_t len = 0;
    vips::VImage::gaussnoise(width / 8, height / 8, vips::VImage::option()->set("seed", seed))
        .resize(8.0)
        .cast(VIPS_FORMAT_UCHAR)
        .bandjoin({vips::VImage::gaussnoise(width / 8, height / 8).resize(8.0).cast(VIPS_FORMAT_UCHAR),
                   vips::VImage::gaussnoise(width / 8, height / 8).resize(8.0).cast(VIPS_FORMAT_UCHAR)})
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", quality));
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

// The base picture with a comment segment of its own after the start marker: every file differs,
// and the sizes spread.
std::string unique_jpeg(const std::string& base, std::size_t id, std::size_t padding) {
    const std::string text = fmt::format("bench {} {}", id, std::string(padding, '.'));
    const std::size_t length = text.size() + 2;
    std::string out = base.substr(0, 2);
    out += '\xFF';
    out += '\xFE';
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    out += text;
    out += base.substr(2);
    return out;
}

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

struct Original {
    fs::path folder;
    std::string stem;
    std::string extension;
    std::string bytes;
    std::size_t base;
};

int make(const fs::path& root, std::size_t count) {
    // Four proportions (4:3, 3:4, 16:9, 1:1), each at three qualities: the recompressed copy of a
    // photo takes the same picture at another quality.
    const int sizes[][2] = {{800, 600}, {600, 800}, {800, 448}, {640, 640}};
    const int qualities[] = {90, 80, 70};
    std::vector<std::string> bases;
    for (std::size_t s = 0; s < std::size(sizes); ++s)
        for (int q : qualities)
            bases.push_back(jpeg_bytes(sizes[s][0], sizes[s][1], q, static_cast<int>(s)));
    std::mt19937_64 rng(26);
    std::vector<Original> originals;
    std::size_t copies = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool copy = !originals.empty() && rng() % 10 == 0;
        if (!copy) {
            Original o;
            o.folder = root / fmt::format("{}", 2005 + i % 20) / fmt::format("{:02}", 1 + (i / 20) % 12);
            if (rng() % 50 == 0) {
                o.stem = fmt::format("VID_{:06}", i);
                o.extension = ".mp4";
                o.bytes.resize(100'000 + rng() % 400'000);
                for (char& ch : o.bytes)
                    ch = static_cast<char>(rng());
                o.base = 0;
            } else {
                o.stem = fmt::format("IMG_{:06}", i);
                o.extension = ".jpg";
                o.base = rng() % bases.size();
                o.bytes = unique_jpeg(bases[o.base], i, rng() % 4000);
            }
            write(o.folder / (o.stem + o.extension), o.bytes);
            bytes += o.bytes.size();
            originals.push_back(std::move(o));
            continue;
        }
        ++copies;
        const Original& o = originals[rng() % originals.size()];
        const std::string suffix = rng() % 2 == 0 ? " (1)" : " - Copie";
        const unsigned how = rng() % 10;
        std::string content = o.bytes;
        fs::path folder = o.folder;
        if (how >= 8) {
            folder = root / "Divers" / fmt::format("{:03}", i % 100); // undated
        } else if (how >= 6 && o.extension == ".jpg") {
            const std::size_t other = o.base / std::size(qualities) * std::size(qualities) +
                                      (o.base + 1) % std::size(qualities); // recompressed
            content = unique_jpeg(bases[other], i, rng() % 4000);
        }
        write(folder / (o.stem + suffix + o.extension), content);
        bytes += content.size();
    }
    fmt::print("{} files ({} copies), {} bytes under {}\n", count, copies, bytes, root.string());
    return 0;
}

int find(const fs::path& root) {
    velmora::JobState job;
    job.begin("duplicates_find");
    tbb::task_arena arena;
    const velmora::json result = velmora::duplicates_find(arena, job, root);
    std::size_t files = 0;
    std::size_t identical = 0;
    for (const auto& g : result["groups"]) {
        files += g["files"].size();
        identical += g["identical"].get<bool>() ? 1 : 0;
    }
    fmt::print("{} groups ({} identical), {} files\n", result["groups"].size(), identical, files);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_duplicates make DIR [COUNT] | find DIR\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path root = argv[2];
    if (mode == "make") {
        if (VIPS_INIT(argv[0]) != 0)
            return 1;
        return make(root, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000);
    }
    if (mode == "find")
        return find(root);
    return 2;
}
