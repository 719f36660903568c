#include "media/capture_date.h"

#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include "core/local_time.h"
#include "core/time.h"
#include "media/kinds.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxTopLevelBoxes = 64;
constexpr std::uint64_t kMaxMoovContent = 67'108'864;
constexpr std::int64_t kEpoch1904To1970 = 2'082'844'800;
constexpr std::size_t kZipExifLimit = 8'388'608;
constexpr std::size_t kDiskReadBuffer = 8'192;
// 9999-12-31T23:59:59Z: the last instant the system's date texts can hold.
constexpr std::int64_t kLatestInstant = 253'402'300'799;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const unsigned char* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// The top-level box search. `read_exact` fills the whole buffer or answers false; `skip` moves past
// that many bytes or answers false.
template <class ReadExact, class Skip>
std::optional<UnixSeconds> search_moov(ReadExact&& read_exact, Skip&& skip) {
    for (int box = 0; box < kMaxTopLevelBoxes; ++box) {
        unsigned char header[8];
        if (!read_exact(header, 8))
            return std::nullopt;
        std::uint64_t size = be32(header);
        std::uint64_t content = 0;
        if (size == 1) {
            unsigned char large[8];
            if (!read_exact(large, 8))
                return std::nullopt;
            size = be64(large);
            if (size < 16)
                return std::nullopt;
            content = size - 16;
        } else if (size < 8) {
            // 0 (a box running to the end of the file) and 2..7 are not followed.
            return std::nullopt;
        } else {
            content = size - 8;
        }
        if (std::string_view(reinterpret_cast<const char*>(header) + 4, 4) == "moov") {
            if (content > kMaxMoovContent)
                return std::nullopt;
            std::vector<unsigned char> moov(static_cast<std::size_t>(content));
            if (!read_exact(moov.data(), moov.size()))
                return std::nullopt;
            return find_mvhd_time(moov);
        }
        if (!skip(content))
            return std::nullopt;
    }
    return std::nullopt;
}

struct ExifDateTime {
    int year, month, day, hour, minute, second;
};

bool digit(char c) {
    return c >= '0' && c <= '9';
}

int two(std::string_view s, std::size_t at) {
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

std::optional<ExifDateTime> parse_exif_date(std::string_view s) {
    if (s.size() < 19)
        return std::nullopt;
    for (std::size_t i = 0; i < 19; ++i) {
        bool sep = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        if (sep) {
            if (s[i] != (i == 10 ? ' ' : ':'))
                return std::nullopt;
        } else if (!digit(s[i])) {
            return std::nullopt;
        }
    }
    return ExifDateTime{
        two(s, 0) * 100 + two(s, 2), two(s, 5), two(s, 8), two(s, 11), two(s, 14), two(s, 17)};
}

// Minutes east of UTC, or nullopt when the text is missing, blank or not of the form +HH:MM.
std::optional<int> parse_exif_offset(std::string_view s) {
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || !digit(s[1]) || !digit(s[2]) || s[3] != ':' ||
        !digit(s[4]) || !digit(s[5]))
        return std::nullopt;
    int minutes = two(s, 1) * 60 + two(s, 4);
    return s[0] == '-' ? -minutes : minutes;
}

bool valid_fields(const ExifDateTime& d) {
    if (d.month < 1 || d.month > 12 || d.day < 1)
        return false;
    return d.day <= days_in_month(d.year, d.month) && d.hour < 24 && d.minute < 60 && d.second < 60;
}

// The first string of an ASCII tag, or nullopt when the tag is missing or not ASCII.
std::optional<std::string> ascii_tag(const Exiv2::ExifData& exif, std::uint16_t tag) {
    auto it = exif.findKey(Exiv2::ExifKey(tag, "Photo"));
    if (it == exif.end() || it->typeId() != Exiv2::asciiString || it->count() == 0)
        return std::nullopt;
    std::string text = it->toString();
    if (auto nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    return text;
}

std::optional<UnixSeconds> date_pair(const Exiv2::ExifData& exif, std::uint16_t date_tag,
                                     std::uint16_t offset_tag) {
    auto date_text = ascii_tag(exif, date_tag);
    if (!date_text)
        return std::nullopt;
    auto date = parse_exif_date(*date_text);
    if (!date || !valid_fields(*date))
        return std::nullopt;
    std::optional<int> offset;
    if (auto offset_text = ascii_tag(exif, offset_tag))
        offset = parse_exif_offset(*offset_text);
    std::optional<UnixSeconds> instant;
    if (offset) {
        if (*offset < -1439 || *offset > 1439)
            return std::nullopt;
        instant = utc_seconds(date->year, date->month, date->day, date->hour, date->minute, date->second) -
                  std::int64_t{*offset} * 60;
    } else {
        instant =
            local_to_utc_earlier(date->year, date->month, date->day, date->hour, date->minute, date->second);
    }
    if (!instant || *instant < kEarliestCapture)
        return std::nullopt;
    return instant;
}

void init_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
    });
}

std::optional<UnixSeconds> date_of_exif(const Exiv2::ExifData& exif) {
    if (auto original = date_pair(exif, 0x9003, 0x9011))
        return original;
    return date_pair(exif, 0x9004, 0x9012);
}

std::optional<UnixSeconds> exif_date_of(Exiv2::Image& image) {
    image.readMetadata();
    return date_of_exif(image.exifData());
}

// An Exif block larger than this is not read (the format's own limit is 64 KiB per segment).
constexpr std::size_t kMaxHeifExif = 4 * 1024 * 1024;

// True for the leading bytes of a HEIF file (HEIC, HEIF, AVIF): an `ftyp` box with a known brand.
bool is_heif(std::span<const unsigned char> head) {
    if (head.size() < 12 || std::string_view(reinterpret_cast<const char*>(head.data()) + 4, 4) != "ftyp")
        return false;
    const std::string_view brand(reinterpret_cast<const char*>(head.data()) + 8, 4);
    for (std::string_view known : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif"})
        if (brand == known)
            return true;
    return false;
}

struct HeifContext {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* primary = nullptr;
    HeifContext() = default;
    HeifContext(const HeifContext&) = delete;
    HeifContext& operator=(const HeifContext&) = delete;
    ~HeifContext() {
        if (primary != nullptr)
            heif_image_handle_release(primary);
        if (ctx != nullptr)
            heif_context_free(ctx);
    }
};

// The dates of the primary image's Exif block, read through libheif, which follows every form of
// item location (exiv2 0.27 misses the one libheif itself writes) and reads the items of a file cut
// short after them. The block starts with the 4-byte offset of its TIFF header.
std::optional<UnixSeconds> heif_exif_date(HeifContext& heif) {
    if (heif.ctx == nullptr ||
        heif_context_get_primary_image_handle(heif.ctx, &heif.primary).code != heif_error_Ok)
        return std::nullopt;
    const int count = heif_image_handle_get_number_of_metadata_blocks(heif.primary, "Exif");
    if (count <= 0)
        return std::nullopt;
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    heif_image_handle_get_list_of_metadata_block_IDs(heif.primary, "Exif", ids.data(), count);
    for (heif_item_id id : ids) {
        const std::size_t size = heif_image_handle_get_metadata_size(heif.primary, id);
        if (size < 4 || size > kMaxHeifExif)
            continue;
        std::vector<unsigned char> block(size);
        if (heif_image_handle_get_metadata(heif.primary, id, block.data()).code != heif_error_Ok)
            continue;
        std::size_t tiff = 4 + std::size_t{be32(block.data())};
        if (tiff >= size)
            continue;
        // Some writers keep the "Exif\0\0" marker of a JPEG segment before the TIFF header.
        if (size - tiff >= 6 && std::memcmp(block.data() + tiff, "Exif\0\0", 6) == 0)
            tiff += 6;
        try {
            Exiv2::ExifData exif;
            Exiv2::ExifParser::decode(exif, block.data() + tiff, static_cast<std::uint32_t>(size - tiff));
            if (auto date = date_of_exif(exif))
                return date;
        } catch (...) {
        }
    }
    return std::nullopt;
}

std::optional<UnixSeconds> heif_exif_date_of_file(const fs::path& file) {
    HeifContext heif;
    if (heif.ctx == nullptr ||
        heif_context_read_from_file(heif.ctx, file.c_str(), nullptr).code != heif_error_Ok)
        return std::nullopt;
    return heif_exif_date(heif);
}

std::optional<UnixSeconds> heif_exif_date_of_memory(std::span<const unsigned char> bytes) {
    HeifContext heif;
    if (heif.ctx == nullptr ||
        heif_context_read_from_memory_without_copy(heif.ctx, bytes.data(), bytes.size(), nullptr).code !=
            heif_error_Ok)
        return std::nullopt;
    return heif_exif_date(heif);
}

bool file_is_heif(const fs::path& file) {
    std::array<unsigned char, 12> head{};
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    return in.gcount() == static_cast<std::streamsize>(head.size()) && is_heif(head);
}

std::optional<UnixSeconds> exif_date_of_file(const fs::path& file) {
    init_exiv2();
    if (file_is_heif(file)) {
        if (auto date = heif_exif_date_of_file(file))
            return date;
    }
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        if (image.get() == nullptr)
            return std::nullopt;
        return exif_date_of(*image);
    } catch (...) {
        // Unrecognised container, broken file or EXIF block: no date from this source.
        return std::nullopt;
    }
}

std::optional<UnixSeconds> video_date_of_file(const fs::path& file) {
    std::vector<char> buffer(kDiskReadBuffer);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    auto read_exact = [&](unsigned char* p, std::size_t n) {
        in.read(reinterpret_cast<char*>(p), static_cast<std::streamsize>(n));
        return in.good() && static_cast<std::size_t>(in.gcount()) == n;
    };
    auto skip = [&](std::uint64_t n) {
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()))
            return false;
        in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        return in.good();
    };
    return search_moov(read_exact, skip);
}

} // namespace

std::optional<UnixSeconds> find_mvhd_time(std::span<const unsigned char> moov) {
    std::size_t pos = 0;
    while (moov.size() - pos >= 8) {
        std::uint32_t size = be32(moov.data() + pos);
        std::string_view type(reinterpret_cast<const char*>(moov.data()) + pos + 4, 4);
        if (type == "mvhd") {
            std::size_t body = pos + 8;
            if (body >= moov.size())
                return std::nullopt;
            std::uint64_t created = 0;
            if (moov[body] == 1) {
                if (moov.size() - body < 12)
                    return std::nullopt;
                created = be64(moov.data() + body + 4);
            } else {
                if (moov.size() - body < 8)
                    return std::nullopt;
                created = be32(moov.data() + body + 4);
            }
            if (created > static_cast<std::uint64_t>(kLatestInstant + kEpoch1904To1970))
                return std::nullopt;
            std::int64_t instant = static_cast<std::int64_t>(created) - kEpoch1904To1970;
            if (instant < kEarliestCapture)
                return std::nullopt;
            return instant;
        }
        if (size < 8 || size > moov.size() - pos)
            return std::nullopt;
        pos += size;
    }
    return std::nullopt;
}

std::optional<UnixSeconds> exif_capture_date(std::span<const unsigned char> image) {
    init_exiv2();
    if (is_heif(image)) {
        if (auto date = heif_exif_date_of_memory(image))
            return date;
    }
    try {
        auto opened = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(image.data()),
                                                static_cast<long>(image.size()));
        if (opened.get() == nullptr)
            return std::nullopt;
        return exif_date_of(*opened);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<UnixSeconds> capture_date(const fs::path& file) {
    if (is_video(path_text(file.filename())))
        return video_date_of_file(file);
    return exif_date_of_file(file);
}

std::optional<UnixSeconds> capture_date(std::string_view file_name, const ReadFn& read) {
    bool read_failed = false;
    auto read_some = [&](unsigned char* p, std::size_t n) -> std::size_t {
        std::size_t total = 0;
        while (total < n) {
            auto got = read(reinterpret_cast<char*>(p) + total, n - total);
            if (!got)
                read_failed = true;
            if (!got || *got == 0)
                break;
            total += *got;
        }
        return total;
    };
    if (!is_video(file_name)) {
        std::vector<unsigned char> head(kZipExifLimit);
        head.resize(read_some(head.data(), head.size()));
        // A content that could not be read is not dated from the part that was.
        if (read_failed)
            return std::nullopt;
        return exif_capture_date(head);
    }
    auto read_exact = [&](unsigned char* p, std::size_t n) { return read_some(p, n) == n; };
    auto skip = [&](std::uint64_t n) {
        std::array<unsigned char, 65'536> scratch;
        while (n > 0) {
            std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
            if (!read_exact(scratch.data(), step))
                return false;
            n -= step;
        }
        return true;
    };
    return search_moov(read_exact, skip);
}

} // namespace velmora
