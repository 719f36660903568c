/*
 * Checks capture_date, which yields Unix seconds or nothing, on photos and movies both by path and
 * through a forward-only ReadFn, and ends by calling find_mvhd_time directly. Photo cases are
 * JPEGs from the fixtures carrying chosen EXIF date tags, read in a fixed time zone, plus
 * hand-built broken EXIF blocks, truncated, empty and mislabelled files, and HEIC converted
 * through vips. Movie cases are built box by box to probe box sizes, box positions and the 1980
 * floor. date_of_bytes writes the same bytes to disk and also streams them in pieces of at most
 * 5000 bytes, and the two answers must match.
 */
#include <gtest/gtest.h>

#include "core/time.h"
#include "media/capture_date.h"
#include "media_fixtures.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

// EXIF tag numbers for DateTimeOriginal, DateTimeDigitized and their OffsetTime partners.
constexpr std::uint16_t kOriginal = 0x9003, kDigitized = 0x9004, kOffsetOriginal = 0x9011,
                        kOffsetDigitized = 0x9012;

// want holds the expected time in Unix seconds, or no value when no date must be found.
struct ExifCase {
    const char* name;
    std::vector<AsciiTag> tags;
    std::optional<std::int64_t> want;
};

TEST(CaptureDate, ExifPairsInParis) {
    // Pins the local zone to Paris (UTC+1 in winter, UTC+2 in summer) so dates without an offset
    // convert the same way on every machine.
    ScopedEnv tz("TZ", "Europe/Paris");
    // The original date with its own offset comes first; when that pair is unusable, the digitized
    // pair is tried. For example, 18:30 at -05:30 is midnight UTC the next day. 02:30 on 28 March
    // 2021 does not exist in Paris, while 03:30 that day is 01:30 UTC. 02:30 on 31 October happens
    // twice, and the earlier reading is 00:30 UTC. 315532800 is the first second of 1980 UTC and
    // is refused; only later times count.
    const ExifCase cases[] = {
        {"offset",
         {{kOriginal, "2021:07:14 18:30:00"}, {kOffsetOriginal, "+02:00"}},
         utc_seconds(2021, 7, 14, 16, 30, 0)},
        {"negative offset",
         {{kOriginal, "2021:07:14 18:30:00"}, {kOffsetOriginal, "-05:30"}},
         utc_seconds(2021, 7, 15, 0, 0, 0)},
        {"local winter", {{kOriginal, "2021:01:10 18:30:00"}}, utc_seconds(2021, 1, 10, 17, 30, 0)},
        {"local summer", {{kOriginal, "2021:07:10 18:30:00"}}, utc_seconds(2021, 7, 10, 16, 30, 0)},
        {"spring-forward gap", {{kOriginal, "2021:03:28 02:30:00"}}, std::nullopt},
        {"gap then digitized",
         {{kOriginal, "2021:03:28 02:30:00"}, {kDigitized, "2021:03:28 03:30:00"}},
         utc_seconds(2021, 3, 28, 1, 30, 0)},
        {"repeated hour gives the earlier",
         {{kOriginal, "2021:10:31 02:30:00"}},
         utc_seconds(2021, 10, 31, 0, 30, 0)},
        {"zero date then digitized",
         {{kOriginal, "0000:00:00 00:00:00"}, {kDigitized, "2021:01:10 18:30:00"}},
         utc_seconds(2021, 1, 10, 17, 30, 0)},
        {"before 1980", {{kOriginal, "1979:12:31 23:59:59"}, {kOffsetOriginal, "+00:00"}}, std::nullopt},
        {"before 1980 then digitized",
         {{kOriginal, "1979:12:31 23:59:59"},
          {kOffsetOriginal, "+00:00"},
          {kDigitized, "2000:01:01 00:00:00"},
          {kOffsetDigitized, "+00:00"}},
         utc_seconds(2000, 1, 1, 0, 0, 0)},
        {"exactly 1980", {{kOriginal, "1980:01:01 00:00:00"}, {kOffsetOriginal, "+00:00"}}, std::nullopt},
        {"first second after 1980",
         {{kOriginal, "1980:01:01 00:00:01"}, {kOffsetOriginal, "+00:00"}},
         315'532'801},
        {"offset out of range",
         {{kOriginal, "2021:07:14 18:30:00"}, {kOffsetOriginal, "+24:00"}},
         std::nullopt},
        {"offset out of range then digitized",
         {{kOriginal, "2021:07:14 18:30:00"},
          {kOffsetOriginal, "+24:00"},
          {kDigitized, "2021:07:14 18:30:00"},
          {kOffsetDigitized, "+00:00"}},
         utc_seconds(2021, 7, 14, 18, 30, 0)},
        {"offset Z means local",
         {{kOriginal, "2021:01:10 18:30:00"}, {kOffsetOriginal, "Z"}},
         utc_seconds(2021, 1, 10, 17, 30, 0)},
        {"blank offset means local",
         {{kOriginal, "2021:01:10 18:30:00"}, {kOffsetOriginal, "      "}},
         utc_seconds(2021, 1, 10, 17, 30, 0)},
        {"31 April", {{kOriginal, "2021:04:31 10:00:00"}, {kOffsetOriginal, "+00:00"}}, std::nullopt},
        {"29 February of a leap year",
         {{kOriginal, "2020:02:29 10:00:00"}, {kOffsetOriginal, "+00:00"}},
         utc_seconds(2020, 2, 29, 10, 0, 0)},
        {"29 February of another year",
         {{kOriginal, "2021:02:29 10:00:00"}, {kOffsetOriginal, "+00:00"}},
         std::nullopt},
        {"hour 24", {{kOriginal, "2021:01:10 24:00:00"}}, std::nullopt},
        {"text after the date",
         {{kOriginal, "2021:07:14 18:30:00.250"}, {kOffsetOriginal, "+02:00 "}},
         utc_seconds(2021, 7, 14, 16, 30, 0)},
        {"blank date", {{kOriginal, "    :  :     :  :  "}}, std::nullopt},
        {"malformed", {{kOriginal, "2021-07-14 18:30:00"}}, std::nullopt},
        {"no date tags", {}, std::nullopt},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own file, so one case's tags never carry over to the next.
        fs::path file = dir / ("p" + std::to_string(n++) + ".jpg");
        write_jpeg(file, 16, 16);
        write_exif(file, c.tags);
        EXPECT_EQ(capture_date(file), c.want) << c.name;
        // The same bytes read forward, as from a ZIP entry.
        std::string bytes = slurp(file);
        std::size_t pos = 0;
        // Serves the bytes in order, as many as asked, then 0 once they run out; pos and bytes are
        // captured by reference and live only for this iteration.
        ReadFn read = [&](char* buf, std::size_t size) -> Result<std::size_t> {
            std::size_t k = std::min(size, bytes.size() - pos);
            std::copy_n(bytes.data() + pos, k, buf);
            pos += k;
            return k;
        };
        // A stream has no path, so a name is passed in; the answer must match the one read from
        // disk.
        EXPECT_EQ(capture_date("p.jpg", read), c.want) << c.name << " (stream)";
    }
}

TEST(CaptureDate, BrokenExifGivesNoDateAndNoCrash) {
    TempDir dir;
    // A valid date beside a rational with a zero denominator: the date still counts.
    write_jpeg(dir / "zero.jpg", 16, 16);
    // The callback adds two rationals with zero denominators to the EXIF data before it is
    // written.
    write_exif(dir / "zero.jpg", {{kOriginal, "2021:07:14 18:30:00"}, {kOffsetOriginal, "+02:00"}},
               [](Exiv2::ExifData& exif) {
                   exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 0);
                   exif["Exif.Photo.ExposureBiasValue"] = Exiv2::Rational(0, 0);
               });
    EXPECT_EQ(capture_date(dir / "zero.jpg"), utc_seconds(2021, 7, 14, 16, 30, 0));

    // Hand-made EXIF blocks whose offsets point nowhere.
    std::string jpeg = slurp([&] {
        write_jpeg(dir / "base.jpg", 16, 16);
        return dir / "base.jpg";
    }());
    // Little-endian encoders, matching the II byte order of the TIFF blocks below.
    auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    // Wraps a TIFF block in an APP1 segment ("Exif" and two NULs before it) and inserts it right
    // after the two-byte start-of-image marker; the big-endian segment length counts its own two
    // bytes plus the payload.
    auto with_app1 = [&](const std::string& tiff) {
        std::string app1 = "Exif" + std::string(2, '\0') + tiff;
        std::uint16_t len = static_cast<std::uint16_t>(app1.size() + 2);
        return jpeg.substr(0, 2) + "\xFF\xE1" +
               std::string{static_cast<char>(len >> 8), static_cast<char>(len)} + app1 + jpeg.substr(2);
    };
    // Each block starts with II, 42 and the offset of IFD0; an entry is tag, type, count, then
    // value or offset. Type 4 is LONG, type 2 is ASCII, and tag 0x8769 points at the Exif IFD.
    const std::string tiffs[] = {
        // IFD0 far beyond the block.
        "II*" + std::string(1, '\0') + le32(0xFFFFFF00),
        // An Exif pointer into nowhere.
        "II*" + std::string(1, '\0') + le32(8) + le16(1) + le16(0x8769) + le16(4) + le32(1) +
            le32(0x7FFFFFF0) + le32(0),
        // A date whose value lies outside the block, and a huge count.
        "II*" + std::string(1, '\0') + le32(8) + le16(1) + le16(0x8769) + le16(4) + le32(1) + le32(26) +
            le32(0) + le16(2) + le16(0x9003) + le16(2) + le32(20) + le32(0xFFFF0000) + le16(0x9004) +
            le16(2) + le32(0x40000000) + le32(60) + le32(0),
        // An IFD that points at itself.
        "II*" + std::string(1, '\0') + le32(8) + le16(1) + le16(0x8769) + le16(4) + le32(1) + le32(8) +
            le32(8),
        // Truncated in the middle of the header.
        "MM",
    };
    int n = 0;
    // Each broken block must give no date and return normally.
    for (const auto& tiff : tiffs) {
        fs::path file = dir / ("bad" + std::to_string(n++) + ".jpg");
        spit(file, with_app1(tiff));
        EXPECT_EQ(capture_date(file), std::nullopt) << file;
    }
}

TEST(CaptureDate, UnreadableTruncatedEmptyAndMislabelledFiles) {
    TempDir dir;
    // A missing file, empty files of both kinds, a text file named as a movie, and a directory all
    // give no date.
    EXPECT_EQ(capture_date(dir / "missing.jpg"), std::nullopt);
    spit(dir / "empty.jpg", "");
    EXPECT_EQ(capture_date(dir / "empty.jpg"), std::nullopt);
    spit(dir / "empty.mp4", "");
    EXPECT_EQ(capture_date(dir / "empty.mp4"), std::nullopt);
    spit(dir / "text.mp4", "this is not a movie at all, only words\n");
    EXPECT_EQ(capture_date(dir / "text.mp4"), std::nullopt);
    EXPECT_EQ(capture_date(dir.path()), std::nullopt);

    // A JPEG named .png is read by its content.
    write_jpeg(dir / "real.jpg", 16, 16);
    write_exif(dir / "real.jpg", {{kOriginal, "2021:07:14 18:30:00"}, {kOffsetOriginal, "+00:00"}});
    // The same bytes under a .png name must still give the date.
    fs::copy_file(dir / "real.jpg", dir / "label.png");
    EXPECT_EQ(capture_date(dir / "label.png"), utc_seconds(2021, 7, 14, 18, 30, 0));
    // A truncated copy loses its date or keeps it, and never crashes.
    std::string whole = slurp(dir / "real.jpg");
    // Copies cut at 3 bytes, at 20 bytes and at half the file; the half copy may keep or lose its
    // date, so only its return is required.
    for (std::size_t cut : {std::size_t{3}, std::size_t{20}, whole.size() / 2})
        spit(dir / ("cut" + std::to_string(cut) + ".jpg"), whole.substr(0, cut));
    // Both short copies must give no date.
    EXPECT_EQ(capture_date(dir / "cut3.jpg"), std::nullopt);
    EXPECT_EQ(capture_date(dir / "cut20.jpg"), std::nullopt);
    (void)capture_date(dir / ("cut" + std::to_string(whole.size() / 2) + ".jpg"));
}

TEST(CaptureDate, ReadErrorOfAStreamGivesNoDate) {
    TempDir dir;
    write_jpeg(dir / "a.jpg", 16, 16);
    write_exif(dir / "a.jpg", {{kOriginal, "2021:07:14 18:30:00"}, {kOffsetOriginal, "+00:00"}});
    const std::string bytes = slurp(dir / "a.jpg");
    // The whole content arrives, then the reader fails (a ZIP entry whose checksum is wrong).
    for (bool fails : {false, true}) {
        std::size_t pos = 0;
        // Delivers every byte, then on the call after the last byte either reports the end with 0
        // or fails.
        ReadFn read = [&](char* buf, std::size_t size) -> Result<std::size_t> {
            if (pos == bytes.size() && fails)
                return fail("invalid checksum");
            std::size_t k = std::min(size, bytes.size() - pos);
            std::copy_n(bytes.data() + pos, k, buf);
            pos += k;
            return k;
        };
        // A stream that fails after all its bytes arrived still gives no date, even though the
        // EXIF was complete.
        EXPECT_EQ(capture_date("a.jpg", read),
                  fails ? std::nullopt : std::optional<UnixSeconds>(utc_seconds(2021, 7, 14, 18, 30, 0)))
            << fails;
    }
}

TEST(CaptureDate, HeicThroughExif) {
    TempDir dir;
    write_jpeg(dir / "src.jpg", 64, 64);
    write_exif(dir / "src.jpg", {{kOriginal, "2022:05:01 12:00:00"}, {kOffsetOriginal, "+02:00"}});
    try {
        // A missing HEIF encoder shows up as a VError, and the test is then skipped.
        init_vips_for_tests();
        vips::VImage::new_from_file((dir / "src.jpg").c_str()).heifsave((dir / "a.heic").c_str());
    } catch (const vips::VError& e) {
        GTEST_SKIP() << "no HEIF encoder here: " << e.what();
    }
    // The source's 12:00 at +02:00 must survive the conversion as 10:00 UTC.
    EXPECT_EQ(capture_date(dir / "a.heic"), utc_seconds(2022, 5, 1, 10, 0, 0));
}

// Declared here so the HEIC test below can use it; it is defined after that test.
std::optional<std::int64_t> date_of_bytes(const fs::path& dir, const std::string& name,
                                          const std::string& bytes);

// HEIC files written by libheif at odd sizes (its item locations defeat exiv2 0.27) are dated from
// their Exif block, on disk, from a stream, and when the file is cut short after the Exif item.
TEST(CaptureDate, HeicWrittenByLibheifAtOddSizes) {
    TempDir dir;
    init_vips_for_tests();
    // Each size converts a freshly written source; a skip here ends the whole test, other sizes
    // included.
    for (const auto& [width, height] : {std::pair{1001, 667}, std::pair{333, 999}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        write_jpeg(dir / "src.jpg", width, height);
        write_exif(dir / "src.jpg", {{kOriginal, "2021:07:14 18:30:00"}, {kOffsetOriginal, "+02:00"}});
        try {
            vips::VImage::new_from_file((dir / "src.jpg").c_str()).heifsave((dir / "a.heic").c_str());
        } catch (const vips::VError& e) {
            GTEST_SKIP() << "no HEIF encoder here: " << e.what();
        }
        // 18:30 at +02:00 is 16:30 UTC.
        const auto want = utc_seconds(2021, 7, 14, 16, 30, 0);
        const std::string bytes = slurp(dir / "a.heic");
        EXPECT_EQ(date_of_bytes(dir.path(), "b.heic", bytes), want);
        // A file cut short: its media data box announces more bytes than remain after the Exif item.
        std::string cut = bytes;
        // The first "mdat" is taken as the media data box's type; its 32-bit big-endian size is
        // the four bytes before it, which is why at least four must precede it.
        const std::size_t mdat = cut.find("mdat");
        ASSERT_NE(mdat, std::string::npos);
        ASSERT_GE(mdat, 4u);
        const auto size = (std::uint32_t{static_cast<unsigned char>(cut[mdat - 4])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(cut[mdat - 3])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(cut[mdat - 2])} << 8) |
                          std::uint32_t{static_cast<unsigned char>(cut[mdat - 1])};
        // Adds 5000000 to the announced size without adding bytes, so the box runs past the end of
        // the file; the date must still come through, both by path and by stream.
        cut.replace(mdat - 4, 4, be32(size + 5'000'000));
        EXPECT_EQ(date_of_bytes(dir.path(), "cut.heic", cut), want);
    }
}

// Writes the bytes to dir/name and reads the date by path, then streams the same bytes in pieces
// of at most 5000 so short reads must be handled; a mismatch fails the test, and the on-disk
// answer is returned.
std::optional<std::int64_t> date_of_bytes(const fs::path& dir, const std::string& name,
                                          const std::string& bytes) {
    spit(dir / name, bytes);
    auto on_disk = capture_date(dir / name);
    std::size_t pos = 0;
    ReadFn read = [&](char* buf, std::size_t size) -> Result<std::size_t> {
        // The smallest of what is asked, what is left, and 5000.
        std::size_t k = std::min({size, bytes.size() - pos, std::size_t{5000}});
        std::copy_n(bytes.data() + pos, k, buf);
        pos += k;
        return k;
    };
    auto streamed = capture_date(name, read);
    EXPECT_EQ(on_disk, streamed) << name;
    return on_disk;
}

TEST(CaptureDate, MovieHeader) {
    TempDir dir;
    const std::int64_t jan2024 = utc_seconds(2024, 1, 1, 0, 0, 0);
    const std::string ftyp = box("ftyp", "isom" + be32(0) + "isomiso2mp41");
    const std::string moov_v1 = box("moov", mvhd(1, 3'786'912'000));
    // Pins kEpochShift against the movie time used below: 3786912000 seconds after the 1904 MP4
    // epoch is midnight UTC on 1 January 2024.
    EXPECT_EQ(jan2024 + kEpochShift, 3'786'912'000);

    // moov after a large mdat, versions 0 and 1, and .mov.
    EXPECT_EQ(date_of_bytes(dir.path(), "a.mp4", ftyp + box("mdat", std::string(3'000'000, '\0')) + moov_v1),
              jan2024);
    // A version 0 header with a 32-bit time and an upper-case .MOV name give the same date.
    EXPECT_EQ(date_of_bytes(dir.path(), "b.MOV", ftyp + box("moov", mvhd(0, 3'786'912'000))), jan2024);
    // A 64-bit box size for the mdat.
    std::string mdat64 = be32(1) + "mdat" + be64(16 + 100) + std::string(100, '\0');
    // A size field of 1 means a 64-bit size follows the type: 16 header bytes plus 100 of payload,
    // so moov starts right after.
    EXPECT_EQ(date_of_bytes(dir.path(), "c.mp4", ftyp + mdat64 + moov_v1), jan2024);
    // mvhd after another child box.
    EXPECT_EQ(date_of_bytes(dir.path(), "d.mp4",
                            box("moov", box("trak", std::string(40, 'x')) + mvhd(0, 3'786'912'000))),
              jan2024);

    // Creation time 0, and the 1980 boundary.
    EXPECT_EQ(date_of_bytes(dir.path(), "e.mp4", box("moov", mvhd(0, 0))), std::nullopt);
    // 315532800 is the first second of 1980 UTC; exactly that is refused and one second later is
    // accepted, the same floor as for EXIF dates.
    EXPECT_EQ(date_of_bytes(dir.path(), "f.mp4", box("moov", mvhd(1, 315'532'800 + kEpochShift))),
              std::nullopt);
    EXPECT_EQ(date_of_bytes(dir.path(), "g.mp4", box("moov", mvhd(1, 315'532'801 + kEpochShift))),
              315'532'801);
    // A 64-bit time too large for any date.
    EXPECT_EQ(date_of_bytes(dir.path(), "h.mp4", box("moov", mvhd(1, ~std::uint64_t{0}))), std::nullopt);

    // moov as the 64th box is found, as the 65th it is not.
    std::string free63, free64;
    // With 63 empty free boxes, moov is the 64th box and is found; one more free box makes it the
    // 65th, beyond the search's limit.
    for (int i = 0; i < 63; ++i)
        free63 += box("free", "");
    free64 = free63 + box("free", "");
    EXPECT_EQ(date_of_bytes(dir.path(), "i.mp4", free63 + moov_v1), jan2024);
    EXPECT_EQ(date_of_bytes(dir.path(), "j.mp4", free64 + moov_v1), std::nullopt);

    // A box of size 0 (to the end of the file) or 2..7 ends the search.
    EXPECT_EQ(date_of_bytes(dir.path(), "k.mp4", ftyp + be32(0) + "mdat" + moov_v1), std::nullopt);
    EXPECT_EQ(date_of_bytes(dir.path(), "l.mp4", ftyp + be32(7) + "mdat" + moov_v1), std::nullopt);
    // Corrupt lengths: a 4 GB mdat in a small file, a 64-bit size past any file, a 4 GB moov,
    // a moov longer than the file, a 64-bit size below 16.
    EXPECT_EQ(date_of_bytes(dir.path(), "m.mp4", ftyp + be32(0xFFFFFFFF) + "mdat" + moov_v1), std::nullopt);
    EXPECT_EQ(date_of_bytes(dir.path(), "n.mp4", ftyp + be32(1) + "mdat" + be64(~std::uint64_t{0}) + moov_v1),
              std::nullopt);
    // A moov claiming nearly 4 GB and one claiming 60000000 bytes both run far past the file and
    // give no date, even with a complete mvhd inside.
    EXPECT_EQ(date_of_bytes(dir.path(), "o.mp4", ftyp + be32(0xFFFFFFF0) + "moov" + mvhd(0, 3'786'912'000)),
              std::nullopt);
    EXPECT_EQ(date_of_bytes(dir.path(), "p.mp4", ftyp + be32(60'000'000) + "moov" + mvhd(0, 3'786'912'000)),
              std::nullopt);
    // A 64-bit size of 15 is smaller than the 16 bytes its own header takes.
    EXPECT_EQ(date_of_bytes(dir.path(), "q.mp4", ftyp + be32(1) + "mdat" + be64(15) + moov_v1), std::nullopt);
    // A video is never read for EXIF, a photo never for a movie header.
    EXPECT_EQ(date_of_bytes(dir.path(), "r.jpg", ftyp + moov_v1), std::nullopt);
}

TEST(CaptureDate, FindMvhdTimeOnBrokenChildren) {
    // find_mvhd_time is given the moov box's content, that is its child boxes, as raw bytes.
    auto bytes = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
    EXPECT_EQ(find_mvhd_time(bytes(mvhd(0, 3'786'912'000))), utc_seconds(2024, 1, 1, 0, 0, 0));
    // Empty content gives no date.
    EXPECT_EQ(find_mvhd_time(bytes("")), std::nullopt);
    // A child of size below 8 ends the walk.
    EXPECT_EQ(find_mvhd_time(bytes(be32(4) + "trak" + mvhd(0, 3'786'912'000))), std::nullopt);
    EXPECT_EQ(find_mvhd_time(bytes(be32(0) + "trak" + mvhd(0, 3'786'912'000))), std::nullopt);
    // A child longer than the content.
    EXPECT_EQ(find_mvhd_time(bytes(be32(0xFFFFFFFF) + "trak" + mvhd(0, 3'786'912'000))), std::nullopt);
    // An mvhd cut short: no version byte, or too few time bytes.
    EXPECT_EQ(find_mvhd_time(bytes(be32(8) + "mvhd")), std::nullopt);
    // Each box claims 20 bytes but holds one byte fewer than the version, flags and creation time
    // need: 11 of 12 for version 1, and 7 of 8 for version 0.
    EXPECT_EQ(find_mvhd_time(bytes(be32(20) + "mvhd" + std::string(1, '\1') + std::string(10, '\0'))),
              std::nullopt);
    EXPECT_EQ(find_mvhd_time(bytes(be32(20) + "mvhd" + std::string(7, '\0'))), std::nullopt);
}

} // namespace
} // namespace velmora
