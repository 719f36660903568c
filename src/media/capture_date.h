// The capture date of a photo (EXIF) or a video (MP4/QuickTime movie header).
//
// Videos (is_video of the file name) are dated by the creation time of the `mvhd` box inside the
// top-level `moov` box; everything else by the EXIF DateTimeOriginal/OffsetTimeOriginal pair, then
// DateTimeDigitized/OffsetTimeDigitized. An instant must lie strictly after 1980-01-01T00:00:00Z.
// A date without offset is read in the computer's time zone: a time that does not exist (clocks
// going forward) gives nothing from that pair; a time that occurs twice gives the earlier instant.
// No operation here reports an error: every failure (open, read, container, tag, range) is "no date".
// Any thread; no shared state (the time zone is read at each call).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "media/fingerprint.h"

namespace velmora {

// Seconds since 1970-01-01T00:00:00Z (UTC, whole seconds).
using UnixSeconds = std::int64_t;

// The earliest accepted instant: the first second after 1980-01-01T00:00:00Z.
inline constexpr UnixSeconds kEarliestCapture = 315'532'801;

// Dates a file on disk; the method follows is_video of the file's name. Reads only as far as
// needed (a video's media data is skipped by seeking).
std::optional<UnixSeconds> capture_date(const std::filesystem::path& file);

// Dates a content that can only be read forward (an entry of a ZIP archive): `file_name` chooses the
// method; a photo's EXIF is looked for in its first 8 MiB; boxes before a video's `moov` are read
// and discarded.
std::optional<UnixSeconds> capture_date(std::string_view file_name, const ReadFn& read);

// The creation time of the `mvhd` child box of a `moov` box's content (1904 epoch), as Unix seconds.
std::optional<UnixSeconds> find_mvhd_time(std::span<const unsigned char> moov_content);

// The EXIF date pairs of an image held in memory (any container exiv2 reads, HEIF included).
std::optional<UnixSeconds> exif_capture_date(std::span<const unsigned char> image);

} // namespace velmora
