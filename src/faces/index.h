// The faces index: one record per analysed photo, kept in `faces/index.bin` of the configuration
// folder.
//
// File layout (little-endian): "VLMF" "1\n", then records back to back up to the end of the file:
// u16 key length L (at least 1), L bytes of UTF-8 key, u64 size, u16 tw, u16 th, u8 face count n, then n
// entries of 137 bytes (u16 x, y, w, h, u8 score, 128 signed signature bytes). No count, checksum or padding.
#pragma once

#include "core/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Face {
    std::array<std::int8_t, 128> signature{};
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    std::uint8_t score = 0;

    bool operator==(const Face&) const = default;
};

struct PhotoFaces {
    std::string key;
    std::vector<Face> faces;
    std::uint64_t size = 0;
    std::uint16_t tw = 0;
    std::uint16_t th = 0;

    bool operator==(const PhotoFaces&) const = default;
};

inline constexpr std::size_t kFaceEntryBytes = 137;

// config_dir()/faces/index.bin; touches nothing. Any thread.
std::filesystem::path faces_index_path();

// Four times the photos of the library the bound below is made for: an index that would hold more
// records is damaged, and the writer refuses to write one.
inline constexpr std::size_t kMaxFacesRecords = 2'000'000;

// The most the index file holds. A record takes 15 bytes, its key and 137 bytes per face: a library
// of half a million photos with a face and a half each on average and keys of 40 bytes takes 124 MiB
// (260 bytes a photo), which reads in about a second into about 180 MiB. A larger file is damaged: it
// reads as no records, and the scan sets it aside before its first save; the writer never writes one.
inline constexpr std::uint64_t kMaxFacesIndexBytes = std::uint64_t{128} << 20;

// The bytes the record takes in the file, and the whole file for the list (header included).
std::uint64_t faces_index_bytes(const PhotoFaces& record);
std::uint64_t faces_index_bytes(const std::vector<PhotoFaces>& records);

// The records of `bytes` in file order. Reading stops at the first thing that does not fit (a short
// or wrong header gives nothing; a record cut anywhere, or a key that is empty or not UTF-8, is
// dropped with everything after it; bytes holding more than kMaxFacesRecords records give nothing);
// `clean` tells whether the bytes ended exactly after a whole record. Memory grows only with what
// the bytes really hold, never with a count they announce: each record holds its key and its faces
// (138 bytes each) and nothing more.
struct DecodedFacesIndex {
    std::vector<PhotoFaces> records;
    bool clean = true;
};
DecodedFacesIndex decode_faces_index(std::string_view bytes);

// The file form of the list: keys cut to 65535 bytes, face lists to their first 255 faces.
std::string encode_faces_index(const std::vector<PhotoFaces>& records);

// Reads a faces index file in pieces of 1 MiB, each record built as it comes: the file's text is never
// held whole. A missing file gives no records and counts as clean; a file that cannot be read, is
// larger than `max_bytes` or does not decode to its end gives what could be read (nothing for the
// first two) and `clean` false. Any thread; never fails.
DecodedFacesIndex read_faces_index(const std::filesystem::path& file,
                                   std::uint64_t max_bytes = kMaxFacesIndexBytes);

// How many records read_faces_index would give, and whether it would find the file clean, without
// keeping them. Any thread; blocks on the disk.
struct FacesIndexCount {
    std::size_t records = 0;
    bool clean = true;
};
FacesIndexCount count_faces_index(const std::filesystem::path& file);

// load_faces_index: the records of faces_index_path(), as above.
std::vector<PhotoFaces> load_faces_index();

// Writes the whole list to `file` through `index.tmp` in the same folder (created 0700 with its
// parents; the file is 0600), then renames it over `file`. A list whose file would pass `max_bytes` or
// hold more than kMaxFacesRecords records is refused before anything is written ("… serait trop
// grand (N octets, au plus M)" / "… would be too large (N bytes, at most M)"): the reader would take it
// for a damaged one. On any failure the previous file is untouched and the error is the operating
// system's text; a leftover `index.tmp` is overwritten by the next save. Only the face scan's thread
// writes.
Result<void> write_faces_index(const std::filesystem::path& file, const std::vector<PhotoFaces>& records,
                               std::uint64_t max_bytes = kMaxFacesIndexBytes);

// save_faces_index: write_faces_index to faces_index_path().
Result<void> save_faces_index(const std::vector<PhotoFaces>& records);

} // namespace velmora
