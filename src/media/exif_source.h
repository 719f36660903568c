// Where the EXIF data of a photo comes from: exiv2 for the containers it reads, libheif for the Exif
// blocks of a HEIF file. Private to the media component (its header exposes exiv2's types).
#pragma once

#include "core/real_dir.h"

#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <functional>
#include <span>

namespace velmora {

// Mutes exiv2's console messages and sets it up once per process. Any thread.
void init_exiv2();

// True for the leading bytes of a HEIF file (HEIC, HEIF, AVIF): an `ftyp` box with a known brand.
bool is_heif(std::span<const unsigned char> head);

// Reads the first 12 bytes of the open file (whatever its position) and tests them with is_heif.
bool file_is_heif(const OpenFile& file);

// The exiv2 image of an open file, read through its descriptor (no second open by name); `name` is
// only for exiv2's messages. Throws as ImageFactory::open does; null for an unknown container.
Exiv2::Image::AutoPtr exiv2_image_of(const OpenFile& file, const std::filesystem::path& name);

// Called with each decoded Exif block; answers true to stop at that block.
using ExifVisit = std::function<bool(const Exiv2::ExifData&)>;

// Hands each Exif block of the primary image of a HEIF file (or of its bytes) to `visit` until it
// answers true; answers whether it did. Read through libheif, which follows every form of item
// location (exiv2 0.27 misses the one libheif itself writes) and reads the items of a file cut short
// after them. A block larger than 4 MiB is not read; a broken one is skipped.
bool heif_exif_of_file(const OpenFile& file, const ExifVisit& visit);
bool heif_exif_of_memory(std::span<const unsigned char> bytes, const ExifVisit& visit);

} // namespace velmora
