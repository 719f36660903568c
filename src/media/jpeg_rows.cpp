/*
 * Decodes JPEG bytes row by row into RGB through libjpeg. It also reads the EXIF orientation and
 * loads JPEG files. decode_jpeg_rows checks the signature, installs the ErrorTrap hooks and a
 * guard that destroys the decompressor, then hands over to run. run reads the header, checks the
 * limits, lets `start` choose a shrink and an output window, crops and skips to that window, and
 * passes each row to `row` through the one reused `line` buffer. Any libjpeg error, a refused
 * warning, too many scans, the stop flag or the deadline jumps back into run, which then returns
 * failed.
 */
#include "media/jpeg_rows.h"

#include "core/real_dir.h"
#include "media/jpeg_segments.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

namespace velmora {

namespace {

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the decoding's
// start. No C++ object with a destructor lives in the frames it jumps over (only libjpeg's C frames).
struct ErrorTrap {
    // Must stay the first member: trap_of turns the jpeg_error_mgr pointer that libjpeg holds back
    // into the whole ErrorTrap.
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    // Any warning aborts the decoding, while truncation_fails aborts only on the
    // premature-end-of-data warning.
    bool warnings_fail = false;
    bool truncation_fails = false;
    // Checked by on_progress against the count of scans read, so a progressive file with more
    // scans fails.
    int max_scans = 0;
    const std::atomic<bool>* stop = nullptr;
    std::chrono::steady_clock::time_point deadline;
};

ErrorTrap& trap_of(j_common_ptr info) {
    return *reinterpret_cast<ErrorTrap*>(info->err);
}

[[noreturn]] void on_error(j_common_ptr info) {
    std::longjmp(trap_of(info).jump, 1);
}

void on_message(j_common_ptr info, int level) {
    // Level -1 is a warning (damaged data); higher levels are trace messages, never shown.
    if (level >= 0)
        return;
    if (trap_of(info).warnings_fail ||
        (trap_of(info).truncation_fails && info->err->msg_code == JWRN_JPEG_EOF))
        std::longjmp(trap_of(info).jump, 1);
    ++info->err->num_warnings;
}

// libjpeg calls this periodically while decoding, so the stop flag and the deadline are only
// noticed at these calls.
void on_progress(j_common_ptr info) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    const ErrorTrap& trap = trap_of(info);
    if (decompress->input_scan_number > trap.max_scans || (trap.stop != nullptr && trap.stop->load()) ||
        std::chrono::steady_clock::now() >= trap.deadline)
        std::longjmp(trap_of(info).jump, 1);
}

// The first APP1 segment that holds EXIF, if any.
std::span<const std::uint8_t> exif_segment(j_decompress_ptr info) {
    // marker_list holds only the markers saved by jpeg_save_markers in run, so these are APP1
    // segments.
    for (jpeg_saved_marker_ptr marker = info->marker_list; marker; marker = marker->next)
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6 &&
            std::memcmp(marker->data, "Exif\0\0", 6) == 0)
            return {marker->data, marker->data_length};
    return {};
}

// The decoding proper. setjmp is here, so this function keeps no object with a destructor; `info` is
// destroyed by the caller on every way out.
JpegOutcome run(jpeg_decompress_struct& info, ErrorTrap& trap, std::span<const std::uint8_t> bytes,
                const JpegLimits& limits,
                const std::function<std::optional<JpegWindow>(const JpegHeader&)>& start,
                const std::function<void(const JpegRow&)>& row, std::vector<std::uint8_t>& line) {
    // Nonzero when a hook jumped back; whichever step was running, the outcome is failed.
    if (setjmp(trap.jump) != 0)
        return JpegOutcome::failed;
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    info.mem->max_memory_to_use = static_cast<long>(limits.max_memory);
    // Keeps APP1 bodies of up to 0xFFFF bytes so exif_segment can find the EXIF after
    // jpeg_read_header.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
        return JpegOutcome::failed;
    // In double so the product cannot overflow: 65535 × 65535 gives about 4.29e9, compared exactly
    // with max_pixels.
    const auto width = static_cast<double>(info.image_width);
    const auto height = static_cast<double>(info.image_height);
    if (width < 1 || height < 1 || width > limits.max_side || height > limits.max_side ||
        width * height > limits.max_pixels)
        return JpegOutcome::failed;
    // Other colour spaces, such as CMYK, count as not handled rather than failed.
    if (info.jpeg_color_space != JCS_GRAYSCALE && info.jpeg_color_space != JCS_YCbCr &&
        info.jpeg_color_space != JCS_RGB)
        return JpegOutcome::not_handled;
    info.out_color_space = JCS_RGB;
    JpegHeader header;
    header.width = static_cast<int>(info.image_width);
    header.height = static_cast<int>(info.image_height);
    header.orientation = exif_orientation(exif_segment(&info));
    header.components = info.num_components;
    header.multiscan = jpeg_has_multiple_scans(&info) != 0;
    // start sees the full-size header and answers with a shrink and a window in shrunk output
    // coordinates; nullopt refuses the picture.
    const std::optional<JpegWindow> wanted = start(header);
    if (!wanted)
        return JpegOutcome::failed;
    if (wanted->shrink != 1 && wanted->shrink != 2 && wanted->shrink != 4 && wanted->shrink != 8)
        return JpegOutcome::failed;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(wanted->shrink);
    // Computes the shrunk size, rounding up: 4000 × 3000 with shrink 4 gives 1000 × 750.
    jpeg_calc_output_dimensions(&info);
    const int out_width = static_cast<int>(info.output_width);
    const int out_height = static_cast<int>(info.output_height);
    // The window with its margin, within the picture; an empty window (or one beside the picture)
    // decodes nothing.
    const int left = std::clamp(wanted->left - kJpegWindowMargin, 0, out_width);
    // Clamping against `left` and `top` keeps right ≥ left and bottom ≥ top even for a window
    // beside the picture.
    const int right = std::clamp(wanted->right + kJpegWindowMargin, left, out_width);
    const int top = std::clamp(wanted->top - kJpegWindowMargin, 0, out_height);
    const int bottom = std::clamp(wanted->bottom + kJpegWindowMargin, top, out_height);
    // An empty requested window decodes nothing even when its margin would not be empty; the
    // decompressor is reset, row is never called, and the outcome is still decoded.
    if (wanted->right <= wanted->left || wanted->bottom <= wanted->top || right <= left || bottom <= top) {
        jpeg_abort_decompress(&info);
        return JpegOutcome::decoded;
    }
    jpeg_start_decompress(&info);
    // Confirms that starting the decompression kept the three RGB components and the size computed
    // before.
    if (info.output_components != 3 || static_cast<int>(info.output_width) != out_width ||
        static_cast<int>(info.output_height) != out_height)
        return JpegOutcome::failed;
    // libjpeg widens the columns to whole blocks and says which it gives.
    JDIMENSION first_column = static_cast<JDIMENSION>(left);
    JDIMENSION columns = static_cast<JDIMENSION>(right - left);
    // Cropping can move first_column left and widen columns, so decoded.left and decoded.width
    // report the columns actually given, which may reach past the window and margin.
    if (columns < info.output_width)
        jpeg_crop_scanline(&info, &first_column, &columns);
    // Fewer rows skipped than asked means the data ran short.
    if (top > 0 && jpeg_skip_scanlines(&info, static_cast<JDIMENSION>(top)) != static_cast<JDIMENSION>(top))
        return JpegOutcome::failed;
    // `line` belongs to the caller and holds one row of columns × 3 bytes; decoded.pixels points
    // into it and is overwritten by the next row, so it is valid only during the row call.
    line.resize(static_cast<std::size_t>(columns) * 3);
    JpegRow decoded;
    decoded.left = static_cast<int>(first_column);
    decoded.width = static_cast<int>(columns);
    decoded.pixels = line.data();
    // Rows top to bottom − 1 are read, and decoded.y is the output row index.
    while (info.output_scanline < static_cast<JDIMENSION>(bottom)) {
        decoded.y = static_cast<int>(info.output_scanline);
        JSAMPROW target = line.data();
        if (jpeg_read_scanlines(&info, &target, 1) != 1)
            return JpegOutcome::failed;
        row(decoded);
    }
    // jpeg_finish_decompress expects every scanline to have been read, so a decoding that stops at
    // `bottom` is aborted instead.
    if (info.output_scanline < info.output_height)
        jpeg_abort_decompress(&info);
    else
        jpeg_finish_decompress(&info);
    return JpegOutcome::decoded;
}

struct DecompressGuard {
    jpeg_decompress_struct* info;
    ~DecompressGuard() { jpeg_destroy_decompress(info); }
};

// Reads `length` bytes as an unsigned number. Big-endian reverses the byte order, so bytes 0x00
// 0x2A give 42.
std::uint32_t read_number(const std::uint8_t* at, int length, bool little) {
    std::uint32_t value = 0;
    for (int i = 0; i < length; ++i)
        value |= static_cast<std::uint32_t>(at[little ? i : length - 1 - i]) << (8 * i);
    return value;
}

} // namespace

// The full-size extents; with a shrink above 1, run's clamping cuts them down to the smaller
// output.
JpegWindow whole_picture(const JpegHeader& header) {
    return {0, 0, header.width, header.height};
}

JpegOutcome decode_jpeg_rows(std::span<const std::uint8_t> bytes, const JpegLimits& limits,
                             const std::function<std::optional<JpegWindow>(const JpegHeader&)>& start,
                             const std::function<void(const JpegRow&)>& row,
                             std::vector<std::uint8_t>& line) {
    // Without the FF D8 FF signature the bytes are not handled and libjpeg is never reached.
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF)
        return JpegOutcome::not_handled;
    jpeg_decompress_struct info{};
    ErrorTrap trap;
    trap.warnings_fail = limits.warnings_fail;
    trap.truncation_fails = limits.truncation_fails;
    trap.max_scans = limits.max_scans;
    trap.stop = limits.stop;
    trap.deadline = limits.deadline;
    // The hooks are replaced before jpeg_create_decompress, which may already report an error.
    info.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = on_error;
    trap.manager.emit_message = on_message;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = on_progress;
    jpeg_create_decompress(&info);
    // From here on, every return, including a failed one after a jump, destroys the decompressor.
    DecompressGuard guard{&info};
    info.progress = &progress;
    return run(info, trap, bytes, limits, start, row, line);
}

ExifOrientation exif_orientation_entry(std::span<const std::uint8_t> app1) {
    constexpr std::size_t kHeader = 6; // "Exif\0\0"
    // Needs 14 bytes: the 6-byte "Exif\0\0" and the 8-byte TIFF header with its byte order, 42 and
    // first directory offset.
    if (app1.size() < kHeader + 8 || std::memcmp(app1.data(), "Exif\0\0", kHeader) != 0)
        return {};
    const std::span<const std::uint8_t> tiff = app1.subspan(kHeader);
    bool little = false;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (!(tiff[0] == 'M' && tiff[1] == 'M'))
        return {};
    if (read_number(&tiff[2], 2, little) != 42)
        return {};
    const std::uint64_t directory = read_number(&tiff[4], 4, little);
    // The directory offset counts from the TIFF start and must leave room for the 2-byte entry
    // count.
    if (directory + 2 > tiff.size())
        return {};
    const std::uint32_t entries = read_number(&tiff[directory], 2, little);
    // Each entry is 12 bytes, and a directory cut short stops the search without a result.
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = directory + 2 + 12 * i;
        if (entry + 12 > tiff.size())
            break;
        // 0x0112 is the EXIF Orientation tag.
        if (read_number(&tiff[entry], 2, little) != 0x0112)
            continue;
        // The first value, read as the thumbnail maker reads it: a short (types 3 and 8) or a long (types
        // 4 and 9), kept in the entry itself when all values fit in 4 bytes, else where the entry points.
        const std::uint32_t type = read_number(&tiff[entry + 2], 2, little);
        const std::uint64_t count = read_number(&tiff[entry + 4], 4, little);
        const int size = type == 3 || type == 8 ? 2 : type == 4 || type == 9 ? 4 : 0;
        if (size == 0 || count == 0)
            return {};
        std::uint64_t at = entry + 8;
        // One type-3 value takes 2 bytes and sits inline at entry + 8, while three of them take 6
        // bytes, so entry + 8 holds an offset instead.
        if (count * static_cast<std::uint64_t>(size) > 4)
            at = read_number(&tiff[entry + 8], 4, little);
        if (at + static_cast<std::uint64_t>(size) > tiff.size())
            return {};
        const std::uint32_t value = read_number(&tiff[at], size, little);
        if (value < 1 || value > 8)
            return {};
        // The flag is set only for the form of exactly one type-3 value.
        return ExifOrientation{static_cast<int>(value), type == 3 && count == 1};
    }
    return {};
}

int exif_orientation(std::span<const std::uint8_t> app1) {
    return exif_orientation_entry(app1).value;
}

std::span<const std::uint8_t> jpeg_exif_block(std::span<const std::uint8_t> head) {
    // Segments walked strictly (a byte where a marker is due ends the walk), as far as `head` goes.
    JpegWalkLimits limits;
    limits.max_segments = std::numeric_limits<int>::max();
    limits.max_fill = head.size();
    std::span<const std::uint8_t> found;
    walk_jpeg_segments(jpeg_bytes_source(head), limits, [&](const JpegSegment& segment) {
        if (segment.marker != 0xE1 || segment.end() > head.size())
            return false;
        // The segment length counts its own two bytes, so the body is length − 2 bytes long.
        const std::span<const std::uint8_t> body = head.subspan(segment.body(), segment.length - 2);
        if (body.size() < 6 || std::memcmp(body.data(), "Exif\0\0", 6) != 0)
            return false;
        found = body;
        return true;
    });
    return found;
}

JpegFile read_jpeg_file(const std::filesystem::path& file, std::size_t max_bytes,
                        std::vector<std::uint8_t>& out) {
    // A FIFO, a folder or a device by that name is refused at once, never waited for.
    auto opened = open_regular_fd(file);
    if (!opened)
        return JpegFile::unreadable;
    const int fd = opened->fd.get();
    unsigned char head[3] = {0, 0, 0};
    auto got = read_fd(fd, reinterpret_cast<char*>(head), 3);
    if (!got)
        return JpegFile::unreadable;
    // A file that is short, lacks the signature or exceeds max_bytes counts as other, not as
    // unreadable.
    if (*got < 3 || head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF || opened->size > max_bytes)
        return JpegFile::other;
    const auto size = static_cast<std::size_t>(opened->size);
    // The size is taken at opening; if the file has since shrunk, the short read makes it
    // unreadable.
    out.resize(size);
    // The three bytes already read go first, and the rest is read after them.
    std::copy(head, head + 3, out.begin());
    got = read_fd(fd, reinterpret_cast<char*>(out.data()) + 3, size - 3);
    return got && *got == size - 3 ? JpegFile::read : JpegFile::unreadable;
}

} // namespace velmora
