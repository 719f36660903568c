// Throughput of the media services against the command-line tools, on files generated here.
//
//   bench_media [COUNT]   (default 200 photos of 4000 x 3000)
//
// Prints, for each service, files per second for ours and for the tool, and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

} // namespace

int main(int argc, char** argv) {
    std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    fs::path dir = fs::temp_directory_path() / fmt::format("velmora-bench-{}", ::getpid());
    fs::path backup = dir / "backup";
    fs::create_directories(backup / "2024/05");
    fs::create_directories(dir / "tool-thumbs");

    // A smooth picture with some noise, so the JPEGs decode like photos (about 2 MB each).
    fmt::print("making {} photos of 4000 x 3000 in {}\n", count, dir.string());
    auto xy = vips::VImage::xyz(4000, 3000);
    auto x = xy[0], y = xy[1];
    auto picture = (x / 16).bandjoin(y / 12).bandjoin((x + y) / 28) +
                   vips::VImage::gaussnoise(4000, 3000).linear(0.1, 0);
    picture = picture.cast(VIPS_FORMAT_UCHAR).copy_memory();
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < count; ++i) {
        fs::path file = backup / "2024/05" / fmt::format("IMG_{:04}.jpg", i);
        picture.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 90));
        auto image = Exiv2::ImageFactory::open(file.string());
        Exiv2::ExifData exif;
        exif["Exif.Photo.DateTimeOriginal"] = "2024:05:17 10:11:12";
        image->setExifData(exif);
        image->writeMetadata();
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
    tool = time_tool({"sh", "-c", "for f; do head -c 1048576 \"$f\" | sha256sum; done", "sh"}, files);
    report("fingerprints", count, ours, tool, "head -c 1048576 | sha256sum");

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
