// The media services against the command-line tools, on files generated here.
//
//   bench_media [COUNT]                  all three in one process (default 200 photos of 4000 x 3000)
//
// For runs timed from outside, one step per process over the files of one folder:
//
//   bench_media make DIR COUNT           COUNT colour photos of 4000 x 3000 with an EXIF date in
//                                        DIR/photos, and the first MiB of each in DIR/prefixes
//   bench_media dates DIR                capture_date of every photo
//   bench_media fingerprints DIR         file_fingerprint of every photo
//   bench_media thumbnails DIR BACKUP    make_thumbnail of every photo, one after the other
//
// The first form prints, for each service, files per second for ours and for the tool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <exiv2/exiv2.hpp>
#include <fmt/core.h>
#include <vips/vips8>

#include "core/process.h"
#include "media/capture_date.h"
#include "media/fingerprint.h"
#include "media/thumbnails.h"

#include "support/photos.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, std::size_t n, double ours, double tool, const char* tool_name) {
    double ours_rate = static_cast<double>(n) / ours, tool_rate = static_cast<double>(n) / tool;
    fmt::print("{:<15} ours {:8.1f}/s   {:<40} {:8.1f}/s   ratio {:.2f}\n", what, ours_rate, tool_name,
               tool_rate, ours_rate / tool_rate);
}

// Runs a tool over every file (argument vector, no shell) and answers the seconds it took.
double time_tool(std::vector<std::string> argv, const std::vector<fs::path>& files) {
    for (const auto& f : files)
        argv.push_back(f.string());
    auto start = Clock::now();
    auto code = velmora::run_program(argv, std::chrono::minutes(30));
    double took = seconds_since(start);
    if (!code || *code != 0)
        fmt::print(stderr, "{} failed\n", argv[0]);
    return took;
}

// A smooth colour picture with some noise, so the JPEGs decode like photos (about 2 MB each).
vips::VImage photo_picture() {
    auto xy = vips::VImage::xyz(4000, 3000);
    auto x = xy[0], y = xy[1];
    auto picture = (x / 16).bandjoin(y / 12).bandjoin((x + y) / 28) +
                   vips::VImage::gaussnoise(4000, 3000).linear(0.1, 0);
    return picture.cast(VIPS_FORMAT_UCHAR).copy_memory();
}

// The picture as a JPEG of quality 90, encoded once for all the copies.
std::string photo_jpeg(const vips::VImage& picture) {
    return velmora::bench::jpeg_bytes(picture, 90);
}

void write_photo(const std::string& jpeg, const fs::path& file, std::size_t i) {
    {
        std::ofstream out(file, std::ios::binary);
        out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    }
    auto image = Exiv2::ImageFactory::open(file.string());
    Exiv2::ExifData exif;
    // One date per photo, none with an offset: each is read in the computer's time zone.
    exif["Exif.Photo.DateTimeOriginal"] =
        fmt::format("2024:{:02}:{:02} {:02}:{:02}:12", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    image->setExifData(exif);
    image->writeMetadata();
}

// The photos of DIR/photos in name order.
std::vector<fs::path> photos_of(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "photos", ec))
        if (entry.path().extension() == ".jpg")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

int make(const fs::path& dir, std::size_t count) {
    fs::create_directories(dir / "photos");
    fs::create_directories(dir / "prefixes");
    const std::string jpeg = photo_jpeg(photo_picture());
    std::vector<char> prefix(1 << 20);
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path file = dir / "photos" / fmt::format("IMG_{:05}.jpg", i);
        write_photo(jpeg, file, i);
        std::ifstream in(file, std::ios::binary);
        in.read(prefix.data(), static_cast<std::streamsize>(prefix.size()));
        std::ofstream out(dir / "prefixes" / file.filename(), std::ios::binary);
        out.write(prefix.data(), in.gcount());
    }
    fmt::print("{} photos in {}\n", count, (dir / "photos").string());
    return 0;
}

int all_in_one(std::size_t count) {
    fs::path dir = fs::temp_directory_path() / fmt::format("velmora-bench-{}", ::getpid());
    fs::path backup = dir / "backup";
    fs::create_directories(backup / "2024/05");
    fs::create_directories(dir / "tool-thumbs");

    fmt::print("making {} photos of 4000 x 3000 in {}\n", count, dir.string());
    const std::string jpeg = photo_jpeg(photo_picture());
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < count; ++i) {
        fs::path file = backup / "2024/05" / fmt::format("IMG_{:04}.jpg", i);
        write_photo(jpeg, file, i);
        files.push_back(file);
    }

    // Thumbnails: one thread each side (vips keeps its own worker threads in both).
    auto start = Clock::now();
    for (const auto& f : files)
        velmora::make_thumbnail(backup, f, velmora::MediaKind::photo);
    double ours = seconds_since(start);
    double tool = time_tool(
        {"vipsthumbnail", "-s", "320x320", "-o", (dir / "tool-thumbs").string() + "/%s.jpg[Q=80,strip]"},
        files);
    report("thumbnails", count, ours, tool, "vipsthumbnail");

    start = Clock::now();
    std::size_t dated = 0;
    for (const auto& f : files)
        dated += velmora::capture_date(f).has_value();
    ours = seconds_since(start);
    tool = time_tool({"exiv2", "-q", "-g", "Exif.Photo.DateTimeOriginal"}, files);
    report("capture dates", count, ours, tool, "exiv2 -g Exif.Photo.DateTimeOriginal");
    if (dated != count)
        fmt::print(stderr, "only {} of {} dated\n", dated, count);

    start = Clock::now();
    for (const auto& f : files)
        (void)velmora::file_fingerprint(f);
    ours = seconds_since(start);
    tool = time_tool({"sh", "-c", "head -q -c 1048576 \"$@\" | sha256sum", "sh"}, files);
    report("fingerprints", count, ours, tool, "head -c 1048576 | sha256sum");

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "dates") {
        std::size_t dated = 0;
        const auto files = photos_of(argv[2]);
        const auto start = Clock::now();
        for (const auto& f : files)
            dated += velmora::capture_date(f).has_value();
        fmt::print("{} of {} dated in {:.1f} ms\n", dated, files.size(), seconds_since(start) * 1000);
        return dated == files.size() && !files.empty() ? 0 : 1;
    }
    if (mode == "fingerprints") {
        std::size_t done = 0;
        const auto files = photos_of(argv[2]);
        const auto start = Clock::now();
        for (const auto& f : files)
            done += velmora::file_fingerprint(f).has_value();
        fmt::print("{} of {} fingerprints in {:.1f} ms\n", done, files.size(), seconds_since(start) * 1000);
        return done == files.size() && !files.empty() ? 0 : 1;
    }
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    if (mode == "make" && argc > 3)
        return make(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (mode == "thumbnails" && argc > 3) {
        const fs::path backup = argv[3];
        std::size_t made = 0;
        const auto files = photos_of(argv[2]);
        for (const auto& f : files)
            made += velmora::make_thumbnail(backup, f, velmora::MediaKind::photo).result ==
                    velmora::ThumbResult::made;
        fmt::print("{} of {} thumbnails\n", made, files.size());
        return 0;
    }
    return all_in_one(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200);
}
