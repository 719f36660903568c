// Where the EXIF data of a photo comes from: exiv2 for the containers it reads, libheif for the Exif
// blocks of a HEIF file. Private to the media component (its header exposes exiv2's types).
#pragma once

#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <functional>
#include <span>

namespace velmora {

// Mutes exiv2's console messages and sets it up once per process. Any thread.
void init_exiv2();

// True for the leading bytes of a HEIF file (HEIC, HEIF, AVIF): an `ftyp` box with a known brand.
bool is_heif(std::span<const unsigned char> head);

// Reads the file's first 12 bytes and tests them with is_heif.
bool file_is_heif(const std::filesystem::path& file);

// Called with each decoded Exif block; answers true to stop at that block.
using ExifVisit = std::function<bool(const Exiv2::ExifData&)>;

// Hands each Exif block of the primary image of a HEIF file (or of its bytes) to `visit` until it
// answers true; answers whether it did. Read through libheif, which follows every form of item
// location (exiv2 0.27 misses the one libheif itself writes) and reads the items of a file cut short
// after them. A block larger than 4 MiB is not read; a broken one is skipped.
bool heif_exif_of_file(const std::filesystem::path& file, const ExifVisit& visit);
bool heif_exif_of_memory(std::span<const unsigned char> bytes, const ExifVisit& visit);

} // namespace velmora
