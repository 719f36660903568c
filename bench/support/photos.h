#pragma once
// Photos the benchmarks make for themselves.

#include <cstddef>
#include <fmt/format.h>
#include <string>

#include <vips/vips8>

namespace velmora::bench {

// The picture as JPEG bytes of the given quality.
inline std::string jpeg_bytes(const vips::VImage& picture, int quality) {
    VipsBlob* blob = picture.jpegsave_buffer(vips::VImage::option()->set("Q", quality));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string bytes(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// A 1600 x 1200 photo with noise, so that it weighs like a phone picture scaled down (a few hundred KB).
inline std::string noisy_photo() {
    return jpeg_bytes(
        vips::VImage::gaussnoise(1600, 1200, vips::VImage::option()->set("sigma", 40.0))
            .bandjoin({vips::VImage::gaussnoise(1600, 1200), vips::VImage::gaussnoise(1600, 1200)})
            .cast(VIPS_FORMAT_UCHAR),
        85);
}

// The photo with a comment segment after its start marker, so that each number gives other first
// bytes (and so another fingerprint) and still decodes as the same picture.
inline std::string numbered(const std::string& jpeg, std::size_t i) {
    const std::string text = fmt::format("photo {}", i);
    const std::size_t length = text.size() + 2;
    std::string out = jpeg.substr(0, 2);
    out += "\xFF\xFE";
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    out += text;
    out.append(jpeg, 2);
    return out;
}

} // namespace velmora::bench
