// The place where a photo was taken, from the EXIF GPS fields of its primary image.
//
// Latitude and longitude are GPS tags 2 and 4 with their references, tags 1 and 3. A coordinate
// holds at least three unsigned rationals (degrees, minutes, seconds; later values are ignored),
// read as raw 32-bit numerators and denominators and combined in double precision. A reference
// containing "S" or "W" makes the value negative. No position comes from a missing field, another
// value type, fewer than three values, a zero denominator or a value that is not a finite number,
// a latitude beyond ±90, a longitude beyond ±180 or the pair (0, 0).
// Only the container's EXIF block is read (JPEG, PNG eXIf, WebP, TIFF through exiv2; HEIF through
// libheif, then exiv2); no pixel is decoded. Every failure is "no position". Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

namespace velmora {

struct GpsPosition {
    double lat = 0; // degrees, north positive
    double lon = 0; // degrees, east positive
};

// The position of a photo on disk.
std::optional<GpsPosition> photo_gps_position(const std::filesystem::path& file);

// The position of a photo held in memory.
std::optional<GpsPosition> exif_gps_position(std::span<const unsigned char> image);

} // namespace velmora
