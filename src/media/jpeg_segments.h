// The segments of a JPEG's header, walked from its start-of-image marker by their lengths as a decoder
// reads them, so that the markers inside a segment (an EXIF preview with its own end marker, binary
// metadata) are never taken for the picture's own. The one walker of every reader of a JPEG's header:
// the thumbnail maker's frame size, the viewer's orientation, the integrity check's first scan. Each
// reads its own bytes (a descriptor, bytes in memory, a stdio stream) and stops at its own marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>

namespace velmora {

// The bytes a walk reads: `size` of them, read at offsets. `read` copies up to `n` bytes from `offset`
// (below `size`) into `out` and answers how many it copied, fewer only where the bytes end, or nothing
// when the read fails.
struct JpegSource {
    std::uint64_t size = 0;
    std::function<std::optional<std::size_t>(std::uint64_t offset, std::uint8_t* out, std::size_t n)> read;
};

// Bytes in memory; the span must outlive the source.
JpegSource jpeg_bytes_source(std::span<const std::uint8_t> bytes);

// One marker of the header: `marker` the byte after its 0xFF, `at` where that 0xFF stands, `length` its
// length field (the two length bytes and the body), 0 for a marker without one.
struct JpegSegment {
    std::uint8_t marker = 0;
    std::uint64_t at = 0;
    std::uint64_t length = 0;

    std::uint64_t body() const { return at + 4; }
    std::uint64_t end() const { return at + 2 + length; }
};

// Bytes where a marker is due: they end the walk, or they are skipped up to the next 0xFF as a decoder
// does (a 0xFF followed by 0x00 among them).
enum class JpegStrays { refuse, skip };

// How far a walk goes. Every marker met and every run of stray bytes skipped counts as one segment;
// fill bytes (0xFF before a marker's own 0xFF) are bounded for each marker; a marker is looked for
// only where it starts before `max_offset`.
struct JpegWalkLimits {
    int max_segments = 1024;
    std::uint64_t max_offset = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max_fill = 4096;
    JpegStrays strays = JpegStrays::refuse;
};

enum class JpegWalkEnd {
    stopped,    // `visit` stopped the walk at `segment`
    scan,       // `segment` is the first start-of-scan, whole: the coded data begins at its end()
    image_end,  // an end-of-image marker before any scan
    cut,        // the bytes end inside the header
    malformed,  // no start-of-image marker first, stray bytes refused, a length below 2, too many fill bytes
    bounds,     // the segments or bytes of the limits walked before any scan
    unreadable, // a read failed
};

struct JpegWalk {
    JpegWalkEnd end = JpegWalkEnd::malformed;
    JpegSegment segment; // with `stopped` and `scan`
};

// Walks from the start-of-image marker at offset 0 to the first start-of-scan. `visit`, when given,
// sees each segment with a length before it, once its length is read and before the segment is known
// to be whole, and answers true to end the walk there. Reads 4 bytes at each marker and fill byte, and
// stray bytes in steps of 4 KiB below `max_offset`. Any thread, as the source allows.
JpegWalk walk_jpeg_segments(const JpegSource& source, const JpegWalkLimits& limits,
                            const std::function<bool(const JpegSegment&)>& visit = {});

} // namespace velmora
