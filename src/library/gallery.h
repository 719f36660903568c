// The gallery list: every photo and video of the backup with its month and the proportions of its
// thumbnail, and the ratio cache `gallery-ratios.txt` that spares measuring thumbnails again.
//
// The cache exists in two copies, read at every load: the data folder's (older, never written)
// and the configuration folder's, which the loads append to and never rewrite. A record is the
// thumbnail's full path, a TAB, the ratio with four decimals, and LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velmora {

struct GalleryItem {
    std::string p;   // backup key, "/" separators (invalid UTF-8 shown as U+FFFD)
    std::string m;   // month key or ""
    float r = 1.0f;  // thumbnail width / height; 1.0 when unknown
    bool v = false;  // a video
    bool t = false;  // r is known (from the cache or the thumbnail)
    std::string k{}; // only when the relative path is not valid UTF-8: its bytes, percent-encoded
};

// A cache key as the ratio map keeps it: two independent hashes of the thumbnail's path, 94 bits
// together (the chance that two paths of a million-photo library share them is below one in 10^16),
// so that a key costs the same few bytes whatever the length of its path.
struct RatioKey {
    std::uint64_t hash = 0;  // never 0
    std::uint32_t check = 0; // 30 bits
    bool operator==(const RatioKey&) const = default;
};
RatioKey ratio_key(std::string_view key);

// Thumbnail path → ratio: an open-addressing table (linear probing) of 16-byte slots. A key may be
// held without a ratio: a load holds the keys of its items first, then takes from the cache files
// only the records of those keys.
struct RatioMap {
    struct Slot {
        std::uint64_t hash = 0;  // 0: a free slot
        std::uint32_t check = 0; // RatioKey::check, kFound when the key has a ratio, kAsked when a load
                                 // asked for it
        float ratio = 0;
    };
    static constexpr std::uint32_t kFound = 1u << 31;
    static constexpr std::uint32_t kAsked = 1u << 30;
    static constexpr std::uint32_t kCheck = kAsked - 1;
    std::vector<Slot> slots; // a power of two long, at most half full
    std::size_t count = 0;   // keys with a ratio
    std::size_t keys = 0;    // keys held, with or without one

    // The ratio of `key`, when the map holds one.
    const float* find(std::string_view key) const;
    // The slot of `key` (with or without a ratio), or null.
    const Slot* slot(const RatioKey& key) const;
    Slot* slot(const RatioKey& key);
    // Holds `key` (without a ratio when it is new) and answers its slot.
    Slot& hold(const RatioKey& key);
    // Sets the ratio of `key`.
    void assign(std::string_view key, float ratio);
    // Room for `more` keys without growing.
    void reserve(std::size_t more);
};

// The most one copy of the cache holds: one record per thumbnail (its full path, some 80 bytes, the
// TAB, the ratio and LF), so a library of a million photos writes about 90 MiB, with room left for
// the records of thumbnails since removed. A larger copy reads as damaged and adds nothing; the
// configuration folder's is set aside by the next load that appends to it (append_record), whose
// records then start a new copy. A line longer than kRatioLineMaxBytes names no thumbnail (a path
// holds at most 4 KiB) and is skipped whole.
inline constexpr std::uint64_t kRatioCacheMaxBytes = std::uint64_t{128} << 20;
inline constexpr std::size_t kRatioLineMaxBytes = std::size_t{64} << 10;

// The most records of both copies together that a load keeps while it walks the backup, before it
// knows its keys: a library of some 250,000 photos, 4 MiB of records and then a table of 8 MiB. When
// the copies hold more, the rest is read once the walk is done, for the library's keys alone.
inline constexpr std::size_t kRatioReadAheadRecords = std::size_t{1} << 18;

// Adds the records of one cache file to the map; later records replace earlier ones. The file is
// read piece by piece and line by line, never whole. A missing, unreadable, too large or non-UTF-8
// file adds nothing; lines without a TAB or whose value does not parse are skipped one by one. With
// `held_only` only the keys the map holds already take a ratio, so that the map's memory follows
// the keys asked for, not the file. Any thread.
void read_ratio_cache(const std::filesystem::path& file, RatioMap& map, bool held_only = false);

struct GalleryItemResult {
    GalleryItem item;
    std::optional<std::pair<std::string, float>> record; // a ratio measured now
    RatioKey key{};                                      // the thumbnail's key, as the map was asked
};

// One item for the media file `rel` (relative to `root`): the ratio comes from the map, else from
// the thumbnail's JPEG header (limited to 0.45–2.6, a new record; answered as the record will read
// back, four decimals, so that the next load answers the same), else 1.0 with `t` false. Reads the
// map only. Any thread.
GalleryItemResult make_gallery_item(const std::filesystem::path& rel, const std::filesystem::path& root,
                                    const RatioMap& map);

// Month keys descending with undated items last; then backup keys descending, bytewise. Stable.
void sort_gallery_items(std::vector<GalleryItem>& items);

// The cache record of one ratio: key, TAB, four decimals, LF.
std::string ratio_record(std::string_view key, float ratio);

// Lists the backup while it reads both caches (within kRatioReadAheadRecords; the rest once the walk
// gave the thumbnails' keys, for them alone), takes the items' ratios from them, builds the items on
// the shared worker pool, appends the new records to the configuration folder's cache with one write
// (failures ignored), sorts, and answers the gallery straight from the loaded items. What
// gallery_load answers. The caches are read once per change: the ratios of a load's keys are kept
// for the process with each file's identity, size and modification time, and the next load reads
// the files again only when one of them changed or it asks for a key not looked up then (that read
// follows the walk). Blocks for the whole walk; any thread. The two-folder form is the one tests and
// benchmarks call.
//
// The compact answer: {"root":…,"items":[{"p","m","r","v","t"},…]} (the items of GalleryItem, sorted
// as sort_gallery_items sorts them) in this order; `r` in the shortest text that reads back as the
// same 32-bit value, always with a fraction or an exponent, null when not finite. An item whose
// relative path is not valid UTF-8 has a sixth member "k" after "t": the path's own bytes ("/"
// between components), each byte other than A-Z a-z 0-9 - . _ ~ and "/" written %XX, so that the
// page can address the file, whose key `p` only shows its name.
std::string gallery_answer(const std::filesystem::path& root);
std::string gallery_answer(const std::filesystem::path& root, const std::filesystem::path& config_folder,
                           const std::filesystem::path& data_folder);

// The percent-encoded form of `k` above.
std::string percent_encoded_path(std::string_view bytes);

// The shortest decimal text of a 32-bit value as above ("1.0", "0.45", "1.3333334", "null").
std::string float_json(float value);

} // namespace velmora
