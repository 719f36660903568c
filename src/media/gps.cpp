#include "media/gps.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "media/exif_source.h"

namespace velmora {

namespace {

constexpr std::uint16_t kLatitudeRef = 1;
constexpr std::uint16_t kLatitude = 2;
constexpr std::uint16_t kLongitudeRef = 3;
constexpr std::uint16_t kLongitude = 4;

// Decimal degrees of a coordinate field with its reference, or nullopt when the field is missing or
// is not three or more unsigned rationals. A zero denominator gives an infinite or NaN value,
// refused by accepted().
std::optional<double> gps_coordinate(const Exiv2::ExifData& exif, std::uint16_t value_tag,
                                     std::uint16_t ref_tag) {
    const auto value = exif.findKey(Exiv2::ExifKey(value_tag, "GPSInfo"));
    if (value == exif.end() || value->typeId() != Exiv2::unsignedRational)
        return std::nullopt;
    // The raw pairs: exiv2's own conversions work in single precision, turn x/0 into 0 and narrow
    // the numerator to 32-bit signed.
    const auto* rationals = dynamic_cast<const Exiv2::URationalValue*>(&value->value());
    if (rationals == nullptr || rationals->value_.size() < 3)
        return std::nullopt;
    auto part = [&](std::size_t i) {
        return static_cast<double>(rationals->value_[i].first) /
               static_cast<double>(rationals->value_[i].second);
    };
    double v = (part(0) + part(1) / 60.0) + part(2) / 3600.0;
    const auto ref = exif.findKey(Exiv2::ExifKey(ref_tag, "GPSInfo"));
    if (ref != exif.end()) {
        const std::string text = ref->toString();
        if (text.find('S') != std::string::npos || text.find('W') != std::string::npos)
            v = -v;
    }
    return v;
}

bool accepted(double lat, double lon) {
    if (!std::isfinite(lat) || std::fabs(lat) > 90.0)
        return false;
    if (lat == 0.0 && lon == 0.0)
        return false;
    return std::isfinite(lon) && std::fabs(lon) <= 180.0;
}

std::optional<GpsPosition> position_of(const Exiv2::ExifData& exif) {
    const auto lat = gps_coordinate(exif, kLatitude, kLatitudeRef);
    if (!lat)
        return std::nullopt;
    const auto lon = gps_coordinate(exif, kLongitude, kLongitudeRef);
    if (!lon || !accepted(*lat, *lon))
        return std::nullopt;
    return GpsPosition{*lat, *lon};
}

std::optional<GpsPosition> position_of(Exiv2::Image* image) {
    if (image == nullptr)
        return std::nullopt;
    image->readMetadata();
    return position_of(image->exifData());
}

ExifVisit heif_visit(std::optional<GpsPosition>& found) {
    return [&found](const Exiv2::ExifData& exif) {
        found = position_of(exif);
        return found.has_value();
    };
}

} // namespace

std::optional<GpsPosition> photo_gps_position(const std::filesystem::path& file) {
    init_exiv2();
    // exiv2 recognises the container from its first bytes; a HEIF file (or one exiv2 does not know)
    // is read through libheif first, which sees the Exif items exiv2 0.27 misses.
    // Opened once, never waiting on a FIFO; both readers read that descriptor.
    const auto opened = open_regular_fd(file);
    if (!opened)
        return std::nullopt;
    Exiv2::Image::AutoPtr image;
    try {
        image = exiv2_image_of(*opened, file);
    } catch (...) {
    }
    if (image.get() == nullptr || image->imageType() == Exiv2::ImageType::bmff) {
        std::optional<GpsPosition> found;
        if (file_is_heif(*opened) && heif_exif_of_file(*opened, heif_visit(found)))
            return found;
    }
    try {
        return position_of(image.get());
    } catch (...) {
        // Broken file or EXIF block: no position.
        return std::nullopt;
    }
}

std::optional<GpsPosition> exif_gps_position(std::span<const unsigned char> image) {
    init_exiv2();
    std::optional<GpsPosition> found;
    if (is_heif(image) && heif_exif_of_memory(image, heif_visit(found)))
        return found;
    try {
        auto opened = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(image.data()),
                                                static_cast<long>(image.size()));
        return position_of(opened.get());
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace velmora
