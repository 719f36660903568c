// The coverage scan of a generated backup.
//
//   bench_coverage generate DIR [COUNT]   writes a backup of COUNT small files (default 100000) into DIR
//   bench_coverage scan DIR               one coverage scan of DIR; prints the months and files counted
//
// Timed from outside in paired runs against `find DIR -type f | wc -l` (see bench/README.md).
#include "library/coverage.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Months from 2000 to 2024; one file in 20 is a video, one in 50 lies under unknown/, one in 100 is a
// thumbnail under vignettes/ (not counted), sizes from 1 to 4 KB.
int generate(const fs::path& root, long count) {
    const char* photo_ext[] = {"jpg", "heic", "png", "JPG"};
    for (long i = 0; i < count; ++i) {
        long month_index = (i * 7919) % (25 * 12);
        char folder[64];
        std::snprintf(folder, sizeof folder, "%04ld/%02ld", 2000 + month_index / 12, month_index % 12 + 1);
        fs::path dir = root / folder;
        if (i % 50 == 0)
            dir = root / "unknown" / "divers";
        else if (i % 100 == 1)
            dir = root / "vignettes" / folder;
        std::string name = "IMG_" + std::to_string(i) + "." + (i % 20 == 3 ? "mp4" : photo_ext[i % 4]);
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::ofstream out(dir / name, std::ios::binary);
        out << std::string(static_cast<std::size_t>(1024 + (i % 4) * 1024), 'x');
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
            return 1;
        }
    }
    return 0;
}

int scan(const fs::path& root) {
    const auto scanned = velmora::scan_coverage(root);
    if (!scanned) {
        std::fprintf(stderr, "%s\n", scanned.error().message.c_str());
        return 1;
    }
    const velmora::CoverageResult& r = *scanned;
    std::uint64_t files = r.unknownCount;
    for (const auto& [month, counts] : r.months)
        files += counts.photos + counts.videos;
    std::printf("%zu months, %llu files\n", r.months.size(), static_cast<unsigned long long>(files));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "generate")
        return generate(argv[2], argc >= 4 ? std::atol(argv[3]) : 100000);
    if (argc == 3 && std::string(argv[1]) == "scan")
        return scan(argv[2]);
    std::fprintf(stderr, "usage: bench_coverage generate DIR [COUNT] | scan DIR\n");
    return 2;
}
