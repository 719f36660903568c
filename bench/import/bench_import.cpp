// A Takeout import of a generated archive against `unzip -q` of the same archive, on the same disk.
//
//   bench_import [COUNT] [THREADS]   (default 2000 photos with their JSON sidecars, 4 copy workers)
//
// Prints the seconds of each and their ratio (import / unzip, lower is better). With
// VELMORA_BENCH_ARCHIVE set, the archive is kept at that path and reused by the next run (the soak
// script runs many imports of one archive).
//
// For runs timed from outside, one step per process:
//
//   bench_import make ARCHIVE COUNT [WIDTH HEIGHT]   colour photos (default 4000 x 3000, 12 MP)
//   bench_import run ARCHIVE BACKUP THREADS          one import into BACKUP (data folder beside it)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/core.h>
#include <vips/vips8>
#include <zip.h>

#include "core/process.h"
#include "takeout/importer.h"

#include "support/photos.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A colour photo of a phone camera's size: smooth colour ramps under sensor-like noise, about
// 2.5 MB at 12 MP (quality 90).
std::string colour_photo(int width, int height) {
    auto xy = vips::VImage::xyz(width, height);
    auto x = xy[0], y = xy[1];
    const double sx = width / 250.0, sy = height / 250.0;
    auto picture = (x / sx).bandjoin(y / sy).bandjoin((x + y) / (sx + sy)) +
                   vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 6.0));
    return velmora::bench::jpeg_bytes(picture.cast(VIPS_FORMAT_UCHAR), 90);
}

bool write_takeout_zip(const fs::path& path, std::size_t count, const std::string& photo, bool tag_front) {
    std::vector<std::string> contents;
    contents.reserve(count * 2);
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za)
        return false;
    const std::int64_t start = 1262304000; // 2010-01-01
    for (std::size_t i = 0; i < count; ++i) {
        const std::string folder = fmt::format("Takeout/Google Photos/Photos from {}/", 2010 + i % 12);
        const std::string name = fmt::format("IMG_{:05}.jpg", i);
        contents.push_back(tag_front ? velmora::bench::numbered(photo, i) : photo + fmt::format("#{}", i));
        contents.push_back(fmt::format(R"({{"title":"{}","photoTakenTime":{{"timestamp":"{}"}}}})", name,
                                       start + static_cast<std::int64_t>(i) * 86400 * 2));
        const std::string& jpeg = contents[contents.size() - 2];
        const std::string& json = contents.back();
        zip_file_add(za, (folder + name).c_str(), zip_source_buffer(za, jpeg.data(), jpeg.size(), 0),
                     ZIP_FL_ENC_UTF_8);
        zip_file_add(za, (folder + name + ".json").c_str(),
                     zip_source_buffer(za, json.data(), json.size(), 0), ZIP_FL_ENC_UTF_8);
    }
    return zip_close(za) == 0;
}

} // namespace

int make(const fs::path& archive, std::size_t count, int width, int height) {
    fmt::print("generating {} photos of {} x {} with sidecars...\n", count, width, height);
    if (!write_takeout_zip(archive, count, colour_photo(width, height), true)) {
        fmt::print(stderr, "could not write the archive\n");
        return 1;
    }
    fmt::print("archive: {:.1f} MB\n", static_cast<double>(fs::file_size(archive)) / 1e6);
    return 0;
}

// One import of the archive into `backup`, its data folder beside it; fails unless every photo
// was copied.
int run(const fs::path& archive, const fs::path& backup, std::uint64_t threads) {
    ::setenv("VELMORA_DATA_DIR", (backup.string() + "-data").c_str(), 1);
    std::error_code ec;
    fs::create_directories(backup, ec);
    velmora::ImportRequest request;
    request.sources = {archive.string()};
    request.downloadDir = backup.string();
    request.includeEdited = true;
    request.threads = threads;
    velmora::ImportJob job;
    const auto start = Clock::now();
    const auto done = velmora::run_import_job(request, job);
    const double seconds = seconds_since(start);
    if (!done || job.failed.load() != 0 || job.copied.load() == 0) {
        fmt::print(stderr, "import incomplete: copied {}, failed {} {}\n", job.copied.load(),
                   job.failed.load(), done ? std::string() : done.error().message);
        return 1;
    }
    fmt::print("import ({} workers) {:.2f} s, {} copied\n", threads, seconds, job.copied.load());
    return 0;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc > 3) {
        if (VIPS_INIT(argv[0]) != 0)
            return 1;
        return make(argv[2], std::strtoul(argv[3], nullptr, 10), argc > 5 ? std::atoi(argv[4]) : 4000,
                    argc > 5 ? std::atoi(argv[5]) : 3000);
    }
    if (mode == "run" && argc > 4) {
        if (VIPS_INIT(argv[0]) != 0)
            return 1;
        return run(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    }
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const std::uint64_t threads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    const fs::path dir = fs::temp_directory_path() / fmt::format("velmora-bench-import-{}", ::getpid());
    fs::create_directories(dir);
    ::setenv("VELMORA_DATA_DIR", (dir / "data").c_str(), 1);
    const char* kept = std::getenv("VELMORA_BENCH_ARCHIVE");
    const fs::path archive = kept != nullptr && *kept != '\0' ? fs::path(kept) : dir / "takeout-001.zip";
    if (!fs::exists(archive)) {
        fmt::print("generating {} photos with sidecars...\n", count);
        if (!write_takeout_zip(archive, count, velmora::bench::noisy_photo(), false)) {
            fmt::print(stderr, "could not write the archive\n");
            return 1;
        }
    }
    fmt::print("archive: {:.1f} MB\n", static_cast<double>(fs::file_size(archive)) / 1e6);

    auto start = Clock::now();
    const auto unzipped = velmora::run_program(
        {"unzip", "-q", archive.string(), "-d", (dir / "unzip").string()}, std::chrono::minutes(30));
    const double unzip_seconds = seconds_since(start);
    if (!unzipped || *unzipped != 0)
        fmt::print(stderr, "unzip failed\n");

    velmora::ImportRequest request;
    request.sources = {archive.string()};
    request.downloadDir = (dir / "backup").string();
    request.includeEdited = true;
    request.threads = threads;
    velmora::ImportJob job;
    start = Clock::now();
    const auto done = velmora::run_import_job(request, job);
    const double import_seconds = seconds_since(start);
    if (!done || job.copied.load() != count || job.failed.load() != 0) {
        fmt::print(stderr, "import incomplete: copied {}, failed {}\n", job.copied.load(), job.failed.load());
        return 1;
    }

    fmt::print("unzip -q              {:8.2f} s\n", unzip_seconds);
    fmt::print("import ({} workers)    {:8.2f} s   ({:.0f} photos/s, thumbnails included)\n", threads,
               import_seconds, static_cast<double>(count) / import_seconds);
    fmt::print("ratio import / unzip  {:8.2f}\n", import_seconds / unzip_seconds);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
