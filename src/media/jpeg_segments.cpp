/*
 * Walks a JPEG's header segment by segment from bytes read at offsets, ending at the first
 * start-of-scan, an end-of-image marker, a stop asked by the visitor, or a limit.
 * jpeg_bytes_source wraps bytes in memory as such a source. walk_jpeg_segments reads four bytes at
 * each position (the 0xFF, the marker, the two length bytes) and jumps by the length, so bytes
 * inside a segment's body are never read as markers. Stray bytes between segments are refused or
 * skipped to the next 0xFF, as the limits say.
 */
#include "media/jpeg_segments.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora {

namespace {

// Markers that stand alone, without a length: the start of the image, the restart markers and TEM.
bool without_length(std::uint8_t marker) {
    return marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

} // namespace

JpegSource jpeg_bytes_source(std::span<const std::uint8_t> bytes) {
    return {bytes.size(),
            [bytes](std::uint64_t offset, std::uint8_t* out, std::size_t n) -> std::optional<std::size_t> {
                // An offset at or past the end copies nothing rather than failing, so the walk
                // reports the bytes as cut, not as unreadable.
                if (offset >= bytes.size())
                    return 0;
                const auto count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size() - offset));
                std::memcpy(out, bytes.data() + offset, count);
                return count;
            }};
}

JpegWalk walk_jpeg_segments(const JpegSource& source, const JpegWalkLimits& limits,
                            const std::function<bool(const JpegSegment&)>& visit) {
    JpegWalk out;
    // Records how the walk ended and returns the result, so each exit is one line; out.segment is
    // filled only before the stopped and scan ends.
    const auto ended = [&out](JpegWalkEnd end) {
        out.end = end;
        return out;
    };
    std::array<std::uint8_t, 4> head{};
    // The bytes at `at`, up to 4: how many there are; nothing when the read fails.
    const auto read_head = [&](std::uint64_t at) -> std::optional<std::size_t> {
        if (at >= source.size)
            return 0;
        // At most four bytes, fewer near the end: at offset size - 1 only one byte is read.
        return source.read(at, head.data(),
                           static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), source.size - at)));
    };
    // Where the search for the next 0xFF stops: the end of the bytes or the limit, whichever comes first.
    const std::uint64_t search_end = std::min(source.size, limits.max_offset);
    bool read_failed = false;
    // The offset of the first 0xFF at or after `from`, below search_end; nothing when there is none
    // there or a read fails (read_failed).
    const auto next_ff = [&](std::uint64_t from) -> std::optional<std::uint64_t> {
        std::array<std::uint8_t, 4096> buffer{};
        while (from < search_end) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), search_end - from));
            const std::optional<std::size_t> got = source.read(from, buffer.data(), want);
            // Set on every read because both a failed read and a search that finds no 0xFF answer
            // nullopt; the caller tells them apart by this flag.
            read_failed = !got;
            if (!got)
                return std::nullopt;
            const auto* ff = std::find(buffer.data(), buffer.data() + *got, 0xFF);
            if (ff != buffer.data() + *got)
                return from + static_cast<std::uint64_t>(ff - buffer.data());
            // A short read means the bytes end before `want`, so there is nothing more to search.
            if (*got < want)
                return std::nullopt;
            from += want;
        }
        return std::nullopt;
    };

    std::optional<std::size_t> got = read_head(0);
    if (!got)
        return ended(JpegWalkEnd::unreadable);
    // One byte or none, or any other start, is malformed rather than cut.
    if (*got < 2 || head[0] != 0xFF || head[1] != 0xD8)
        return ended(JpegWalkEnd::malformed);
    std::uint64_t pos = 2;
    int segments = 0;
    // Consecutive fill bytes before one marker; reset at each real marker and after each run of
    // stray bytes.
    std::uint64_t fill = 0;
    for (;;) {
        // The end of the bytes is looked at before the limit, so bytes that end exactly at the
        // limit give cut.
        if (pos >= source.size)
            return ended(JpegWalkEnd::cut);
        if (pos >= limits.max_offset)
            return ended(JpegWalkEnd::bounds);
        got = read_head(pos);
        if (!got)
            return ended(JpegWalkEnd::unreadable);
        // A 0xFF as the very last byte leaves its marker unread: cut. A lone byte other than 0xFF
        // goes on to the stray test.
        if (*got == 0 || (head[0] == 0xFF && *got < 2))
            return ended(JpegWalkEnd::cut);
        // Only in skip mode does a 0xFF followed by 0x00 count as stray.
        const bool stray = head[0] != 0xFF || (limits.strays == JpegStrays::skip && head[1] == 0x00);
        if (stray) {
            if (limits.strays == JpegStrays::refuse)
                return ended(JpegWalkEnd::malformed);
            if (++segments > limits.max_segments)
                return ended(JpegWalkEnd::bounds);
            // For a 0xFF 0x00 pair the search starts past that 0xFF, else it would find the same
            // byte again and never advance.
            const std::optional<std::uint64_t> ff = next_ff(head[0] == 0xFF ? pos + 1 : pos);
            if (read_failed)
                return ended(JpegWalkEnd::unreadable);
            if (!ff)
                return ended(search_end == source.size ? JpegWalkEnd::cut : JpegWalkEnd::bounds);
            pos = *ff;
            fill = 0;
            continue;
        }
        const std::uint8_t marker = head[1];
        // With FF FF E1 at pos, the first 0xFF counts as fill and pos moves by one, so the next
        // read sees FF E1.
        if (marker == 0xFF) { // a fill byte
            if (++fill > limits.max_fill)
                return ended(JpegWalkEnd::malformed);
            pos += 1;
            continue;
        }
        fill = 0;
        // Every real marker counts, those without a length too: with max_segments 1024, the 1025th
        // ends the walk.
        if (++segments > limits.max_segments)
            return ended(JpegWalkEnd::bounds);
        if (without_length(marker)) {
            pos += 2;
            continue;
        }
        if (marker == 0xD9)
            return ended(JpegWalkEnd::image_end);
        // The two length bytes are needed; fewer than four bytes read means the bytes end inside
        // them.
        if (*got < 4)
            return ended(JpegWalkEnd::cut);
        // Big-endian, counting the length bytes themselves: FF E1 00 10 at offset 100 gives length
        // 16, body at 104 and end at 118.
        const JpegSegment segment{marker, pos, (std::uint64_t{head[2]} << 8) | head[3]};
        if (segment.length < 2)
            return ended(JpegWalkEnd::malformed);
        // A start-of-scan is never shown to `visit`: the walk ends there, as cut when its own
        // bytes run past the end.
        if (marker == 0xDA) {
            out.segment = segment;
            return ended(segment.end() > source.size ? JpegWalkEnd::cut : JpegWalkEnd::scan);
        }
        // The visitor sees the segment before its end is checked against the size, so its body may
        // lie partly beyond the bytes.
        if (visit && visit(segment)) {
            out.segment = segment;
            return ended(JpegWalkEnd::stopped);
        }
        if (segment.end() > source.size)
            return ended(JpegWalkEnd::cut);
        // The next marker is due right after the body.
        pos = segment.end();
    }
}

} // namespace velmora
