#include "library/jpeg_header.h"

#include "core/real_dir.h"

#include <cstdio>

namespace velmora {

namespace {

constexpr int kMaxSegments = 1000;
constexpr long kMaxOffset = 16L * 1024 * 1024;

bool is_frame_header(int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

} // namespace

std::optional<ImageSize> jpeg_size(const std::filesystem::path& file) {
    // Only a regular file: a FIFO would wait for a writer, a device never end.
    auto opened = open_regular_file(file);
    if (!opened)
        return std::nullopt;
    const StdioFile f = std::move(*opened);
    unsigned char soi[2];
    if (std::fread(soi, 1, 2, f.get()) != 2 || soi[0] != 0xFF || soi[1] != 0xD8)
        return std::nullopt;
    for (int segment = 0; segment < kMaxSegments; ++segment) {
        int c = std::fgetc(f.get());
        if (c != 0xFF)
            return std::nullopt;
        long offset = std::ftell(f.get());
        if (offset < 0)
            return std::nullopt;
        int marker;
        do { // fill bytes may repeat 0xFF, within the same limit as the segments
            if (++offset > kMaxOffset)
                return std::nullopt;
            marker = std::fgetc(f.get());
        } while (marker == 0xFF);
        if (marker == EOF || marker == 0xD9 || marker == 0xDA)
            return std::nullopt; // end of image or scan data before any frame header
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // markers without a length
        unsigned char len[2];
        if (std::fread(len, 1, 2, f.get()) != 2)
            return std::nullopt;
        const long length = (len[0] << 8) | len[1];
        if (length < 2)
            return std::nullopt;
        if (is_frame_header(marker)) {
            unsigned char frame[5]; // precision, height (2), width (2)
            if (length < 7 || std::fread(frame, 1, 5, f.get()) != 5)
                return std::nullopt;
            return ImageSize{static_cast<std::uint32_t>((frame[3] << 8) | frame[4]),
                             static_cast<std::uint32_t>((frame[1] << 8) | frame[2])};
        }
        if (std::fseek(f.get(), length - 2, SEEK_CUR) != 0 || std::ftell(f.get()) > kMaxOffset)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace velmora
