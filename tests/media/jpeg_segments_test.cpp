// The one walker of a JPEG's header segments: where it ends on whole, cut and odd headers, under each
// caller's rules (stray bytes refused or skipped, its limits, its own stopping marker).
#include "media/jpeg_segments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one header segment: 0xFF, the marker, then a big-endian length that counts its own two
// bytes plus the body. A 14-byte body gives length 16, written 0x00 0x10.
Bytes header_segment(std::uint8_t marker, const Bytes& body) {
    Bytes out{0xFF, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
              static_cast<std::uint8_t>((body.size() + 2) & 0xFF)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Concatenates the parts in the order given. An empty list gives no bytes.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Keeps the leading `keep` bytes to make a cut file; `keep` must not exceed the size.
Bytes first(const Bytes& bytes, std::size_t keep) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
}

const Bytes kStart{0xFF, 0xD8};
const Bytes kEnd{0xFF, 0xD9};
// A 14-byte body, so 18 bytes in all. The EXIF segment below is 66 bytes (a 62-byte body), so the
// tables start at 2 + 18 + 66 = 86.
const Bytes kJfif = header_segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
// An EXIF segment whose preview holds a whole small JPEG: its own start, scan and end markers.
const Bytes kExif = header_segment(0xE1, joined({{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A},
                                                 kStart,
                                                 header_segment(0xDA, {1, 2}),
                                                 {0x55, 0xAA},
                                                 kEnd,
                                                 Bytes(40, 0)}));
// A 65-byte body, so 69 bytes in all; the frame starts at 86 + 69 = 155.
const Bytes kTables = header_segment(0xDB, Bytes(65, 1));
// 13 bytes in all, so the scan header starts at 155 + 13 = 168.
const Bytes kFrame = header_segment(0xC0, {8, 0, 48, 0, 64, 1, 1, 0x11, 0});
const Bytes kScan = header_segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
// Entropy-coded bytes after the scan header, with a stuffed 0xFF 0x00 and a restart marker. A walk
// ending at the scan never reaches them.
const Bytes kData{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};

// One row of the table: the bytes, the caller's limits and stopping marker, and the end expected.
struct WalkCase {
    const char* name;
    Bytes bytes;
    JpegWalkLimits limits;
    std::optional<std::uint8_t> stop_at; // the caller's stopping marker, if any
    JpegWalkEnd end;
    std::uint8_t marker = 0; // with `stopped` and `scan`: the segment's marker and place
    // Checked only for the `scan` and `stopped` ends; left at zero otherwise.
    std::size_t at = 0;
};

TEST(JpegSegments, EachWalkEndsWhereTheHeaderSays) {
    const Bytes whole = joined({kStart, kJfif, kExif, kTables, kFrame, kScan, kData, kEnd});
    // 2 + 18 + 66 + 69 = 155.
    const std::size_t frame_at = 2 + kJfif.size() + kExif.size() + kTables.size();
    const std::size_t scan_at = frame_at + kFrame.size();
    // 2 + 18 + 66 - 40 = 46, just past the preview's end marker inside the EXIF segment. A file
    // cut there must read as cut, not as an image end.
    const std::size_t preview_end = 2 + kJfif.size() + kExif.size() - 40;
    JpegWalkLimits skip;
    skip.strays = JpegStrays::skip;
    JpegWalkLimits three_segments;
    three_segments.max_segments = 3;
    JpegWalkLimits before_tables;
    // 86, where the tables segment starts, so reaching the frame goes past the limit.
    before_tables.max_offset = 2 + kJfif.size() + kExif.size();
    JpegWalkLimits skip_into_strays = skip;
    // 91, five bytes into the ten stray bytes after the EXIF segment, so the search past them
    // meets the limit.
    skip_into_strays.max_offset = 2 + kJfif.size() + kExif.size() + 5;
    JpegWalkLimits few_fill;
    // Eight fill bytes pass; the nine of `more_fill` make the file malformed.
    few_fill.max_fill = 8;
    const Bytes stray(10, 0x20);
    const Bytes fill(8, 0xFF);
    const Bytes more_fill(9, 0xFF);
    const Bytes alone{0xFF, 0xD3, 0xFF, 0x01}; // a restart marker and TEM: no length
    // In "cut short", the frame's marker and length are present but only two body bytes are. The
    // segment is still handed to the caller from its header, so the stop comes before the cut
    // shows.
    const std::vector<WalkCase> cases = {
        {"to the first scan, past a preview's markers", whole, {}, {}, JpegWalkEnd::scan, 0xDA, scan_at},
        {"stopped at the caller's marker", whole, {}, 0xC0, JpegWalkEnd::stopped, 0xC0, frame_at},
        {"stopped at a segment cut short",
         first(whole, frame_at + 6),
         {},
         0xC0,
         JpegWalkEnd::stopped,
         0xC0,
         frame_at},
        {"a marker the caller never meets", whole, {}, 0xC4, JpegWalkEnd::scan, 0xDA, scan_at},
        {"an end marker before any scan",
         joined({kStart, kJfif, kEnd, kFrame, kScan}),
         {},
         {},
         JpegWalkEnd::image_end},
        {"cut after the start marker", kStart, {}, {}, JpegWalkEnd::cut},
        {"cut at the preview's end", first(whole, preview_end), {}, {}, JpegWalkEnd::cut},
        {"cut between two segments", first(whole, frame_at), {}, {}, JpegWalkEnd::cut},
        {"cut inside a segment's length", first(whole, frame_at + 3), {}, {}, JpegWalkEnd::cut},
        {"cut inside the scan's segment", first(whole, scan_at + 5), {}, {}, JpegWalkEnd::cut},
        {"no start marker", joined({{0xFF, 0xD9}, kJfif}), {}, {}, JpegWalkEnd::malformed},
        {"a length below 2", joined({kStart, {0xFF, 0xE1, 0, 1}, kFrame}), {}, {}, JpegWalkEnd::malformed},
        {"stray bytes refused",
         joined({kStart, kJfif, stray, kFrame, kScan}),
         {},
         {},
         JpegWalkEnd::malformed},
        {"stray bytes skipped",
         joined({kStart, kJfif, stray, kFrame, kScan}),
         skip,
         {},
         JpegWalkEnd::scan,
         0xDA,
         2 + kJfif.size() + stray.size() + kFrame.size()},
        {"0xFF 0x00 skipped as stray bytes",
         joined({kStart, kJfif, {0xFF, 0x00, 0x20}, kFrame, kScan}),
         skip,
         {},
         JpegWalkEnd::scan,
         0xDA,
         2 + kJfif.size() + 3 + kFrame.size()},
        {"stray bytes to the end", joined({kStart, kJfif, stray}), skip, {}, JpegWalkEnd::cut},
        {"stray bytes to the limit",
         joined({kStart, kJfif, kExif, stray, kFrame}),
         skip_into_strays,
         {},
         JpegWalkEnd::bounds},
        {"fill bytes",
         joined({kStart, fill, kFrame, kScan}),
         few_fill,
         {},
         JpegWalkEnd::scan,
         0xDA,
         2 + fill.size() + kFrame.size()},
        {"too many fill bytes",
         joined({kStart, more_fill, kFrame, kScan}),
         few_fill,
         {},
         JpegWalkEnd::malformed},
        {"markers without a length",
         joined({kStart, alone, kFrame, kScan}),
         {},
         {},
         JpegWalkEnd::scan,
         0xDA,
         2 + alone.size() + kFrame.size()},
        {"past the segments allowed", whole, three_segments, {}, JpegWalkEnd::bounds},
        {"past the bytes allowed", whole, before_tables, {}, JpegWalkEnd::bounds},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The callback asks to stop only at the case's marker; with no stopping marker it never
        // stops.
        const JpegWalk walk =
            walk_jpeg_segments(jpeg_bytes_source(c.bytes), c.limits, [&](const JpegSegment& segment) {
                return c.stop_at && segment.marker == *c.stop_at;
            });
        EXPECT_EQ(walk.end, c.end);
        // Only these two ends report a segment, so the other ends check `end` alone.
        if (c.end == JpegWalkEnd::scan || c.end == JpegWalkEnd::stopped) {
            EXPECT_EQ(walk.segment.marker, c.marker);
            EXPECT_EQ(walk.segment.at, c.at);
        }
    }
    // The caller sees the segments with a length, in order, with their places; the preview's markers,
    // inside the EXIF segment, never.
    std::vector<JpegSegment> visited;
    // A callback that always returns false collects every segment the walk hands over.
    walk_jpeg_segments(jpeg_bytes_source(whole), {}, [&](const JpegSegment& segment) {
        visited.push_back(segment);
        return false;
    });
    // JFIF, EXIF, tables and frame. The scan that ends the walk is not handed over, nor the
    // preview's markers.
    ASSERT_EQ(visited.size(), 4u);
    const std::uint8_t markers[] = {0xE0, 0xE1, 0xDB, 0xC0};
    // Starts just past the start marker. With no gaps in the fixture, each segment's end() is
    // where the next one starts.
    std::uint64_t at = 2;
    for (std::size_t i = 0; i < visited.size(); ++i) {
        EXPECT_EQ(visited[i].marker, markers[i]);
        EXPECT_EQ(visited[i].at, at);
        at = visited[i].end();
    }
    // 155 + 13 = 168, the scan's place.
    EXPECT_EQ(at, frame_at + kFrame.size());
}

// A read that fails ends the walk as unreadable, never as a cut or a scan: at the start, at a marker,
// in a search past stray bytes.
TEST(JpegSegments, AFailedReadIsUnreadable) {
    const Bytes whole = joined({kStart, kJfif, kExif, kTables, kFrame, kScan, kData, kEnd});
    // A hundred stray bytes from 20 to 119, so a failure at 70 lands mid-search.
    const Bytes strays = joined({kStart, kJfif, Bytes(100, 0x20), kFrame, kScan});
    JpegWalkLimits skip;
    skip.strays = JpegStrays::skip;
    const struct {
        const char* name;
        const Bytes& bytes;
        // Start marker: 1. JFIF ends at 20, so the EXIF header read at 20..23 passes 22.
        std::uint64_t fails_from; // a read reaching this byte fails
        JpegWalkLimits limits;
    } cases[] = {
        {"the start", whole, 1, {}},
        {"a marker", whole, 2 + kJfif.size() + 2, {}},
        {"a marker, stray bytes skipped", whole, 2 + kJfif.size() + kExif.size() + 2, skip},
        {"the search past stray bytes", strays, 2 + kJfif.size() + 50, skip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JpegSource inner = jpeg_bytes_source(c.bytes);
        // Same size as the bytes. Any read whose range reaches `fails_from` answers nothing, and
        // every other read goes to the real bytes, so only the chosen place fails.
        const JpegSource failing{c.bytes.size(), [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
                                     return offset + n > c.fails_from ? std::nullopt
                                                                      : inner.read(offset, out, n);
                                 }};
        // Called without a callback: the walk runs to its own end, and every case must end as
        // unreadable.
        EXPECT_EQ(walk_jpeg_segments(failing, c.limits).end, JpegWalkEnd::unreadable);
    }
}

} // namespace
} // namespace velmora
