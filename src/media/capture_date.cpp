/*
 * Finds a media file's capture instant along two paths. Videos go through search_moov, which walks
 * top-level ISO boxes with a pair of read and skip callbacks until it meets `moov`, loads it whole
 * and passes it to find_mvhd_time. For a file on disk these callbacks read by offset and skip by
 * moving that offset; for forward-only content they read and throw bytes away. Photos go to
 * libheif first when they are HEIF, then to exiv2, and date_of_exif resolves an EXIF date text to
 * UTC. Every failure, exceptions included, ends as nullopt.
 */
#include "media/capture_date.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "core/local_time.h"
#include "core/real_dir.h"
#include "core/time.h"
#include "media/bytes.h"
#include "media/exif_source.h"
#include "media/kinds.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Bounds the walk so that a file made of tiny boxes cannot keep the search going; past the 64th
// box there is no date.
constexpr int kMaxTopLevelBoxes = 64;
// The largest `moov` content loaded into memory; a larger one gives no date instead of a huge
// allocation.
constexpr std::uint64_t kMaxMoovContent = 67'108'864;
// Subtracted from the movie header's time, which counts from 1904, to give Unix seconds.
constexpr std::int64_t kEpoch1904To1970 = 2'082'844'800;
constexpr std::size_t kZipExifLimit = 8'388'608;
// 9999-12-31T23:59:59Z: the last instant the system's date texts can hold.
constexpr std::int64_t kLatestInstant = 253'402'300'799;

std::uint64_t be64(const unsigned char* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// The top-level box search. `read_exact` fills the whole buffer or answers false; `skip` moves past
// that many bytes or answers false.
template <class ReadExact, class Skip>
std::optional<UnixSeconds> search_moov(ReadExact&& read_exact, Skip&& skip) {
    // Each header is 4 size bytes then 4 type bytes; a size of 1 means a 64-bit size follows,
    // counted in the box. Example: size 32 with type "ftyp" gives content 24, which is skipped;
    // size 1 with a large size of 24 gives content 8.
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
        // The type is compared whatever the size form, so a `moov` with a 64-bit size is found
        // too.
        if (std::string_view(reinterpret_cast<const char*>(header) + 4, 4) == "moov") {
            if (content > kMaxMoovContent)
                return std::nullopt;
            std::vector<unsigned char> moov(static_cast<std::size_t>(content));
            if (!read_exact(moov.data(), moov.size()))
                return std::nullopt;
            // The first `moov` settles the search: if it holds no usable `mvhd`, later boxes are
            // not looked at.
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

// Takes exactly "YYYY:MM:DD HH:MM:SS" in the first 19 characters and ignores the rest; ranges are
// left to valid_fields. Example: "2021:07:04 13:05:09" gives year 20*100+21 = 2021, month 7, day
// 4.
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
    // Only the first six characters count. Example: "+05:30" gives 330 and "-03:00" gives -180;
    // the range is checked by date_pair.
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || !digit(s[1]) || !digit(s[2]) || s[3] != ':' ||
        !digit(s[4]) || !digit(s[5]))
        return std::nullopt;
    int minutes = two(s, 1) * 60 + two(s, 4);
    return s[0] == '-' ? -minutes : minutes;
}

// Any four-digit year passes. days_in_month decides the last day of the month, and a second of 60
// is refused.
bool valid_fields(const ExifDateTime& d) {
    if (d.month < 1 || d.month > 12 || d.day < 1)
        return false;
    return d.day <= days_in_month(d.year, d.month) && d.hour < 24 && d.minute < 60 && d.second < 60;
}

// The first string of an ASCII tag, or nullopt when the tag is missing or not ASCII.
std::optional<std::string> ascii_tag(const Exiv2::ExifData& exif, std::uint16_t tag) {
    // Looks only in the Photo group; a tag of any type other than ASCII counts as missing.
    auto it = exif.findKey(Exiv2::ExifKey(tag, "Photo"));
    if (it == exif.end() || it->typeId() != Exiv2::asciiString || it->count() == 0)
        return std::nullopt;
    std::string text = it->toString();
    if (auto nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    return text;
}

// The date text decides whether the pair counts; the offset only chooses how it becomes UTC. An
// offset that is not in +HH:MM form falls back to the local zone, but a well-formed one beyond
// ±23:59 refuses the whole pair.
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
        // Example: "2021:01:01 12:00:00" with "+02:00" gives the instant of 12:00 UTC minus 7200
        // s, that is 10:00 UTC.
        instant = utc_seconds(date->year, date->month, date->day, date->hour, date->minute, date->second) -
                  std::int64_t{*offset} * 60;
    } else {
        instant =
            local_to_utc_earlier(date->year, date->month, date->day, date->hour, date->minute, date->second);
    }
    // A date of exactly 1980-01-01 00:00:00 UTC is refused here too.
    if (!instant || *instant < kEarliestCapture)
        return std::nullopt;
    return instant;
}

// The second pair is asked only when the first gives nothing, whether its tag is missing, its text
// is malformed or its instant is out of range.
std::optional<UnixSeconds> date_of_exif(const Exiv2::ExifData& exif) {
    if (auto original = date_pair(exif, 0x9003, 0x9011))
        return original;
    return date_pair(exif, 0x9004, 0x9012);
}

std::optional<UnixSeconds> exif_date_of(Exiv2::Image& image) {
    image.readMetadata();
    return date_of_exif(image.exifData());
}

std::optional<UnixSeconds> heif_exif_date_of_file(const OpenFile& file) {
    std::optional<UnixSeconds> date;
    // The visitor answers true once a block yields a date, which ends the walk; a block without
    // one lets the next Exif block be tried.
    heif_exif_of_file(file, [&](const Exiv2::ExifData& exif) {
        date = date_of_exif(exif);
        return date.has_value();
    });
    return date;
}

std::optional<UnixSeconds> heif_exif_date_of_memory(std::span<const unsigned char> bytes) {
    std::optional<UnixSeconds> date;
    heif_exif_of_memory(bytes, [&](const Exiv2::ExifData& exif) {
        date = date_of_exif(exif);
        return date.has_value();
    });
    return date;
}

std::optional<UnixSeconds> exif_date_of_file(const fs::path& file) {
    init_exiv2();
    // Opened once, never waiting on a FIFO; both readers read that descriptor.
    const auto opened = open_regular_fd(file);
    if (!opened)
        return std::nullopt;
    // A HEIF file whose blocks give no date is still handed to exiv2 below, which reads the same
    // descriptor at its own position.
    if (file_is_heif(*opened)) {
        if (auto date = heif_exif_date_of_file(*opened))
            return date;
    }
    try {
        // `opened` is declared before `image` and so outlives it; the image reads through its
        // descriptor.
        auto image = exiv2_image_of(*opened, file);
        if (image.get() == nullptr)
            return std::nullopt;
        return exif_date_of(*image);
    } catch (...) {
        // Unrecognised container, broken file or EXIF block: no date from this source.
        return std::nullopt;
    }
}

// A skip only moves the offset, so a video's media data costs no read at all.
std::optional<UnixSeconds> video_date_of_file(const fs::path& file) {
    const auto opened = open_regular_fd(file);
    if (!opened)
        return std::nullopt;
    const int fd = opened->fd.get();
    std::uint64_t position = 0;
    auto read_exact = [&](unsigned char* p, std::size_t n) {
        const auto got = read_fd_at(fd, position, reinterpret_cast<char*>(p), n);
        if (!got || *got != n)
            return false;
        position += n;
        return true;
    };
    auto skip = [&](std::uint64_t n) {
        // A skip that would carry the offset past the largest int64 is refused. A skip beyond the
        // end of the file is accepted, and the next header read then fails.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - position)
            return false;
        position += n;
        return true;
    };
    return search_moov(read_exact, skip);
}

} // namespace

// Walks `moov`'s children by their 32-bit sizes. In `mvhd` the first body byte is the version:
// version 1 keeps a 64-bit creation time after 4 version-and-flag bytes, any other version a
// 32-bit one. Example: 3,682,844,800 - 2,082,844,800 = 1,600,000,000; a time of 0 is negative
// after the subtraction and gives no date.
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
            // Checked before the cast, so a time too large for int64 or for a date text gives
            // nothing.
            if (created > static_cast<std::uint64_t>(kLatestInstant + kEpoch1904To1970))
                return std::nullopt;
            std::int64_t instant = static_cast<std::int64_t>(created) - kEpoch1904To1970;
            if (instant < kEarliestCapture)
                return std::nullopt;
            return instant;
        }
        // A child whose size is below 8 (so also one with a 64-bit size) or runs past `moov` stops
        // the walk; because of this check, pos never passes the end.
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
    // Stops at n bytes, at the end (0) or on a failed read, which sets read_failed; either way the
    // bytes that arrived are counted.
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
        // A shorter photo just shrinks the buffer; in a longer one, EXIF placed beyond the limit
        // is never seen.
        head.resize(read_some(head.data(), head.size()));
        // A content that could not be read is not dated from the part that was.
        if (read_failed)
            return std::nullopt;
        return exif_capture_date(head);
    }
    auto read_exact = [&](unsigned char* p, std::size_t n) { return read_some(p, n) == n; };
    // Skipping reads and discards in 64 KiB steps. Example: 150,000 bytes are read as 65,536, then
    // 65,536, then 18,928.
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
