#include "library/gallery.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/result.h"
#include "core/text.h"
#include "core/utf8.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "media/walk.h"
#include "settings/folders.h"

namespace velmora {

namespace {

constexpr std::string_view kCacheName = "gallery-ratios.txt";

std::string_view trim(std::string_view text) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The usual decimal syntax (sign, digits, fraction, exponent, inf, infinity, nan), the whole text,
// to the nearest 32-bit value.
std::optional<float> parse_ratio(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-')
        body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-')
        return std::nullopt;
    const bool negative = text.front() == '-';
    if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity"))
        return negative ? -INFINITY : INFINITY;
    if (ascii_iequal(body, "nan"))
        return NAN;
    // Digits, an optional fraction and an optional exponent; no hexadecimal form.
    if (body.find_first_not_of("0123456789.eE+-") != std::string_view::npos)
        return std::nullopt;
    float value = 0;
    const auto [end, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone out of range: the nearest float is 0 or infinity, found
        // through the wider type (strtod would read the locale's decimal separator).
        double wide = 0;
        const auto [wide_end, wide_ec] =
            std::from_chars(body.data(), body.data() + body.size(), wide, std::chars_format::general);
        if (wide_ec == std::errc()) {
            value = std::fabs(wide) > std::numeric_limits<float>::max() ? INFINITY : static_cast<float>(wide);
        } else {
            // Beyond even a double: the exponent's sign tells which end.
            const std::size_t e = body.find_first_of("eE");
            value =
                e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-' ? 0.0f : INFINITY;
        }
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// The ratio's text in the cache: fixed notation, four decimals. std::to_chars, never printf: GTK sets
// the user's locale, and "%.4f" writes "1,3333" under French, which no reader takes back.
std::string ratio_text(float ratio) {
    char digits[64];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<double>(ratio),
                                         std::chars_format::fixed, 4);
    return std::string(digits, ec == std::errc() ? end : digits);
}

// Two hashes of a cache key in one pass, eight bytes at a time (the keys share long prefixes: every
// byte counts), each with constants of its own.
RatioKey key_hashes(std::string_view key) {
    std::uint64_t first = 0x9E3779B97F4A7C15ull ^ key.size();
    std::uint64_t second = 0xD6E8FEB86659FD93ull + key.size();
    const auto mix = [&](std::uint64_t word) {
        first = (first ^ word) * 0xFF51AFD7ED558CCDull;
        first ^= first >> 32;
        second = (second + word) * 0xA0761D6478BD642Full;
        second ^= second >> 29;
    };
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, key.data() + i, 8);
        mix(word);
    }
    std::uint64_t tail = 0;
    if (i < key.size())
        std::memcpy(&tail, key.data() + i, key.size() - i);
    mix(tail);
    first *= 0x94D049BB133111EBull;
    first ^= first >> 32;
    second *= 0xE7037ED1A0B428DBull;
    second ^= second >> 32;
    return RatioKey{first == 0 ? 1 : first, static_cast<std::uint32_t>(second) & RatioMap::kCheck};
}

// The values of a cache repeat (a few thumbnail shapes): each short value text is parsed once and
// its answer kept, the same as parse_ratio's.
struct ValueTexts {
    struct Entry {
        std::array<char, 16> text{};
        std::size_t size = 0; // 0: empty (the empty text is never kept)
        std::optional<float> value;
    };
    std::array<Entry, 32> entries{};

    std::optional<float> parse(std::string_view text) {
        if (text.empty() || text.size() > 16)
            return parse_ratio(text);
        std::size_t hash = text.size();
        for (const char c : text)
            hash = hash * 31 + static_cast<unsigned char>(c);
        Entry& entry = entries[hash % entries.size()];
        if (entry.size == text.size() && std::equal(text.begin(), text.end(), entry.text.begin()))
            return entry.value;
        entry.value = parse_ratio(text);
        entry.size = text.size();
        std::copy(text.begin(), text.end(), entry.text.begin());
        return entry.value;
    }
};

// A ratio read from a thumbnail's header, when the cache did not hold it: a record for the cache,
// and the item answers it as the cache will give it back (four decimals), so a load answers the same
// whether the cache held the item or not. No thumbnail, or one that is not a readable JPEG, leaves the
// item without a ratio.
void measure_ratio(std::string_view key, const std::filesystem::path& thumbnail, GalleryItemResult& result) {
    GalleryItem& item = result.item;
    if (const auto size = jpeg_header_size(thumbnail)) {
        double ratio = static_cast<double>(size->width) / static_cast<double>(size->height);
        ratio = std::clamp(ratio, 0.45, 2.6);
        const auto measured = static_cast<float>(ratio);
        item.r = parse_ratio(ratio_text(measured)).value_or(measured);
        item.t = true;
        result.record.emplace(std::string(key), measured);
    }
}

// The cached ratio under `key`, when there is one; notes the key's hashes in `result`.
bool take_cached_ratio(const RatioMap& map, std::string_view key, GalleryItemResult& result) {
    result.key = key_hashes(key);
    const RatioMap::Slot* found = map.slot(result.key);
    if (found == nullptr || (found->check & RatioMap::kFound) == 0)
        return false;
    result.item.r = found->ratio;
    result.item.t = true;
    return true;
}

// What the files of one folder share: their thumbnails' folder and their month. Worked out with
// thumbnail_file and month_key for the folder's first file, then reused for its siblings, which
// differ only by their names; each item then costs a few string operations instead of path
// arithmetic.
struct FolderShare {
    std::string parent;      // the folder's relative path text, as the walk gave it
    std::string thumbs;      // the thumbnails' folder, native text, no trailing separator
    std::string thumbs_text; // the same as UTF-8 text (invalid bytes replaced)
    std::string month;       // month_key of the folder's files
    bool usable = false;     // false: every file of the folder takes make_gallery_item
    std::string key;         // room for one thumbnail's key, kept from item to item
};

// The file's name before its last "." (the whole name when it has none or only a leading one), as
// thumbnail names take it.
std::string_view thumbnail_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 ? name.substr(0, dot) : name;
}

// The stem followed by ".jpg", as thumbnail names are made.
std::string thumbnail_name(std::string_view name) {
    std::string out(thumbnail_stem(name));
    out += ".jpg";
    return out;
}

// A file's relative text split for the folder's shared work: the text made UTF-8 once, the folder
// part as the walk gave it, and the name (the part of the UTF-8 text after the last "/"; a replaced
// sequence never takes in a "/", so the name is the same as when made text alone).
struct ItemText {
    std::string p;
    bool valid = true;
    std::string_view parent;
    std::size_t name_at = 0;
    std::string_view name() const { return std::string_view(p).substr(name_at); }
};

ItemText split_item_text(std::string_view text) {
    ItemText out;
    out.p = lossy_utf8(text, out.valid);
    const std::size_t slash = text.rfind('/');
    out.parent = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    const std::size_t name_slash = out.p.rfind('/');
    out.name_at = name_slash == std::string::npos ? 0 : name_slash + 1;
    return out;
}

// Notes the first file of a new folder in `share`: where the folder's thumbnails are, and whether each
// of its files' thumbnail is that folder and its stem (else each takes the general path).
void enter_folder(FolderShare& share, std::string_view parent, const std::filesystem::path& root,
                  const std::filesystem::path& rel, std::string_view name) {
    share.parent = std::string(parent);
    share.thumbs = thumb_dir(root, root / rel).native();
    share.thumbs_text = lossy_utf8(share.thumbs);
    share.usable =
        share.thumbs.empty() || share.thumbs.back() == '/'
            ? false
            : thumbnail_file(root, root / rel).native() == share.thumbs + '/' + thumbnail_name(name);
}

// One item of a folder. The relative text is made UTF-8 once; its name is the part after the last
// "/" (a replaced sequence never takes in a "/", so the name is the same as when made text alone).
GalleryItemResult item_in_folder(std::string_view text, const std::filesystem::path& root,
                                 const RatioMap& map, FolderShare& share) {
    ItemText split = split_item_text(text);
    const std::string_view parent = split.parent;
    const std::string_view name = split.name();
    // A name with a backslash splits in the backup key: such a file takes the general path.
    if (name.find('\\') != std::string::npos)
        return make_gallery_item(std::filesystem::path(text), root, map);
    if (share.parent != parent || share.thumbs.empty()) {
        const std::filesystem::path rel(text);
        GalleryItemResult first = make_gallery_item(rel, root, map);
        enter_folder(share, parent, root, rel, name);
        share.month = first.item.m;
        return first;
    }
    if (!share.usable)
        return make_gallery_item(std::filesystem::path(text), root, map);

    GalleryItemResult result;
    GalleryItem& item = result.item;
    // The thumbnail's name is the file's stem with ".jpg".
    const std::string_view stem = thumbnail_stem(name);
    // The name is valid text already: only the folder part can change, and it was made text once.
    std::string& key = share.key;
    key.assign(share.thumbs_text);
    key += '/';
    key += stem;
    key += ".jpg";
    if (!take_cached_ratio(map, key, result)) {
        std::string native = share.thumbs;
        native += '/';
        native += stem;
        native += ".jpg";
        measure_ratio(key, std::filesystem::path(std::move(native)), result);
    }
    item.v = is_video(name);
    item.p = std::move(split.p);
    if (!split.valid)
        item.k = percent_encoded_path(text);
    std::replace(item.p.begin(), item.p.end(), '\\', '/');
    item.m = share.month;
    return result;
}

bool key_less(const std::string& a, const std::string& b) {
    // char_traits<char>::compare is memcmp: unsigned bytes, and a prefix is the smaller.
    return a.compare(b) < 0;
}

} // namespace

RatioKey ratio_key(std::string_view key) {
    return key_hashes(key);
}

namespace {

// One record of a cache file as a read keeps it until the file proved whole and valid UTF-8: the
// key's hashes and the ratio, 16 bytes.
struct PendingRatio {
    std::uint64_t hash = 0;
    std::uint32_t check = 0;
    float ratio = 0;
    RatioKey key() const { return RatioKey{hash, check}; }
};

// The ratios one file gives, kept apart until the file proved whole and valid UTF-8, the later of a
// key's records last.
struct PendingRatios {
    std::vector<PendingRatio> values;

    // Keeps the last value of each key alone, so that a file that gives one key on many lines holds
    // it once.
    void fold() {
        std::stable_sort(values.begin(), values.end(), [](const PendingRatio& a, const PendingRatio& b) {
            return a.hash != b.hash ? a.hash < b.hash : a.check < b.check;
        });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (i + 1 == values.size() || !(values[i + 1].key() == values[i].key()))
                values[kept++] = values[i];
        values.resize(kept);
    }
};

// Which records of a file a read keeps.
enum class Take {
    every, // every record, its key held in the map
    held,  // only those of the keys the map holds already
    ahead, // every record, the map untouched: read before the keys are known, matched to them later
};

// The lines of one cache file, as read_ratio_cache reads them.
class RatioLines {
  public:
    RatioLines(RatioMap& map, Take take) : m_map(map), m_take(take) {}

    // From now on only the records of the keys the map holds are kept; those kept already of other
    // keys are let go.
    void take_held() {
        m_take = Take::held;
        std::erase_if(pending.values,
                      [&](const PendingRatio& at) { return m_map.slot(at.key()) == nullptr; });
    }

    Take take() const { return m_take; }

    // The bytes of the file in order, in pieces of any size.
    void add(std::string_view bytes) {
        while (!bytes.empty() && m_valid) {
            const std::size_t lf = bytes.find('\n');
            if (lf == std::string_view::npos) {
                carry(bytes);
                return;
            }
            if (m_carry.empty() && !m_skipping) {
                // Whole lines in place, up to the last line feed of the piece, checked as one text.
                const std::size_t last = bytes.rfind('\n');
                const std::string_view lines = bytes.substr(0, last + 1);
                if (!is_valid_utf8(lines)) {
                    m_valid = false;
                    return;
                }
                for (std::string_view rest = lines; !rest.empty();) {
                    const std::size_t end = rest.find('\n');
                    line(rest.substr(0, end));
                    rest.remove_prefix(end + 1);
                }
                bytes.remove_prefix(last + 1);
                continue;
            }
            carry(bytes.substr(0, lf));
            if (!m_skipping && m_valid) {
                if (!is_valid_utf8(m_carry)) {
                    m_valid = false;
                    return;
                }
                line(m_carry);
            }
            m_carry.clear();
            m_skipping = false;
            bytes.remove_prefix(lf + 1);
        }
    }

    // The end of the file: its last line, when it has no line feed. Answers whether the file's
    // records count (the whole file is UTF-8).
    bool finish() {
        if (m_valid && !m_skipping && !m_carry.empty()) {
            if (is_valid_utf8(m_carry))
                line(m_carry);
            else
                m_valid = false;
        }
        return m_valid;
    }

    PendingRatios pending;

  private:
    // Part of a line that goes on in the next piece. A line grown past kRatioLineMaxBytes is skipped:
    // its bytes are still checked as UTF-8, up to the last whole character, and let go.
    void carry(std::string_view part) {
        m_carry += part;
        if (m_carry.size() <= kRatioLineMaxBytes)
            return;
        m_skipping = true;
        std::size_t cut = m_carry.size();
        for (int back = 0;
             back < 3 && cut > 0 && (static_cast<unsigned char>(m_carry[cut - 1]) & 0xC0) == 0x80; ++back)
            --cut;
        if (cut > 0 && static_cast<unsigned char>(m_carry[cut - 1]) >= 0xC0)
            --cut;
        if (!is_valid_utf8(std::string_view(m_carry).substr(0, cut)))
            m_valid = false;
        m_carry.erase(0, cut);
    }

    void line(std::string_view text) {
        if (text.size() > kRatioLineMaxBytes)
            return;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        const std::size_t tab = text.rfind('\t');
        if (tab == std::string_view::npos)
            return;
        const auto value = m_values.parse(trim(text.substr(tab + 1)));
        if (!value)
            return;
        const RatioKey key = key_hashes(text.substr(0, tab));
        if (m_take == Take::held && m_map.slot(key) == nullptr)
            return;
        if (m_take == Take::every)
            m_map.hold(key);
        pending.values.push_back(PendingRatio{key.hash, key.check, *value});
    }

    RatioMap& m_map;
    Take m_take;
    std::string m_carry;
    bool m_skipping = false;
    bool m_valid = true;
    ValueTexts m_values;
};

// One cache file read chunk by chunk, in one go or in two: ahead of the keys, beside the walk, up to
// a bound, then the rest once the keys are known.
class CacheFileRead {
  public:
    CacheFileRead(const std::filesystem::path& file, RatioMap& map, Take take)
        : m_reader(OwnFileReader::open(file, kRatioCacheMaxBytes)), m_lines(map, take), m_map(map),
          m_ended(!m_reader.is_open()) {}

    // Reads on until the end of the file or, ahead of the keys, until more than `room` records are
    // kept. Answers whether the end was reached.
    bool read_on(std::vector<char>& buffer, std::size_t room) {
        // Ahead of the keys, room for the records the file may hold (a real thumbnail's record takes
        // some 24 bytes at the least), so that they are not copied as they grow: memory never written
        // costs nothing.
        std::vector<PendingRatio>& values = m_lines.pending.values;
        if (!m_ended && m_lines.take() == Take::ahead && values.capacity() == 0)
            values.reserve(
                static_cast<std::size_t>(std::min<std::uint64_t>(room + 1, m_reader.info().size / 24 + 1)));
        while (!m_ended) {
            const Result<std::size_t> got = m_reader.read(buffer.data(), buffer.size());
            if (!got || *got == 0) {
                m_ended = true;
                m_counts = got && m_lines.finish();
                break;
            }
            m_lines.add(std::string_view(buffer.data(), *got));
            if (m_lines.take() == Take::ahead) {
                if (values.size() > room)
                    return false;
            } else if (values.size() > 2 * std::max<std::size_t>(m_map.keys, 1 << 16)) {
                // The values wait for the end of the file; a key given on many lines waits once per
                // line, so they are folded as they grow past the keys held.
                m_lines.pending.fold();
            }
        }
        return true;
    }

    // The records kept so far.
    std::size_t kept() const { return m_lines.pending.values.size(); }

    // The rest of the file for the keys the map holds now.
    void read_held(std::vector<char>& buffer) {
        if (m_lines.take() == Take::ahead)
            m_lines.take_held();
        read_on(buffer, 0);
    }

    // Gives the file's records to the keys the map holds (with `all`, to their keys, held now), in the
    // file's order (a later record replaces an earlier one), when the whole file was read and is
    // valid UTF-8.
    void apply(bool all = false) {
        if (!m_counts)
            return;
        for (const PendingRatio& at : m_lines.pending.values) {
            RatioMap::Slot* slot = all ? &m_map.hold(at.key()) : m_map.slot(at.key());
            if (slot == nullptr)
                continue;
            if ((slot->check & RatioMap::kFound) == 0) {
                slot->check |= RatioMap::kFound;
                ++m_map.count;
            }
            slot->ratio = at.ratio;
        }
    }

  private:
    OwnFileReader m_reader;
    RatioLines m_lines;
    RatioMap& m_map;
    bool m_ended = false;
    bool m_counts = false; // read to its end, whole and valid UTF-8
};

// The chunks a cache file is read in. Small: every page of new memory costs the load a fault when
// first touched, and larger chunks saved no time (a 1 MiB buffer took 240 more faults a load).
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

} // namespace

void read_ratio_cache(const std::filesystem::path& file, RatioMap& map, bool held_only) {
    CacheFileRead read(file, map, held_only ? Take::held : Take::every);
    std::vector<char> buffer(kReadChunk);
    read.read_on(buffer, 0);
    read.apply();
}

const RatioMap::Slot* RatioMap::slot(const RatioKey& key) const {
    if (keys == 0)
        return nullptr;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
        const Slot& at = slots[i];
        if (at.hash == 0)
            return nullptr;
        if (at.hash == key.hash && (at.check & kCheck) == key.check)
            return &at;
    }
}

RatioMap::Slot* RatioMap::slot(const RatioKey& key) {
    return const_cast<Slot*>(static_cast<const RatioMap&>(*this).slot(key));
}

RatioMap::Slot& RatioMap::hold(const RatioKey& key) {
    // Room first, so that one probe finds the key or the free slot it takes.
    reserve(1);
    const std::size_t mask = slots.size() - 1;
    std::size_t i = key.hash & mask;
    for (; slots[i].hash != 0; i = (i + 1) & mask)
        if (slots[i].hash == key.hash && (slots[i].check & kCheck) == key.check)
            return slots[i];
    slots[i] = Slot{key.hash, key.check, 0};
    ++keys;
    return slots[i];
}

const float* RatioMap::find(std::string_view key) const {
    const Slot* found = slot(key_hashes(key));
    return found != nullptr && (found->check & kFound) != 0 ? &found->ratio : nullptr;
}

void RatioMap::assign(std::string_view key, float ratio) {
    Slot& at = hold(key_hashes(key));
    if ((at.check & kFound) == 0) {
        at.check |= kFound;
        ++count;
    }
    at.ratio = ratio;
}

void RatioMap::reserve(std::size_t more) {
    std::size_t size = slots.empty() ? 16 : slots.size();
    while (size / 2 < keys + more)
        size *= 2;
    if (size == slots.size())
        return;
    std::vector<Slot> old(size);
    old.swap(slots);
    const std::size_t mask = size - 1;
    for (const Slot& at : old) {
        if (at.hash == 0)
            continue;
        std::size_t i = at.hash & mask;
        while (slots[i].hash != 0)
            i = (i + 1) & mask;
        slots[i] = at;
    }
}

GalleryItemResult make_gallery_item(const std::filesystem::path& rel, const std::filesystem::path& root,
                                    const RatioMap& map) {
    GalleryItemResult result;
    const std::filesystem::path thumbnail = thumbnail_file(root, root / rel);
    GalleryItem& item = result.item;
    if (const std::string key = path_text(thumbnail); !take_cached_ratio(map, key, result))
        measure_ratio(key, thumbnail, result);
    item.p = path_text(rel);
    std::replace(item.p.begin(), item.p.end(), '\\', '/');
    if (!is_valid_utf8(rel.native()))
        item.k = percent_encoded_path(rel.native());
    item.m = month_key(item.p);
    item.v = is_video(path_text(rel.filename()));
    return result;
}

namespace {

// The month key as a number (2024-03 gives 202403), or -1 for "" and for a text that is not a month
// key; `valid` is cleared by such a text.
int month_number(const std::string& month, bool& valid) {
    if (month.empty())
        return -1;
    const auto digit = [&](std::size_t i) { return month[i] >= '0' && month[i] <= '9'; };
    if (month.size() != 7 || month[4] != '-' || !digit(0) || !digit(1) || !digit(2) || !digit(3) ||
        !digit(5) || !digit(6)) {
        valid = false;
        return -1;
    }
    int number = 0;
    for (std::size_t i : {0, 1, 2, 3, 5, 6})
        number = number * 10 + (month[i] - '0');
    return number;
}

} // namespace

namespace {

// The gallery's order of `count` items given their month numbers (-1: none) and keys: months
// descending with none last, then keys descending, bytewise; items that compare equal keep their
// order. Answers the items' indices in that order.
template <class MonthOf, class KeyOf>
std::vector<std::uint32_t> gallery_order(std::size_t count, const MonthOf& month_of, const KeyOf& key_of) {
    // First the months, descending with "" (-1) last,
    // each month's items kept in their order (a count per month, then each item to its place).
    std::unordered_map<int, std::size_t> group_of; // month → its group in `groups`
    struct Group {
        int month = 0;
        std::size_t count = 0;
        std::size_t start = 0;
    };
    std::vector<Group> groups;
    std::vector<std::uint32_t> item_group(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The items come in runs of one month: the map is asked where the month changes.
        if (i == 0 || month_of(i) != month_of(i - 1)) {
            const auto [at, added] = group_of.try_emplace(month_of(i), groups.size());
            if (added)
                groups.push_back(Group{month_of(i), 0, 0});
            item_group[i] = static_cast<std::uint32_t>(at->second);
        } else {
            item_group[i] = item_group[i - 1];
        }
        ++groups[item_group[i]].count;
    }
    std::vector<std::size_t> rank(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g)
        rank[g] = g;
    std::sort(rank.begin(), rank.end(),
              [&](std::size_t a, std::size_t b) { return groups[a].month > groups[b].month; });
    std::size_t start = 0;
    for (const std::size_t g : rank) {
        groups[g].start = start;
        start += groups[g].count;
    }
    std::vector<std::uint32_t> order(count);
    {
        std::vector<std::size_t> next(groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g)
            next[g] = groups[g].start;
        for (std::size_t i = 0; i < count; ++i)
            order[next[item_group[i]]++] = static_cast<std::uint32_t>(i);
    }
    // Then the keys of each month, descending: compared from where the month's keys stop sharing
    // their start, first as eight bytes read as a number (a key that ends sooner is read with zeros,
    // which keeps the bytewise order), then, for equal numbers, as texts; equal keys keep their order.
    struct Entry {
        std::uint64_t head = 0;
        std::uint32_t index = 0;
    };
    std::vector<Entry> entries;
    for (const Group& group : groups) {
        const auto begin = order.begin() + static_cast<std::ptrdiff_t>(group.start);
        const auto end = begin + static_cast<std::ptrdiff_t>(group.count);
        const std::string_view first = key_of(*begin);
        std::size_t shared = first.size();
        for (auto at = begin + 1; at != end && shared != 0; ++at) {
            const std::string_view p = key_of(*at);
            const std::size_t most = std::min(shared, p.size());
            std::size_t k = 0;
            while (k < most && p[k] == first[k])
                ++k;
            shared = k;
        }
        entries.resize(group.count);
        for (std::size_t e = 0; e < group.count; ++e) {
            const std::uint32_t index = begin[static_cast<std::ptrdiff_t>(e)];
            const std::string_view p = key_of(index);
            std::uint64_t head = 0;
            for (std::size_t k = 0; k < 8; ++k)
                head = (head << 8) | (shared + k < p.size() ? static_cast<unsigned char>(p[shared + k]) : 0u);
            entries[e] = Entry{head, index};
        }
        std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
            if (a.head != b.head)
                return a.head > b.head;
            const int text = key_of(a.index).substr(shared).compare(key_of(b.index).substr(shared));
            if (text != 0)
                return text > 0;
            return a.index < b.index;
        });
        for (std::size_t e = 0; e < group.count; ++e)
            begin[static_cast<std::ptrdiff_t>(e)] = entries[e].index;
    }
    return order;
}

} // namespace

void sort_gallery_items(std::vector<GalleryItem>& items) {
    // Each month key is read as a number once; a text that is not a month key (never made by the
    // gallery) sorts the items by their texts instead.
    std::vector<int> months(items.size());
    bool valid = true;
    for (std::size_t i = 0; i < items.size(); ++i)
        months[i] = month_number(items[i].m, valid);
    if (!valid) {
        std::stable_sort(items.begin(), items.end(), [](const GalleryItem& a, const GalleryItem& b) {
            if (a.m.empty() != b.m.empty())
                return !a.m.empty();
            if (a.m != b.m)
                return key_less(b.m, a.m);
            return key_less(b.p, a.p);
        });
        return;
    }
    // The order is sorted rather than the items, which then take their places.
    const std::vector<std::uint32_t> order = gallery_order(
        items.size(), [&](std::size_t i) { return months[i]; },
        [&](std::size_t i) { return std::string_view(items[i].p); });
    // The items take their places along the cycles of the order, each moved once.
    std::vector<bool> placed(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (placed[i] || order[i] == i)
            continue;
        GalleryItem held = std::move(items[i]);
        std::size_t to = i;
        while (order[to] != i) {
            items[to] = std::move(items[order[to]]);
            placed[to] = true;
            to = order[to];
        }
        items[to] = std::move(held);
        placed[to] = true;
    }
}

std::string ratio_record(std::string_view key, float ratio) {
    std::string out(key);
    out += '\t';
    out += ratio_text(ratio);
    out += '\n';
    return out;
}

namespace {

// The texts of the few ratios a gallery holds, each made once.
struct FloatTexts {
    struct Entry {
        std::uint32_t bits = 0;
        bool set = false;
        std::string text;
    };
    std::array<Entry, 16> entries{};

    const std::string& text(float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        Entry& entry = entries[(bits ^ (bits >> 11) ^ (bits >> 23)) % entries.size()];
        if (!entry.set || entry.bits != bits) {
            entry.bits = bits;
            entry.set = true;
            entry.text = float_json(value);
        }
        return entry.text;
    }
};

} // namespace

namespace {

// One item as a load makes it: its key as a view into the listing (or into a text kept aside when
// the key is not the path's text), the month as a number and the size of its part of the answer.
// Trivial, so that the workers make the items in place, in memory nobody touched before them.
struct LoadedItem {
    const char* p;
    const char* k; // with k_size 0: no `k`
    std::uint32_t p_size;
    std::uint32_t k_size;
    int month; // -1: none
    float r;
    std::uint32_t json_size;
    bool v;
    bool t;
};

// An array that grows with realloc: a large block's pages are moved rather than copied into new
// memory, which the system would first have to provide page by page.
template <class T> struct GrowingArray {
    struct Free {
        void operator()(T* data) const { std::free(data); }
    };
    std::unique_ptr<T, Free> data;
    std::size_t size = 0;
    std::size_t room = 0;

    void append(const T* values, std::size_t count) {
        if (size + count > room) {
            const std::size_t wanted = std::max({size + count, room * 2, std::size_t{4096}});
            T* grown = static_cast<T*>(std::realloc(data.get(), wanted * sizeof(T)));
            if (!grown)
                throw std::bad_alloc();
            (void)data.release();
            data.reset(grown);
            room = wanted;
        }
        std::copy(values, values + count, data.get() + size);
        size += count;
    }
};

struct Load {
    GrowingArray<char> listing;   // the relative paths end to end
    std::deque<std::string> kept; // the texts of keys and `k`s that the listing does not hold
    std::unique_ptr<LoadedItem[]> items;
    std::size_t count = 0;
    std::size_t json_size = 0; // the items' parts of the answer, without the commas between them
};

std::string_view key_of(const LoadedItem& item) {
    return {item.p, item.p_size};
}

std::string_view k_of(const LoadedItem& item) {
    return {item.k, item.k_size};
}

// "YYYY-MM" of a month number, "" for -1.
std::string_view month_text(int month, std::array<char, 8>& room) {
    if (month < 0)
        return {};
    room = {static_cast<char>('0' + month / 100000 % 10),
            static_cast<char>('0' + month / 10000 % 10),
            static_cast<char>('0' + month / 1000 % 10),
            static_cast<char>('0' + month / 100 % 10),
            '-',
            static_cast<char>('0' + month / 10 % 10),
            static_cast<char>('0' + month % 10),
            '\0'};
    return {room.data(), 7};
}

void append_item_json(std::string& out, std::string_view p, std::string_view m, float r, bool v, bool t,
                      std::string_view k, FloatTexts& floats);

// The key of the thumbnail of one file of a folder, as item_in_folder makes it, without anything
// else of the item.
void item_key(std::string_view text, const std::filesystem::path& root, FolderShare& share,
              std::string& key) {
    const ItemText split = split_item_text(text);
    const std::string_view parent = split.parent;
    const std::string_view name = split.name();
    const auto general = [&] { key = path_text(thumbnail_file(root, root / std::filesystem::path(text))); };
    if (name.find('\\') != std::string::npos) {
        general();
        return;
    }
    if (share.parent != parent || share.thumbs.empty()) {
        enter_folder(share, parent, root, std::filesystem::path(text), name);
        general();
        return;
    }
    if (!share.usable) {
        general();
        return;
    }
    key.assign(share.thumbs_text);
    key += '/';
    key += thumbnail_stem(name);
    key += ".jpg";
}

// What a cache file was when it was read: nothing when it is missing (or unreadable).
using CacheStamp = std::optional<FileStamp>;

// The ratios the last load took from the two caches, for the keys it asked for, with what each file
// was then: the next load takes them again while neither file changed and it asks for no other key.
struct RatioMemo {
    std::mutex lock;
    std::filesystem::path data_file;
    std::filesystem::path config_file;
    CacheStamp data;
    CacheStamp config;
    std::shared_ptr<const RatioMap> map;
};

RatioMemo& ratio_memo() {
    static RatioMemo memo;
    return memo;
}

// The ratios the last load took, when it read the same two files as they are now (else null).
std::shared_ptr<const RatioMap> remembered_ratios(const std::filesystem::path& data_file,
                                                  const std::filesystem::path& config_file,
                                                  const CacheStamp& data, const CacheStamp& config) {
    RatioMemo& memo = ratio_memo();
    const std::lock_guard guard(memo.lock);
    if (memo.map && memo.data_file == data_file && memo.config_file == config_file && memo.data == data &&
        memo.config == config)
        return memo.map;
    return nullptr;
}

void remember_ratios(const std::filesystem::path& data_file, const std::filesystem::path& config_file,
                     const CacheStamp& data, const CacheStamp& config, std::shared_ptr<const RatioMap> map) {
    RatioMemo& memo = ratio_memo();
    const std::lock_guard guard(memo.lock);
    memo.data_file = data_file;
    memo.config_file = config_file;
    memo.data = data;
    memo.config = config;
    memo.map = std::move(map);
}

// Marks every key the map holds as asked for.
void ask_every_key(RatioMap& map) {
    for (RatioMap::Slot& at : map.slots)
        if (at.hash != 0)
            at.check |= RatioMap::kAsked;
}

// The two caches read for one load: the data folder's copy, then the configuration folder's (a later
// record wins). While the backup is walked, every record is kept from the start of the files; when
// both fit within kRatioReadAheadRecords they become one table, which the items then ask directly.
// Otherwise, once the walk gave the keys, the records of other keys are let go and the rest of the
// files is read for the keys alone.
class CacheReads {
  public:
    CacheReads(std::filesystem::path data_file, std::filesystem::path config_file)
        : m_data_file(std::move(data_file)), m_config_file(std::move(config_file)) {}

    // Beside the walk, before any key is known.
    void read_ahead() {
        m_buffer.resize(kReadChunk);
        m_data.emplace(m_data_file, *m_map, Take::ahead);
        if (!m_data->read_on(m_buffer, kRatioReadAheadRecords))
            return;
        const std::size_t kept = m_data->kept();
        m_config.emplace(m_config_file, *m_map, Take::ahead);
        if (!m_config->read_on(m_buffer, kept < kRatioReadAheadRecords ? kRatioReadAheadRecords - kept : 0))
            return;
        // Both files whole: their records in one table, the configuration folder's applied last.
        m_map->reserve(std::max(m_data->kept(), m_config->kept()));
        m_data->apply(true);
        m_config->apply(true);
        m_buffer = std::vector<char>();
        m_data.reset();
        m_config.reset();
        m_whole = true;
    }

    // Every record of both files, when read_ahead took them all (else null): no key is asked yet.
    std::shared_ptr<RatioMap> whole() const { return m_whole ? m_map : nullptr; }

    // The ratios of `keys`, every key marked as asked; only when whole() is null.
    std::shared_ptr<RatioMap> finish(const std::vector<RatioKey>& keys) {
        m_map->reserve(keys.size());
        for (const RatioKey& key : keys)
            m_map->hold(key);
        m_buffer.resize(kReadChunk);
        if (!m_data)
            m_data.emplace(m_data_file, *m_map, Take::held);
        m_data->read_held(m_buffer);
        if (!m_config)
            m_config.emplace(m_config_file, *m_map, Take::held);
        m_config->read_held(m_buffer);
        m_data->apply();
        m_config->apply();
        m_buffer = std::vector<char>();
        m_data.reset();
        m_config.reset();
        ask_every_key(*m_map);
        return m_map;
    }

  private:
    std::filesystem::path m_data_file;
    std::filesystem::path m_config_file;
    std::shared_ptr<RatioMap> m_map = std::make_shared<RatioMap>();
    bool m_whole = false;
    std::vector<char> m_buffer;
    std::optional<CacheFileRead> m_data;
    std::optional<CacheFileRead> m_config;
};

// The thumbnails' keys of the listed files, in the listing's order.
template <class FileOf>
std::vector<RatioKey> thumbnail_keys(const std::filesystem::path& root, std::size_t count,
                                     const FileOf& file) {
    std::vector<RatioKey> keys(count);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 512),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          FolderShare share;
                          std::string key;
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              item_key(file(i), root, share, key);
                              keys[i] = ratio_key(key);
                          }
                      });
    return keys;
}

// The records of both files as the next load may take them again: the table of the whole files with
// the keys this load asked for (`asked`, one byte per slot) marked, and the keys it asked for that
// the files do not hold added without a ratio. When most of the table's keys were not asked for, only
// the asked ones are kept, so that what stays follows the library rather than the files.
std::shared_ptr<const RatioMap> remembered_table(std::shared_ptr<RatioMap> whole,
                                                 const std::vector<std::uint8_t>& asked,
                                                 const std::vector<RatioKey>& absent) {
    std::size_t asked_count = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (asked[i] != 0) {
            whole->slots[i].check |= RatioMap::kAsked;
            ++asked_count;
        }
    }
    if (2 * asked_count < whole->keys) {
        auto kept = std::make_shared<RatioMap>();
        kept->reserve(asked_count + absent.size());
        for (const RatioMap::Slot& at : whole->slots) {
            if ((at.check & RatioMap::kAsked) == 0)
                continue;
            RatioMap::Slot& slot = kept->hold(RatioKey{at.hash, at.check & RatioMap::kCheck});
            slot = at;
            if ((at.check & RatioMap::kFound) != 0)
                ++kept->count;
        }
        whole = std::move(kept);
    }
    whole->reserve(absent.size());
    for (const RatioKey& key : absent)
        whole->hold(key).check |= RatioMap::kAsked;
    return whole;
}

// Lists the backup, takes the ratios of its thumbnails from both caches, makes the items on the
// worker pool and appends the new records to the configuration folder's cache with one write
// (failures ignored). The caches are read while the backup is walked, unless the last load's ratios
// still answer: neither file changed since it read them and it asked for every key of this one.
void load_gallery(const std::filesystem::path& root, const std::filesystem::path& config_folder,
                  const std::filesystem::path& data_folder, Load& load) {
    const std::filesystem::path data_file = data_folder / kCacheName;
    const std::filesystem::path config_file = config_folder / kCacheName;
    // Taken before the reads: a file changed while it is read differs at the next load.
    const CacheStamp data_stamp = file_stamp(data_file);
    const CacheStamp config_stamp = file_stamp(config_file);
    const std::shared_ptr<const RatioMap> remembered =
        remembered_ratios(data_file, config_file, data_stamp, config_stamp);
    CacheReads reads(data_file, config_file);
    GrowingArray<std::size_t> ends;
    tbb::parallel_invoke(
        [&] {
            if (!remembered)
                reads.read_ahead();
        },
        [&] {
            walk_library_texts(root, [&](const TreeFile& found) {
                load.listing.append(found.rel.data(), found.rel.size());
                ends.append(&load.listing.size, 1);
            });
        });
    const auto file = [&](std::size_t i) {
        const std::size_t begin = i == 0 ? 0 : ends.data.get()[i - 1];
        return std::string_view(load.listing.data.get() + begin, ends.data.get()[i] - begin);
    };
    load.count = ends.size;
    // The whole files' table, asked by the items directly; else the ratios of the thumbnails' keys.
    std::shared_ptr<RatioMap> whole = remembered ? nullptr : reads.whole();
    std::shared_ptr<const RatioMap> cached = whole;
    if (!whole) {
        const std::vector<RatioKey> keys = thumbnail_keys(root, load.count, file);
        cached = remembered;
        if (!cached || !std::all_of(keys.begin(), keys.end(), [&](const RatioKey& key) {
                const RatioMap::Slot* at = cached->slot(key);
                return at != nullptr && (at->check & RatioMap::kAsked) != 0;
            })) {
            cached = reads.finish(keys);
            remember_ratios(data_file, config_file, data_stamp, config_stamp, cached);
        }
    }
    const RatioMap& map = *cached;
    // With the whole files' table: which of its keys the items asked for, and the keys it lacks.
    std::vector<std::uint8_t> asked(whole ? map.slots.size() : 0);
    std::vector<RatioKey> absent;
    load.items.reset(new LoadedItem[load.count]);
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::pair<std::string, float>>> measured;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, load.count, 512),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          FolderShare share;
                          FloatTexts floats;
                          std::string part;
                          std::size_t json_size = 0;
                          std::vector<std::pair<std::size_t, std::pair<std::string, float>>> found;
                          std::vector<RatioKey> lacking;
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              const std::string_view text = file(i);
                              GalleryItemResult result = item_in_folder(text, root, map, share);
                              if (whole) {
                                  if (const RatioMap::Slot* at = map.slot(result.key))
                                      std::atomic_ref(asked[static_cast<std::size_t>(at - map.slots.data())])
                                          .store(1, std::memory_order_relaxed);
                                  else if (!result.record) // a load that measures is not remembered
                                      lacking.push_back(result.key);
                              }
                              const GalleryItem& item = result.item;
                              LoadedItem& loaded = load.items[i];
                              std::string_view p = text;
                              std::string_view k;
                              if (item.p != text || !item.k.empty()) {
                                  const std::lock_guard guard(lock);
                                  if (item.p != text)
                                      p = load.kept.emplace_back(item.p);
                                  if (!item.k.empty())
                                      k = load.kept.emplace_back(item.k);
                              }
                              bool valid = true;
                              loaded = LoadedItem{p.data(),
                                                  k.data(),
                                                  static_cast<std::uint32_t>(p.size()),
                                                  static_cast<std::uint32_t>(k.size()),
                                                  month_number(item.m, valid),
                                                  item.r,
                                                  0,
                                                  item.v,
                                                  item.t};
                              part.clear();
                              append_item_json(part, p, item.m, item.r, item.v, item.t, k, floats);
                              loaded.json_size = static_cast<std::uint32_t>(part.size());
                              json_size += part.size();
                              if (result.record)
                                  found.emplace_back(i, std::move(*result.record));
                          }
                          const std::lock_guard guard(lock);
                          load.json_size += json_size;
                          std::move(found.begin(), found.end(), std::back_inserter(measured));
                          absent.insert(absent.end(), lacking.begin(), lacking.end());
                      });
    // A load that appends records changes the configuration folder's copy: the next one reads it
    // again whatever it remembers.
    if (whole && measured.empty())
        remember_ratios(data_file, config_file, data_stamp, config_stamp,
                        remembered_table(std::move(whole), asked, absent));
    // The records in the listing's order.
    std::sort(measured.begin(), measured.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string records;
    for (const auto& entry : measured)
        records += ratio_record(entry.second.first, entry.second.second);
    if (!records.empty()) {
        (void)create_dirs(config_folder, 0700);
        (void)append_record(config_folder / kCacheName, records, kRatioCacheMaxBytes);
    }
}

std::vector<std::uint32_t> load_order(const Load& load) {
    return gallery_order(
        load.count, [&](std::size_t i) { return load.items[i].month; },
        [&](std::size_t i) { return key_of(load.items[i]); });
}

// The answer written in one piece, item after item in `order`.
std::string answer_in_one_piece(std::string out, const Load& load, const std::vector<std::uint32_t>& order) {
    FloatTexts floats;
    std::array<char, 8> room{};
    bool first = true;
    for (const std::uint32_t index : order) {
        const LoadedItem& item = load.items[index];
        if (!first)
            out += ',';
        first = false;
        append_item_json(out, key_of(item), month_text(item.month, room), item.r, item.v, item.t, k_of(item),
                         floats);
    }
    out += "]}";
    return out;
}

} // namespace

std::string gallery_answer(const std::filesystem::path& root) {
    return gallery_answer(root, config_dir(), data_dir());
}

std::string gallery_answer(const std::filesystem::path& root, const std::filesystem::path& config_folder,
                           const std::filesystem::path& data_folder) {
    Load load;
    load_gallery(root, config_folder, data_folder, load);
    // The answer's size is known before the order: the sort runs while the answer's memory is
    // made ready, then the workers write the items straight to their places.
    std::string head = "{\"root\":";
    append_json_string(head, root.string());
    head += ",\"items\":[";
    const std::size_t n = load.count;
    const std::size_t total = head.size() + load.json_size + (n == 0 ? 0 : n - 1) + 2;
    std::vector<std::uint32_t> order;
    std::string out;
    tbb::parallel_invoke([&] { order = load_order(load); }, [&] { out.resize(total); });
    constexpr std::size_t kPart = 4096;
    std::vector<std::size_t> starts((n + kPart - 1) / kPart);
    std::size_t at = head.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kPart == 0)
            starts[i / kPart] = at;
        at += load.items[order[i]].json_size + (i + 1 < n ? 1 : 0);
    }
    std::copy(head.begin(), head.end(), out.begin());
    std::atomic<bool> differs{false};
    tbb::parallel_for(std::size_t{0}, starts.size(), [&](std::size_t part) {
        FloatTexts floats;
        std::string text;
        std::array<char, 8> room{};
        char* to = out.data() + starts[part];
        for (std::size_t i = part * kPart; i != std::min(n, (part + 1) * kPart); ++i) {
            const LoadedItem& item = load.items[order[i]];
            text.clear();
            append_item_json(text, key_of(item), month_text(item.month, room), item.r, item.v, item.t,
                             k_of(item), floats);
            if (text.size() != item.json_size) {
                differs = true;
                return;
            }
            to = std::copy(text.begin(), text.end(), to);
            if (i + 1 < n)
                *to++ = ',';
        }
    });
    // Never expected: an item whose text came out at another size than first is written again in
    // one piece.
    if (differs)
        return answer_in_one_piece(std::move(head), load, order);
    out[total - 2] = ']';
    out[total - 1] = '}';
    return out;
}

std::string percent_encoded_path(std::string_view bytes) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string float_json(float value) {
    if (!std::isfinite(value))
        return "null";
    char digits[64];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    std::string out(digits, ec == std::errc() ? end : digits);
    if (out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

namespace {

void append_item_json(std::string& out, std::string_view p, std::string_view m, float r, bool v, bool t,
                      std::string_view k, FloatTexts& floats) {
    out += "{\"p\":";
    append_json_string(out, p);
    out += ",\"m\":";
    append_json_string(out, m);
    out += ",\"r\":";
    out += floats.text(r);
    out += v ? ",\"v\":true" : ",\"v\":false";
    out += t ? ",\"t\":true" : ",\"t\":false";
    if (!k.empty()) {
        out += ",\"k\":";
        append_json_string(out, k);
    }
    out += '}';
}

} // namespace

} // namespace velmora
