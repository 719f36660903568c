/*
 * Checks that a GPS position comes out the same whether it is read from a file with
 * photo_gps_position or from bytes with exif_gps_position. position_of_bytes writes each sample to
 * disk, runs both readers and asserts that they agree exactly before returning the on-disk result.
 * The fixtures build GPS entries (gps_dms, gps_ref, paris_gps), put them in a TIFF block with
 * gps_tiff and wrap that in JPEG, PNG or WebP. A case table covers signs, malformed rationals and
 * range limits. Further tests cover every container, a HEIC made by libvips, and broken or missing
 * files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "media/gps.h"
#include "media_fixtures.h"
#include "support/gps_fixture.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

// 48°51'24" and 2°21'3" in decimal degrees. The tolerance is far below what single precision keeps
// of these values (about 4e-6 near 48).
constexpr double kParisLat = 48.856666666666666;
constexpr double kParisLon = 2.3508333333333336;
// Passing at this tolerance shows the arithmetic stays in double precision throughout.
constexpr double kTight = 1e-12;

std::optional<GpsPosition> position_of_bytes(const TempDir& dir, const std::string& name,
                                             const std::string& bytes) {
    spit(dir / name, bytes);
    const auto on_disk = photo_gps_position(dir / name);
    const auto in_memory =
        exif_gps_position(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    // Both readers must agree on whether a position exists and, if so, on the exact same doubles,
    // not just within kTight.
    EXPECT_EQ(on_disk.has_value(), in_memory.has_value()) << name;
    if (on_disk && in_memory) {
        EXPECT_EQ(on_disk->lat, in_memory->lat) << name;
        EXPECT_EQ(on_disk->lon, in_memory->lon) << name;
    }
    return on_disk;
}

struct GpsCase {
    const char* name;
    std::vector<GpsEntry> entries;
    std::optional<std::pair<double, double>> want;
};

TEST(Gps, CoordinateTable) {
    const std::uint32_t big = 4'000'000'000u; // above 2^31: a signed narrowing turns it negative
    // lat and lon differ only in the first argument passed to gps_dms; each value is a numerator,
    // denominator pair, typed unsigned rational unless a case says otherwise.
    auto lat = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> v, ExifType t = ExifType::rational) {
        return gps_dms(2, std::move(v), t);
    };
    auto lon = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> v, ExifType t = ExifType::rational) {
        return gps_dms(4, std::move(v), t);
    };
    // The sign comes only from the references: "S"/"South" and "W"/"West" negate, while lower-case
    // letters or absent references leave the values positive.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> paris_lat{{48, 1}, {51, 1}, {24, 1}};
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> paris_lon{{2, 1}, {21, 1}, {3, 1}};
    // Worked values: 48 + 51/60 + 24/3600 = 48.856666..., and 2400/100 seconds is the same 24. A
    // zero denominator in degrees, minutes or seconds gives no position, as do fewer than three
    // values, signed rationals, latitude 91, longitude 181 and 0, 0. A fourth value is never read,
    // and latitude 0 with longitude 5 counts. The big numerator gives 4,000,000,000 / 100,000,000
    // = 40.0.
    const GpsCase cases[] = {
        {"north east", paris_gps(), std::pair{kParisLat, kParisLon}},
        {"south west",
         {gps_ref(1, "S"), lat(paris_lat), gps_ref(3, "W"), lon(paris_lon)},
         std::pair{-kParisLat, -kParisLon}},
        {"missing references", {lat(paris_lat), lon(paris_lon)}, std::pair{kParisLat, kParisLon}},
        {"reference as a word",
         {gps_ref(1, "South"), lat(paris_lat), gps_ref(3, "West"), lon(paris_lon)},
         std::pair{-kParisLat, -kParisLon}},
        {"lower-case reference stays positive",
         {gps_ref(1, "s"), lat(paris_lat), gps_ref(3, "w"), lon(paris_lon)},
         std::pair{kParisLat, kParisLon}},
        {"fourth value ignored",
         {lat({{48, 1}, {51, 1}, {24, 1}, {7, 0}}), lon(paris_lon)},
         std::pair{kParisLat, kParisLon}},
        {"fractional seconds",
         {lat({{48, 1}, {51, 1}, {2400, 100}}), lon(paris_lon)},
         std::pair{kParisLat, kParisLon}},
        {"fractional degrees (single precision moves it by about 1e-7)",
         {lat({{488'566'667, 10'000'000}, {0, 1}, {0, 1}}), lon({{23'508'333, 10'000'000}, {0, 1}, {0, 1}})},
         std::pair{48.8566667, 2.3508333}},
        {"zero over zero seconds", {lat({{48, 1}, {51, 1}, {0, 0}}), lon(paris_lon)}, std::nullopt},
        {"zero denominator degrees", {lat({{48, 0}, {51, 1}, {24, 1}}), lon(paris_lon)}, std::nullopt},
        {"zero denominator longitude", {lat(paris_lat), lon({{2, 1}, {21, 0}, {3, 1}})}, std::nullopt},
        {"two values only", {lat({{48, 1}, {51, 1}}), lon(paris_lon)}, std::nullopt},
        {"signed rationals", {lat(paris_lat, ExifType::srational), lon(paris_lon)}, std::nullopt},
        {"latitude 91", {lat({{91, 1}, {0, 1}, {0, 1}}), lon(paris_lon)}, std::nullopt},
        {"latitude 90 exactly", {lat({{90, 1}, {0, 1}, {0, 1}}), lon(paris_lon)}, std::pair{90.0, kParisLon}},
        {"longitude 181", {lat(paris_lat), lon({{181, 1}, {0, 1}, {0, 1}})}, std::nullopt},
        {"null island", {lat({{0, 1}, {0, 1}, {0, 1}}), lon({{0, 1}, {0, 1}, {0, 1}})}, std::nullopt},
        {"equator is a place",
         {lat({{0, 1}, {0, 1}, {0, 1}}), lon({{5, 1}, {0, 1}, {0, 1}})},
         std::pair{0.0, 5.0}},
        {"numerator above 2^31",
         {lat({{big, 100'000'000}, {0, 1}, {0, 1}}), lon(paris_lon)},
         std::pair{40.0, kParisLon}},
        {"no longitude", {gps_ref(1, "N"), lat(paris_lat)}, std::nullopt},
        {"no GPS fields", {}, std::nullopt},
    };
    TempDir dir;
    for (const GpsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is wrapped as a JPEG and written over the same a.jpg, so each pass reads only
        // its own entries.
        const auto got = position_of_bytes(dir, "a.jpg", jpeg_with_exif(gps_tiff(c.entries)));
        // ASSERT ends the whole test at the first case whose presence is wrong, so later cases are
        // not run.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_NEAR(got->lat, c.want->first, kTight);
            EXPECT_NEAR(got->lon, c.want->second, kTight);
        }
    }
}

TEST(Gps, EveryContainer) {
    TempDir dir;
    const std::string tiff = gps_tiff(paris_gps());
    // The same TIFF block is checked inside each container and also bare, as e.tif.
    const std::pair<const char*, std::string> files[] = {
        {"a.jpg", jpeg_with_exif(tiff)},
        {"b.jpg", jpeg_with_exif(gps_tiff(paris_gps(), true))},
        {"c.png", png_with_exif(tiff)},
        {"d.webp", webp_with_exif(tiff)},
        {"e.tif", tiff},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const auto got = position_of_bytes(dir, name, bytes);
        ASSERT_TRUE(got.has_value());
        EXPECT_NEAR(got->lat, kParisLat, kTight);
        EXPECT_NEAR(got->lon, kParisLon, kTight);
    }
}

TEST(Gps, Heic) {
    TempDir dir;
    write_jpeg(dir / "src.jpg", 64, 64);
    // Exiv2 gives the JPEG a south latitude and an east longitude, so the HEIC must read back as
    // -kParisLat, kParisLon.
    write_exif(dir / "src.jpg", {}, [](Exiv2::ExifData& exif) {
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "S";
        exif["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
        exif["Exif.GPSInfo.GPSLatitude"].setValue("48/1 51/1 24/1");
        exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
        exif["Exif.GPSInfo.GPSLongitude"] = Exiv2::URationalValue();
        exif["Exif.GPSInfo.GPSLongitude"].setValue("2/1 21/1 3/1");
    });
    // libvips throws VError when it cannot write HEIF here, and the test is then skipped rather
    // than failed.
    try {
        init_vips_for_tests();
        vips::VImage::new_from_file((dir / "src.jpg").c_str()).heifsave((dir / "a.heic").c_str());
    } catch (const vips::VError& e) {
        GTEST_SKIP() << "no HEIF encoder here: " << e.what();
    }
    // The converted bytes are written again as b.heic so position_of_bytes can run both readers on
    // them.
    const auto got = position_of_bytes(dir, "b.heic", slurp(dir / "a.heic"));
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(got->lat, -kParisLat, kTight);
    EXPECT_NEAR(got->lon, kParisLon, kTight);
}

TEST(Gps, BrokenOrForeignFilesGiveNothing) {
    TempDir dir;
    const std::string tiff = gps_tiff(paris_gps());
    // The cut files stop after 40, 60 or 30 bytes of a valid container; bad-offset.tif replaces
    // only bytes 4 to 7, where a TIFF header holds its first directory offset.
    const std::pair<const char*, std::string> files[] = {
        {"empty.jpg", ""},
        {"text.jpg", "not a picture at all"},
        {"cut.jpg", jpeg_with_exif(tiff).substr(0, 40)},
        {"cut.png", png_with_exif(tiff).substr(0, 60)},
        {"cut.webp", webp_with_exif(tiff).substr(0, 30)},
        {"bad-offset.tif", tiff.substr(0, 4) + std::string("\xFF\xFF\xFF\x7F", 4) + tiff.substr(8)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(position_of_bytes(dir, name, bytes).has_value());
    }
    // A path that does not exist gives no position rather than an error.
    EXPECT_FALSE(photo_gps_position(dir / "missing.jpg").has_value());
}

} // namespace
} // namespace velmora
