// JPEG pictures decoded straight through libjpeg as 8-bit RGB rows, top to bottom, with their EXIF
// orientation, whole or reduced on load by libjpeg's DCT scaling. This is the fast way in for the
// face analysis, which reads a thumbnail and often a photo for every photo of the backup, and for the
// thumbnails of JPEG photos: the rows go to the caller as they are decoded, so a photo is never held
// whole, and nothing is set up or torn down per picture besides libjpeg's own state. Everything else
// (other formats, CMYK files) is left to libvips.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

// What a decoding may use. The sides and the pixel count are checked against the header before any
// row is decoded; `max_memory` bounds libjpeg's working memory (a progressive file keeps all its
// coefficients until the last scan); `max_scans` bounds the work of a progressive file.
struct JpegLimits {
    int max_side = 65535;
    double max_pixels = 400e6;
    std::size_t max_memory = std::size_t{512} << 20;
    int max_scans = 1000;
    // When true, damaged data that libjpeg could decode around (a warning) fails the decoding.
    bool warnings_fail = false;
    // When true, data that ends before the picture does fails the decoding (the other warnings are
    // decoded around).
    bool truncation_fails = false;
    // The decoding fails once this reads true or once the deadline has passed; both are looked at
    // between rows (and between the rows of input a progressive file is read in).
    const std::atomic<bool>* stop = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

enum class JpegOutcome {
    decoded,
    not_handled, // not a JPEG, or colours other than grey, YCbCr or RGB: another decoder may try
    failed,      // damaged, or beyond the limits
};

struct JpegHeader {
    int width = 0;
    int height = 0;
    int orientation = 1;    // EXIF orientation, 1 to 8; 1 when the file declares none or a wrong one
    int components = 0;     // colour components stored: 1 (grey) or 3
    bool multiscan = false; // the file has several scans (progressive): all its coefficients are held
};

// The part of a picture wanted, in its stored pixels (before any orientation): columns [left, right),
// rows [top, bottom). With a `shrink` of 2, 4 or 8, libjpeg reduces the picture by that much as it
// decodes (its DCT scaling: sides rounded up); the window and the rows are then in reduced pixels,
// and a window past the reduced picture is cut to it.
struct JpegWindow {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int shrink = 1;
};

// One decoded row: row `y` of the picture, `width` pixels of RGB from column `left`.
struct JpegRow {
    int y = 0;
    int left = 0;
    int width = 0;
    const std::uint8_t* pixels = nullptr;
};

// Decodes `bytes`. `start` gets the header before the first row and gives the window wanted (nothing
// refuses the picture: the decoding ends as failed); `row` then gets the rows, top to bottom. Only the
// window's rows and columns, with a margin of at least kJpegWindowMargin pixels where the picture has
// them, are decoded (a whole-picture window decodes everything): inside the window the pixels are
// those of a whole decoding. `line` holds one row and keeps its memory for the next call.
inline constexpr int kJpegWindowMargin = 16;
JpegOutcome decode_jpeg_rows(std::span<const std::uint8_t> bytes, const JpegLimits& limits,
                             const std::function<std::optional<JpegWindow>(const JpegHeader&)>& start,
                             const std::function<void(const JpegRow&)>& row, std::vector<std::uint8_t>& line);

// The window of a whole picture.
JpegWindow whole_picture(const JpegHeader& header);

// The orientation an EXIF block declares ("Exif\0\0" and a TIFF structure, as in a JPEG's APP1
// segment): the first value of the Orientation entry of its first directory when it is a whole number
// (short or long) from 1 to 8, else 1.
int exif_orientation(std::span<const std::uint8_t> app1);

// The Orientation entry of an EXIF block as it is stored: `value` as exif_orientation reads it, and
// whether the entry has the standard form, one short. Cameras also write it as a long or a signed
// number, which the thumbnails honour and some readers (the web view's decoder among them) ignore.
struct ExifOrientation {
    int value = 1;
    bool one_short = true; // also true when the block has no such entry
};
ExifOrientation exif_orientation_entry(std::span<const std::uint8_t> app1);

// The EXIF block of a JPEG file from its first bytes: the first APP1 segment starting "Exif\0\0"
// before the first scan, whole within `head`; empty when there is none, when `head` is not the start of
// a JPEG or when the segment runs past it.
std::span<const std::uint8_t> jpeg_exif_block(std::span<const std::uint8_t> head);

enum class JpegFile {
    read,       // the whole file is in `out`
    other,      // it does not start as a JPEG, or is larger than allowed: another decoder may stream it
    unreadable, // it cannot be opened or read
};

// Reads a whole JPEG file into `out` (its memory is reused), opening it once: its first bytes and its
// size are looked at before the rest is read.
JpegFile read_jpeg_file(const std::filesystem::path& file, std::size_t max_bytes,
                        std::vector<std::uint8_t>& out);

} // namespace velmora
