// The pixel size of a JPEG file read from its markers alone, without decoding it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora {

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Walks the marker segments from the start of the file to the first frame header (SOF0 to SOF15,
// except DHT, JPG and DAC) and answers its width and height. Reads only the segment headers it
// passes (it seeks over their bodies), at most 1,000 segments and 16 MiB into the file (fill bytes
// included); a file that is not a regular file (a FIFO, a device) or not a JPEG, is truncated before
// its frame header or goes past those limits gives nothing. Any thread.
std::optional<ImageSize> jpeg_size(const std::filesystem::path& file);

} // namespace velmora
