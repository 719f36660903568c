// The gallery list: every photo and video of the backup with its month and the proportions of its
// thumbnail, and the ratio cache `gallery-ratios.txt` that spares measuring thumbnails again.
//
// The cache exists in two copies, read at every load: the data folder's (older, never written)
// and the configuration folder's, which the loads append to and never rewrite. A record is the
// thumbnail's full path, a TAB, the ratio with four decimals, and LF.
#pragma once

#include <cstdint>
#include <deque>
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

// Thumbnail path text → ratio, built at each load. The keys point into the cache files' texts,
// which the map keeps (a deque: the texts never move). An open-addressing table (linear probing)
// whose slots point into those texts: no allocation per record.
struct RatioMap {
    struct Slot {
        const char* key = nullptr; // null: a free slot
        std::uint32_t size = 0;    // the key's; longer keys are not kept (no path is that long)
        float ratio = 0;
    };
    std::deque<std::string> texts;
    std::vector<Slot> slots; // a power of two long, at most half full
    std::size_t count = 0;

    const float* find(std::string_view key) const;
    // Sets the ratio of `key`, which must stay valid as long as the map (a view into `texts`).
    void assign(std::string_view key, float ratio);
    // Room for `more` keys without growing.
    void reserve(std::size_t more);
};

// The most one copy of the cache holds: one record per thumbnail (its full path, some 70 bytes, the
// TAB, the ratio and LF), so a backup of a million photos takes about 80 MiB. A larger copy reads as
// damaged and adds nothing; the configuration folder's is set aside by the next load that appends to
// it (append_record), whose records then start a new copy.
inline constexpr std::uint64_t kRatioCacheMaxBytes = std::uint64_t{128} << 20;

// Adds the records of one cache file to the map; later records replace earlier ones. A missing,
// unreadable, too large or non-UTF-8 file adds nothing; lines without a TAB or whose value does not
// parse are skipped one by one. Any thread.
void read_ratio_cache(const std::filesystem::path& file, RatioMap& map);

struct GalleryItemResult {
    GalleryItem item;
    std::optional<std::pair<std::string, float>> record; // a ratio measured now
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

// Reads both caches, lists the backup, builds the items on the shared worker pool, appends the new
// records to the configuration folder's cache with one write (failures ignored), sorts, and answers
// the gallery straight from the loaded items. What gallery_load answers. Blocks for the whole walk;
// any thread. The two-folder form is the one tests and benchmarks call.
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
