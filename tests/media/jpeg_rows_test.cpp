// JPEG decoding straight through libjpeg: the same pixels as libvips for the kinds of JPEG photos and
// thumbnails are made of, the limits checked before any row, damaged files, and the EXIF orientation.
#include "media/jpeg_rows.h"

#include "support/jpeg_fixture.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace velmora {
namespace {

// The static initialiser runs VIPS_INIT once per process; when it fails, done stays false and each
// later call records the failure again.
void init_vips_once() {
    static const bool done = VIPS_INIT("velmora-test") == 0;
    ASSERT_TRUE(done);
}

// The same noise settings are used in every test, so the pictures differ only in size.
vips::VImage noise(int width, int height) {
    return testing::noise_picture(width, height, 1, 40.0);
}

// The kinds of JPEG files photos and thumbnails come as, made from one picture.
struct JpegKind {
    const char* name;
    vips::VImage image;
    // Each kind's options object goes to a single save call and is not reused.
    vips::VOption* options;
};

// The names give the subsampling each quality setting yields. The grey kind converts to
// black-and-white first, so its JPEG has one channel.
std::vector<JpegKind> jpeg_kinds(const vips::VImage& colour) {
    return {
        {"4:2:0", colour, vips::VImage::option()->set("Q", 75)},
        {"4:4:4", colour, vips::VImage::option()->set("Q", 95)},
        {"progressive 4:2:0", colour, vips::VImage::option()->set("interlace", true)},
        {"grey", colour.colourspace(VIPS_INTERPRETATION_B_W), vips::VImage::option()},
    };
}

// Copies the encoded bytes out of the blob and then drops the blob's reference, so the vector
// holds its own copy.
std::vector<std::uint8_t> jpeg_of(const vips::VImage& image, vips::VOption* options) {
    VipsBlob* blob = image.jpegsave_buffer(options);
    std::size_t length = 0;
    const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &length));
    std::vector<std::uint8_t> bytes(data, data + length);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    return bytes;
}

// libvips' own decoding of the same bytes, as 8-bit RGB.
std::vector<std::uint8_t> libvips_rgb(const std::vector<std::uint8_t>& bytes) {
    // Grey JPEGs load as one band; converting them to sRGB gives the same three bytes per pixel
    // that the row decoder delivers.
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    std::size_t length = 0;
    void* memory = image.write_to_memory(&length);
    std::vector<std::uint8_t> pixels(static_cast<std::uint8_t*>(memory),
                                     static_cast<std::uint8_t*>(memory) + length);
    // write_to_memory hands back a GLib allocation, so it is released with g_free once the pixels
    // are copied.
    g_free(memory);
    return pixels;
}

struct Decoded {
    JpegOutcome outcome = JpegOutcome::failed;
    JpegHeader header;
    // Set only inside the header callback, so false proves that decoding stopped before the
    // picture was offered to the caller.
    bool started = false;
    std::vector<std::uint8_t> pixels;
};

// Asks for the whole picture and appends width × 3 bytes per row in arrival order. The result
// matches libvips' row-major RGB only if rows arrive from top to bottom.
Decoded decode(const std::vector<std::uint8_t>& bytes, const JpegLimits& limits = {}) {
    Decoded result;
    std::vector<std::uint8_t> line;
    result.outcome = decode_jpeg_rows(
        bytes, limits,
        [&](const JpegHeader& header) {
            result.header = header;
            result.started = true;
            return std::optional{whole_picture(header)};
        },
        [&](const JpegRow& row) {
            EXPECT_EQ(row.left, 0);
            EXPECT_EQ(row.width, result.header.width);
            result.pixels.insert(result.pixels.end(), row.pixels,
                                 row.pixels + static_cast<std::size_t>(row.width) * 3);
        },
        line);
    return result;
}

TEST(JpegRows, GivesLibvipsPixelsForEveryCommonKindOfJpeg) {
    init_vips_once();
    const vips::VImage colour = noise(333, 217);
    std::vector<JpegKind> cases = jpeg_kinds(colour);
    // A 1×1 crop checks the smallest possible picture; none of these files carries an orientation,
    // so 1 is expected.
    cases.push_back({"one pixel", colour.crop(0, 0, 1, 1), vips::VImage::option()});
    for (const JpegKind& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = jpeg_of(c.image, c.options);
        const Decoded decoded = decode(bytes);
        ASSERT_EQ(decoded.outcome, JpegOutcome::decoded);
        EXPECT_EQ(decoded.header.width, c.image.width());
        EXPECT_EQ(decoded.header.height, c.image.height());
        EXPECT_EQ(decoded.header.orientation, 1);
        EXPECT_EQ(decoded.pixels, libvips_rgb(bytes));
    }
}

// The rows a window decoding gives, laid into a picture of the whole size (0 elsewhere).
std::vector<std::uint8_t> window_pixels(const std::vector<std::uint8_t>& bytes, const JpegWindow& window,
                                        int width, int height, int& rows) {
    // Zero-filled at the full size; only the window's rows are copied in, each at byte offset (y ×
    // width + left) × 3.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3,
                                     0);
    std::vector<std::uint8_t> line;
    rows = 0;
    const auto outcome = decode_jpeg_rows(
        bytes, {}, [&](const JpegHeader&) { return std::optional{window}; },
        [&](const JpegRow& row) {
            ++rows;
            std::copy(row.pixels, row.pixels + static_cast<std::size_t>(row.width) * 3,
                      pixels.data() + (static_cast<std::size_t>(row.y) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(row.left)) *
                                          3);
        },
        line);
    // EXPECT rather than ASSERT, so the helper still returns the pixels for comparison.
    EXPECT_EQ(outcome, JpegOutcome::decoded);
    return pixels;
}

// Windows are left, top, right, bottom. Pixels are compared only inside the window clipped to
// 301×257; pixels outside it are not checked.
TEST(JpegRows, AWindowGivesTheWholeDecodingsPixelsInsideItAndSkipsTheRest) {
    init_vips_once();
    const std::vector<JpegKind> kinds = jpeg_kinds(noise(301, 257));
    // Inside, on each edge, a single pixel, a window wider than the picture, and none.
    const JpegWindow windows[] = {{37, 41, 113, 99},    {0, 0, 60, 257},      {250, 200, 301, 257},
                                  {150, 128, 151, 129}, {-20, 100, 400, 140}, {10, 10, 10, 50}};
    for (const JpegKind& kind : kinds) {
        const std::vector<std::uint8_t> bytes = jpeg_of(kind.image, kind.options);
        const std::vector<std::uint8_t> whole = libvips_rgb(bytes);
        for (const JpegWindow& window : windows) {
            SCOPED_TRACE(std::string(kind.name) + " window " + std::to_string(window.left) + "," +
                         std::to_string(window.top) + " to " + std::to_string(window.right) + "," +
                         std::to_string(window.bottom));
            int rows = 0;
            const std::vector<std::uint8_t> pixels = window_pixels(bytes, window, 301, 257, rows);
            int differing = 0;
            for (int y = std::max(window.top, 0); y < std::min(window.bottom, 257); ++y)
                for (int x = std::max(window.left, 0); x < std::min(window.right, 301); ++x)
                    for (int c = 0; c < 3; ++c) {
                        const std::size_t at =
                            (static_cast<std::size_t>(y) * 301 + static_cast<std::size_t>(x)) * 3 +
                            static_cast<std::size_t>(c);
                        differing += pixels[at] != whole[at];
                    }
            EXPECT_EQ(differing, 0);
            // Only the window's rows and their margin are decoded.
            const int wanted = window.right > window.left ? std::min(window.bottom + kJpegWindowMargin, 257) -
                                                                std::max(window.top - kJpegWindowMargin, 0)
                                                          : 0;
            EXPECT_EQ(rows, wanted);
        }
    }
}

TEST(JpegRows, ReadsTheOrientationThatLibvipsWrites) {
    init_vips_once();
    vips::VImage image = noise(40, 30).copy();
    // Set as metadata; libvips writes it into the EXIF data on save, which the decoder must then
    // read back.
    image.set("orientation", 6);
    const Decoded decoded = decode(jpeg_of(image, vips::VImage::option()));
    ASSERT_EQ(decoded.outcome, JpegOutcome::decoded);
    EXPECT_EQ(decoded.header.orientation, 6);
}

TEST(JpegRows, LeavesOtherFormatsAndCmykToAnotherDecoder) {
    init_vips_once();
    const vips::VImage picture = noise(20, 10);
    VipsBlob* blob = picture.pngsave_buffer();
    std::size_t length = 0;
    const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &length));
    const std::vector<std::uint8_t> png(data, data + length);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    // A PNG and empty input give not_handled rather than failed, leaving the bytes to another
    // decoder.
    EXPECT_EQ(decode(png).outcome, JpegOutcome::not_handled);
    EXPECT_EQ(decode({}).outcome, JpegOutcome::not_handled);

    // A fourth band is added and the image is relabelled CMYK. Such a JPEG must be passed on
    // without delivering a single row.
    const vips::VImage cmyk =
        picture.bandjoin(picture.extract_band(0))
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    const Decoded decoded = decode(jpeg_of(cmyk, vips::VImage::option()));
    EXPECT_EQ(decoded.outcome, JpegOutcome::not_handled);
    EXPECT_TRUE(decoded.pixels.empty());
}

// Writes the height and width of the first SOF segment.
void set_size(std::vector<std::uint8_t>& bytes, int width, int height) {
    // Starts after the two-byte start marker. After the two marker bytes come two length bytes and
    // one precision byte, so height sits at offsets 5–6 and width at 7–8, big-endian; 64000 is
    // written as 0xFA, 0x00. The bound keeps i + 8 in range.
    for (std::size_t i = 2; i + 8 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
            bytes[i + 5] = static_cast<std::uint8_t>(height >> 8);
            bytes[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
            bytes[i + 7] = static_cast<std::uint8_t>(width >> 8);
            bytes[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
            return;
        }
    // FAIL only leaves this helper; the calling test goes on with the bytes unchanged.
    FAIL() << "no SOF segment";
}

TEST(JpegRows, ASmallFileClaimingAHugePictureFailsBeforeAnyRow) {
    init_vips_once();
    std::vector<std::uint8_t> bytes = jpeg_of(noise(16, 16), vips::VImage::option());
    ASSERT_LT(bytes.size(), 2000u);
    // 64000 × 64000 is about 4.1 billion pixels, far over the pixel limit, and decoding must stop
    // before the start callback.
    set_size(bytes, 64000, 64000);
    JpegLimits limits; // 400 million pixels at most
    Decoded decoded = decode(bytes, limits);
    EXPECT_EQ(decoded.outcome, JpegOutcome::failed);
    EXPECT_FALSE(decoded.started);

    // 5000 × 16 is only 80,000 pixels, but one side is over max_side = 4096, so the side check
    // fails on its own.
    set_size(bytes, 5000, 16);
    limits.max_side = 4096;
    decoded = decode(bytes, limits);
    EXPECT_EQ(decoded.outcome, JpegOutcome::failed);
    EXPECT_FALSE(decoded.started);
}

TEST(JpegRows, DamagedDataFailsOnlyWhenWarningsAreFailures) {
    init_vips_once();
    std::vector<std::uint8_t> bytes = jpeg_of(noise(200, 200), vips::VImage::option());
    // Half the file is dropped; strict limits fail it, while the defaults still deliver 200 × 200
    // × 3 = 120,000 bytes.
    bytes.resize(bytes.size() / 2);
    JpegLimits strict;
    strict.warnings_fail = true;
    EXPECT_EQ(decode(bytes, strict).outcome, JpegOutcome::failed);
    // Lenient: libjpeg fills in what is missing; every row still arrives.
    const Decoded lenient = decode(bytes);
    EXPECT_EQ(lenient.outcome, JpegOutcome::decoded);
    EXPECT_EQ(lenient.pixels.size(), 200u * 200u * 3u);

    // The input begins like a JPEG, so it is failed rather than passed on as not_handled.
    std::vector<std::uint8_t> garbage{0xFF, 0xD8, 0xFF, 0xE0};
    garbage.resize(5000, 'x');
    EXPECT_EQ(decode(garbage).outcome, JpegOutcome::failed);
}

// A shrink on load gives libjpeg's reduced picture, sides rounded up; libvips' JPEG loader with the
// same shrink gives the same pixels, cut to the sides rounded down. For every kind of JPEG and for
// sides that do not divide; a shrink libjpeg does not make fails.
TEST(JpegRows, AShrinkOnLoadGivesLibvipsShrunkPixels) {
    init_vips_once();
    for (const JpegKind& c : jpeg_kinds(noise(333, 217))) {
        const std::vector<std::uint8_t> bytes = jpeg_of(c.image, c.options);
        for (int shrink : {1, 2, 4, 8}) {
            SCOPED_TRACE(std::string(c.name) + " 1/" + std::to_string(shrink));
            // libjpeg rounds up while libvips rounds down: 333 at 1/2 gives 167 decoded columns
            // against 166, and 217 at 1/8 gives 28 rows against 27.
            const int width = (333 + shrink - 1) / shrink;
            const int height = (217 + shrink - 1) / shrink;
            VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
            vips::VImage want =
                vips::VImage::jpegload_buffer(blob, vips::VImage::option()->set("shrink", shrink));
            vips_area_unref(VIPS_AREA(blob));
            if (want.interpretation() != VIPS_INTERPRETATION_sRGB)
                want = want.colourspace(VIPS_INTERPRETATION_sRGB);
            EXPECT_EQ(want.width(), 333 / shrink);
            EXPECT_EQ(want.height(), 217 / shrink);
            std::size_t length = 0;
            void* memory = want.write_to_memory(&length);
            const std::vector<std::uint8_t> want_pixels(static_cast<std::uint8_t*>(memory),
                                                        static_cast<std::uint8_t*>(memory) + length);
            g_free(memory);
            std::vector<std::uint8_t> got; // cut to libvips' sides
            int rows = 0;
            std::vector<std::uint8_t> line;
            const auto outcome = decode_jpeg_rows(
                bytes, {},
                [&](const JpegHeader& header) {
                    JpegWindow whole = whole_picture(header);
                    whole.shrink = shrink;
                    return std::optional{whole};
                },
                [&](const JpegRow& row) {
                    // Rows arrive in order from 0 at the rounded-up width. Only the first
                    // want.height() rows are kept, each cut to want.width() × 3 bytes.
                    EXPECT_EQ(row.y, rows++);
                    EXPECT_EQ(row.width, width);
                    if (row.y < want.height())
                        got.insert(got.end(), row.pixels,
                                   row.pixels + static_cast<std::size_t>(want.width()) * 3);
                },
                line);
            ASSERT_EQ(outcome, JpegOutcome::decoded);
            EXPECT_EQ(rows, height);
            EXPECT_TRUE(got == want_pixels);
        }
    }
    const std::vector<std::uint8_t> bytes = jpeg_of(noise(64, 64), vips::VImage::option());
    std::vector<std::uint8_t> line;
    EXPECT_EQ(decode_jpeg_rows(
                  bytes, {},
                  [](const JpegHeader& header) {
                      JpegWindow whole = whole_picture(header);
                      // A shrink of 3 is not one libjpeg makes, so the decoding fails.
                      whole.shrink = 3;
                      return std::optional{whole};
                  },
                  [](const JpegRow&) {}, line),
              JpegOutcome::failed);
}

// A file cut short fails when truncation does, a stop or a deadline past fails the decoding between
// rows; without them the same file decodes.
TEST(JpegRows, TruncationStopAndDeadlineFailTheDecoding) {
    init_vips_once();
    const std::vector<std::uint8_t> whole = jpeg_of(noise(300, 300), vips::VImage::option());
    std::vector<std::uint8_t> cut = whole;
    cut.resize(cut.size() / 2);
    JpegLimits truncation;
    truncation.truncation_fails = true;
    // Cut in half: truncation_fails turns the cut into a failure, the whole file still decodes,
    // and without the flag the cut file decodes too.
    EXPECT_EQ(decode(cut, truncation).outcome, JpegOutcome::failed);
    EXPECT_EQ(decode(whole, truncation).outcome, JpegOutcome::decoded);
    EXPECT_EQ(decode(cut).outcome, JpegOutcome::decoded);

    // A stop flag already set, or a deadline a second in the past, fails decoding of a file that
    // decodes when neither applies.
    std::atomic<bool> stop{true};
    JpegLimits stopped;
    stopped.stop = &stop;
    EXPECT_EQ(decode(whole, stopped).outcome, JpegOutcome::failed);
    stop = false;
    EXPECT_EQ(decode(whole, stopped).outcome, JpegOutcome::decoded);
    JpegLimits late;
    late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(decode(whole, late).outcome, JpegOutcome::failed);
}

TEST(JpegRows, AProgressiveFileBeyondItsScanOrMemoryBudgetFails) {
    init_vips_once();
    const std::vector<std::uint8_t> bytes =
        jpeg_of(noise(600, 600), vips::VImage::option()->set("interlace", true));
    JpegLimits few_scans;
    // The progressive file has more scans than 2, so the scan budget is exceeded.
    few_scans.max_scans = 2;
    EXPECT_EQ(decode(bytes, few_scans).outcome, JpegOutcome::failed);
    // All coefficients of 600 x 600 x 3 take about 2 MB.
    JpegLimits little_memory;
    // 256 << 10 is 262,144 bytes. 600 × 600 × 3 coefficients at two bytes each is about 2.16 MB,
    // so the memory budget is far too small.
    little_memory.max_memory = 256 << 10;
    EXPECT_EQ(decode(bytes, little_memory).outcome, JpegOutcome::failed);
    EXPECT_EQ(decode(bytes).outcome, JpegOutcome::decoded);
}

// Returning no window from the start callback refuses the picture: decoding fails and no row is
// delivered.
TEST(JpegRows, StartMayRefuseThePicture) {
    init_vips_once();
    std::vector<std::uint8_t> line;
    int rows = 0;
    const auto outcome = decode_jpeg_rows(
        jpeg_of(noise(8, 8), vips::VImage::option()), {},
        [](const JpegHeader&) -> std::optional<JpegWindow> { return std::nullopt; },
        [&](const JpegRow&) { ++rows; }, line);
    EXPECT_EQ(outcome, JpegOutcome::failed);
    EXPECT_EQ(rows, 0);
}

// An APP1 EXIF block with one directory of `entries` (tag, type, count, value), in either byte order.
struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
};

// The block is "Exif" and two zero bytes, then the byte-order mark, 42, and the offset 8 of the
// single directory, counted from the mark. Then come the entry count, 12 bytes per entry and a
// zero next-directory offset; put writes the low byte first when little is set.
std::vector<std::uint8_t> exif_block(bool little, const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> out{'E', 'x', 'i', 'f', 0, 0};
    auto put = [&](std::uint32_t value, int length) {
        for (int i = 0; i < length; ++i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * (little ? i : length - 1 - i))));
    };
    out.push_back(little ? 'I' : 'M');
    out.push_back(little ? 'I' : 'M');
    put(42, 2);
    put(8, 4);
    put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        // A short sits in the first two bytes of the value field.
        if (e.type == 3) {
            put(e.value, 2);
            put(0, 2);
        } else {
            put(e.value, 4);
        }
    }
    put(0, 4);
    return out;
}

TEST(ExifOrientation, TheFirstValueOfTheFirstDirectorysEntryFrom1To8) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> block;
        int expected;
    };
    // Dropping 16 bytes removes the zero next-directory offset and the whole 12-byte orientation
    // entry.
    std::vector<std::uint8_t> cut = exif_block(true, {{0x010F, 2, 4, 0}, {0x0112, 3, 1, 8}});
    cut.resize(cut.size() - 16); // the orientation entry is cut off
    std::vector<std::uint8_t> far = exif_block(true, {{0x0112, 3, 1, 6}});
    // Index 10 is the low byte of the little-endian directory offset, so the directory moves to
    // 240, past the end of the block.
    far[10] = 0xF0; // the directory lies beyond the block
    // Values that do not fit in the entry lie where it points: after the directory (8 + 2 + 12 + 4).
    std::vector<std::uint8_t> elsewhere = exif_block(true, {{0x0112, 3, 3, 26}});
    // Three little-endian shorts, 6, 1 and 1, at offset 26; the first is the one read. The entry's
    // value field, 26 followed by two zero bytes, reads as that offset.
    elsewhere.insert(elsewhere.end(), {6, 0, 1, 0, 1, 0});
    // Only 1 to 8 are accepted. Zero, 9, a text entry, an entry with no values, cut data, data
    // beyond the block and a missing header all give 1, while a long or the first of several
    // shorts is read.
    const Case cases[] = {
        {"little-endian", exif_block(true, {{0x010F, 2, 4, 0}, {0x0112, 3, 1, 6}}), 6},
        {"big-endian", exif_block(false, {{0x0112, 3, 1, 3}}), 3},
        {"none", exif_block(true, {{0x010F, 2, 4, 0}}), 1},
        {"out of range", exif_block(true, {{0x0112, 3, 1, 9}}), 1},
        {"zero", exif_block(false, {{0x0112, 3, 1, 0}}), 1},
        {"a long", exif_block(true, {{0x0112, 4, 1, 6}}), 6},
        {"a long, big-endian", exif_block(false, {{0x0112, 4, 1, 5}}), 5},
        {"two shorts", exif_block(true, {{0x0112, 3, 2, 8}}), 8},
        {"three shorts, after the directory", elsewhere, 6},
        {"three shorts, beyond the block", exif_block(true, {{0x0112, 3, 3, 1000}}), 1},
        {"text", exif_block(true, {{0x0112, 2, 1, 6}}), 1},
        {"no values", exif_block(true, {{0x0112, 3, 0, 6}}), 1},
        {"cut", cut, 1},
        {"directory beyond the block", far, 1},
        {"no EXIF header", {'J', 'F', 'I', 'F', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0}, 1},
        {"empty", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exif_orientation(c.block), c.expected);
    }
}

// Whether the entry has the one form every reader honours (one short): a photo whose entry has
// another form is turned by the thumbnail maker, and must be turned by whoever shows it.
TEST(ExifOrientation, TellsTheStandardFormFromTheOthers) {
    // one_short stays true where no usable entry was found, as with none, empty, or a long of 12
    // out of range. A long holding 1 is still reported as not one short.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> block;
        int value;
        bool one_short;
    };
    const Case cases[] = {
        {"one short", exif_block(true, {{0x0112, 3, 1, 6}}), 6, true},
        {"one short, big-endian", exif_block(false, {{0x0112, 3, 1, 8}}), 8, true},
        {"a long", exif_block(true, {{0x0112, 4, 1, 6}}), 6, false},
        {"a signed long", exif_block(true, {{0x0112, 9, 1, 6}}), 6, false},
        {"a signed long, big-endian", exif_block(false, {{0x0112, 9, 1, 3}}), 3, false},
        {"a signed short", exif_block(true, {{0x0112, 8, 1, 6}}), 6, false},
        {"two shorts", exif_block(true, {{0x0112, 3, 2, 6}}), 6, false},
        {"a long of 1", exif_block(true, {{0x0112, 4, 1, 1}}), 1, false},
        {"a long out of range", exif_block(true, {{0x0112, 9, 1, 12}}), 1, true},
        {"none", exif_block(true, {{0x010F, 2, 4, 0}}), 1, true},
        {"empty", {}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExifOrientation found = exif_orientation_entry(c.block);
        EXPECT_EQ(found.value, c.value);
        EXPECT_EQ(found.one_short, c.one_short);
    }
}

TEST(JpegExifBlock, FindsTheFirstExifSegmentBeforeTheScan) {
    const std::vector<std::uint8_t> exif = exif_block(true, {{0x0112, 9, 1, 6}});
    // The length field is big-endian and counts its own two bytes, hence body size + 2.
    const auto segment = [](std::uint8_t marker, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> out{0xFF, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
                                      static_cast<std::uint8_t>((body.size() + 2) & 0xFF)};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // Each head begins with the JPEG start marker and is followed by the given segments.
    const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out{0xFF, 0xD8};
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<std::uint8_t> jfif = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    // An APP1 segment without the "Exif" header, which the search must skip.
    const std::vector<std::uint8_t> xmp = segment(0xE1, {'h', 't', 't', 'p', ':', '/', '/'});
    const std::vector<std::uint8_t> scan = {0xFF, 0xDA, 0, 2};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> head;
        bool found;
    };
    std::vector<std::uint8_t> cut = join({jfif, segment(0xE1, exif)});
    // Drops 3 bytes, so the EXIF segment ends before the length it declares and is not found.
    cut.resize(cut.size() - 3);
    const Case cases[] = {
        {"right after the start", join({segment(0xE1, exif)}), true},
        {"after JFIF and an XMP segment", join({jfif, xmp, segment(0xE1, exif)}), true},
        {"after the scan", join({jfif, scan, segment(0xE1, exif)}), false},
        {"cut short", cut, false},
        {"not a JPEG", std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block found holds a signed long 6, so the value is 6 but one_short is false.
        const std::span<const std::uint8_t> block = jpeg_exif_block(c.head);
        EXPECT_EQ(!block.empty(), c.found);
        if (c.found) {
            EXPECT_EQ(exif_orientation_entry(block).value, 6);
            EXPECT_FALSE(exif_orientation_entry(block).one_short);
        }
    }
}

} // namespace
} // namespace velmora
