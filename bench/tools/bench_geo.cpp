// The photo-position scan over a backup folder, for timing from outside.
//
//   bench_geo make DIR [COUNT]   writes COUNT photos (default 20000) under DIR/YYYY/MM: 320 x 240 noise
//                                JPEGs with an EXIF block, every other one with a GPS position
//   bench_geo scan DIR CONFIG    runs the scan on DIR (geo-cache.json goes to CONFIG) and prints
//                                the number of located photos
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <exiv2/exiv2.hpp>
#include <fmt/core.h>
#include <tbb/task_arena.h>
#include <vips/vips8>

#include "core/job.h"
#include "tools/geo.h"

namespace fs = std::filesystem;

namespace {

std::string noise_jpeg() {
    void* buf = nullptr;
    size_t len = 0;
    vips::VImage::gaussnoise(320, 240).cast(VIPS_FORMAT_UCHAR).write_to_buffer(".jpg", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

// The JPEG with a capture date and, when `located`, a position in its EXIF block.
std::string with_exif(const std::string& jpeg, bool located) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()),
                                           static_cast<long>(jpeg.size()));
    image->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Photo.DateTimeOriginal"] = "2021:07:14 18:30:00";
    if (located) {
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        exif["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
        exif["Exif.GPSInfo.GPSLatitude"].setValue("48/1 51/1 2400/100");
        exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
        exif["Exif.GPSInfo.GPSLongitude"] = Exiv2::URationalValue();
        exif["Exif.GPSInfo.GPSLongitude"].setValue("2/1 21/1 300/100");
    }
    image->setExifData(exif);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    return std::string(reinterpret_cast<const char*>(data.pData_), static_cast<std::size_t>(data.size_));
}

int make(const fs::path& root, std::size_t count) {
    const std::string jpeg = noise_jpeg();
    const std::string located = with_exif(jpeg, true);
    const std::string plain = with_exif(jpeg, false);
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path folder = root / fmt::format("{}", 2000 + i % 20) / fmt::format("{:02}", 1 + i % 12);
        fs::create_directories(folder);
        std::ofstream(folder / fmt::format("IMG_{:06}.jpg", i), std::ios::binary | std::ios::trunc)
            << (i % 2 == 0 ? located : plain);
    }
    fmt::print("{} photos of {} bytes under {}, half with a position\n", count, located.size(),
               root.string());
    return 0;
}

int scan(const fs::path& root, const fs::path& config) {
    velmora::JobState job;
    job.begin("geo_scan");
    tbb::task_arena arena;
    const std::string text = velmora::run_geo_scan(arena, root, job, config, {});
    const auto result = velmora::json::parse(text);
    fmt::print("{} photos located out of {}\n", result["points"].size(),
               result["scanned"].get<std::uint64_t>());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_geo make DIR [COUNT] | scan DIR CONFIG\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path root = argv[2];
    if (mode == "make") {
        if (VIPS_INIT(argv[0]) != 0)
            return 1;
        return make(root, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20000);
    }
    if (mode == "scan" && argc > 3)
        return scan(root, argv[3]);
    return 2;
}
