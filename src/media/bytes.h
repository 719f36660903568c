// Byte-order helpers of the media file readers.
#pragma once

#include <cstdint>

namespace velmora {

// The big-endian 32-bit number at p (ISO media boxes, HEIF item data).
inline std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

} // namespace velmora
