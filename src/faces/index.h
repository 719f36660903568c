// The faces index: one record per analysed photo, kept in `faces/index.bin` of the configuration
// folder.
//
// File layout (little-endian): "VLMF" "1\n", then records back to back up to the end of the file:
// u16 key length L (at least 1), L bytes of UTF-8 key, u64 size, u16 tw, u16 th, u8 face count n, then n
// entries of 137 bytes (u16 x, y, w, h, u8 score, 128 signed signature bytes). No count, checksum or padding.
#pragma once

#include "core/large_block.h"
#include "core/position_iterator.h"
#include "core/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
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

// One photo's record as the analysis makes it and the tests write it.
struct PhotoFaces {
    std::string key;
    std::vector<Face> faces;
    std::uint64_t size = 0;
    std::uint16_t tw = 0;
    std::uint16_t th = 0;

    bool operator==(const PhotoFaces&) const = default;
};

// One record of a FacesIndex: its key is keys[key_at, key_at + key_length), its faces are
// faces[first_face, first_face + face_count). Fixed size: no text or list of its own.
struct IndexRecord {
    std::uint64_t size = 0;
    std::uint64_t key_at = 0;
    std::uint32_t first_face = 0;
    std::uint16_t key_length = 0;
    std::uint16_t tw = 0;
    std::uint16_t th = 0;
    std::uint8_t face_count = 0;
};

// One record of a FacesIndex as its fields, borrowed from the index: valid while the index is not
// changed.
struct PhotoView {
    std::string_view key;
    std::span<const Face> faces;
    std::uint64_t size = 0;
    std::uint16_t tw = 0;
    std::uint16_t th = 0;
};

bool operator==(const PhotoView& a, const PhotoFaces& b);

// The faces index in memory, flat: the records' fixed parts in file order, every key back to back in
// one text and every face in one list, so a million photos take three blocks of memory rather than two
// objects each. A record's key is cut to 65535 bytes and its faces to the first 255 as it is added, as
// the file keeps them. Read it like a list of records (size, [], iteration give PhotoView).
struct FacesIndex {
    std::vector<IndexRecord, LargeBlockAllocator<IndexRecord>> records;
    std::string keys;
    std::vector<Face, LargeBlockAllocator<Face>> faces;

    FacesIndex() = default;
    // The records of the list, in order (tests and callers holding whole records).
    FacesIndex(const std::vector<PhotoFaces>& list); // NOLINT(google-explicit-constructor)
    FacesIndex(std::initializer_list<PhotoFaces> list);

    std::size_t size() const { return records.size(); }
    bool empty() const { return records.empty(); }
    PhotoView operator[](std::size_t i) const {
        const IndexRecord& record = records[i];
        return PhotoView{std::string_view(keys).substr(record.key_at, record.key_length),
                         std::span<const Face>(faces).subspan(record.first_face, record.face_count),
                         record.size, record.tw, record.th};
    }
    PhotoView back() const { return (*this)[records.size() - 1]; }
    void append(std::string_view key, std::span<const Face> record_faces, std::uint64_t size,
                std::uint16_t tw, std::uint16_t th);
    void append(const PhotoFaces& record) {
        append(record.key, record.faces, record.size, record.tw, record.th);
    }

    using const_iterator = PositionIterator<FacesIndex, PhotoView>;
    using iterator = const_iterator;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, records.size()}; }
};

bool operator==(const FacesIndex& a, const std::vector<PhotoFaces>& b);

// The records as whole PhotoFaces (tests, small indexes).
std::vector<PhotoFaces> photo_records(const FacesIndex& index);

inline constexpr std::size_t kFaceEntryBytes = 137;
// The file's header ("VLMF" "1\n") comes before the records.
inline constexpr std::size_t kFacesIndexHeaderBytes = 6;

// config_dir()/faces/index.bin; touches nothing. Any thread.
std::filesystem::path faces_index_path();

// Four times the photos of the library the bound below is made for: an index that would hold more
// records is damaged, and the writer refuses to write one.
inline constexpr std::size_t kMaxFacesRecords = 4'000'000;

// The most the index file holds. A record takes 15 bytes, its key and 137 bytes per face: a library
// of a million photos with a face and a half each on average and keys of 40 bytes takes 248 MiB
// (260 bytes a photo), which reads into about 270 MiB (32 bytes a record besides its key and faces). A
// larger file is damaged: it reads as no records, and the scan sets it aside before its first save;
// the writer never writes one.
inline constexpr std::uint64_t kMaxFacesIndexBytes = std::uint64_t{256} << 20;

// Which records a write keeps: every one when empty, else record i when keep[i] is not 0.
using RecordMask = std::span<const std::uint8_t>;

// The bytes a record takes in the file: 15, its key cut to 65535 bytes and 137 for each of its first
// 255 faces.
constexpr std::uint64_t faces_index_record_bytes(std::size_t key_length, std::size_t face_count) {
    return 15 + std::uint64_t{key_length < 65535 ? key_length : 65535} +
           kFaceEntryBytes * std::uint64_t{face_count < 255 ? face_count : 255};
}

// The bytes the record takes in the file, and the whole file for the index (header included).
std::uint64_t faces_index_bytes(const PhotoFaces& record);
std::uint64_t faces_index_bytes(const FacesIndex& index, RecordMask keep = {});

// The records of `bytes` in file order. Reading stops at the first thing that does not fit (a short
// or wrong header gives nothing; a record cut anywhere, or a key that is empty or not UTF-8, is
// dropped with everything after it; bytes holding more than kMaxFacesRecords records give nothing);
// `clean` tells whether the bytes ended exactly after a whole record. Memory grows only with what
// the bytes really hold, never with a count they announce: a first pass counts the records, faces and
// key bytes, and the three blocks are made at those sizes.
struct DecodedFacesIndex {
    FacesIndex records;
    bool clean = true;
    // read_faces_index's gate said no before the file was read whole: no records, whatever it holds.
    bool cut = false;
    // A failure to open or read the file that says nothing of it (too many open files, no memory, an
    // I/O error): the system's text, no records, and the file is neither set aside nor rewritten.
    std::optional<std::string> error = std::nullopt;
};
DecodedFacesIndex decode_faces_index(std::string_view bytes);

// The file form of the index: keys cut to 65535 bytes, face lists to their first 255 faces.
std::string encode_faces_index(const FacesIndex& index);

// Reads a faces index file in pieces of 1 MiB, each record taken as it comes: the file's text is never
// held whole. A missing file gives no records and counts as clean; something that is not a readable
// file of ours (a FIFO, a folder, a link in a loop or to nothing), a file larger than `max_bytes` or
// one that does not decode to its end gives what could be read (nothing for the first two) and
// `clean` false; a passing failure to open or read it gives no records and `error`. `go_on` (a job's gate),
// when given, is asked before each piece after the first of the file's two readings; its no ends the reading
// there, with no records and `cut` set (so a file of one piece is read whole). Any thread; never fails.
DecodedFacesIndex read_faces_index(const std::filesystem::path& file,
                                   std::uint64_t max_bytes = kMaxFacesIndexBytes,
                                   const std::function<bool()>& go_on = {});

// How many records read_faces_index would give, how many of them were made while their photo's
// thumbnail could not be read (no thumbnail size: faces_records_without_thumbnail), and whether it would
// find the file clean, without keeping them. Any thread; blocks on the disk.
struct FacesIndexCount {
    std::size_t records = 0;
    std::size_t without_thumbnail = 0;
    bool clean = true;
};
FacesIndexCount count_faces_index(const std::filesystem::path& file);

// The records (those that `keep` keeps) made while their photo's thumbnail could not be read: the photo
// counts as analysed, no face was looked for, and the next scan analyses it again.
std::size_t faces_records_without_thumbnail(const FacesIndex& index, RecordMask keep = {});

// What the user reads when a passing failure kept the index from being read (`why`, the system's text).
std::string faces_index_read_error(std::string_view why);

// load_faces_index: the records of faces_index_path(), as above.
FacesIndex load_faces_index();

// Writes the index (the records that `keep` keeps) to `file` through `index.tmp` in the same folder
// (created 0700 with its parents; the file is 0600), then renames it over `file`. An index whose file
// would pass `max_bytes` or hold more than kMaxFacesRecords records is refused before anything is
// written ("… serait trop grand (N octets, au plus M)" / "… would be too large (N bytes, at most M)"):
// the reader would take it for a damaged one. On any failure the previous file is untouched and the
// error is the operating system's text; a leftover `index.tmp` is overwritten by the next save. Only
// the face scan's thread writes.
Result<void> write_faces_index(const std::filesystem::path& file, const FacesIndex& index,
                               std::uint64_t max_bytes = kMaxFacesIndexBytes, RecordMask keep = {});

// save_faces_index: write_faces_index to faces_index_path().
Result<void> save_faces_index(const FacesIndex& index);

} // namespace velmora
