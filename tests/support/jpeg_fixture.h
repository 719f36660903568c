#pragma once
// A small real JPEG of one grey level, made once by libvips, for tests that need a picture that decodes.

#include <cstddef>
#include <string>

#include <vips/vips8>

namespace velmora::testing {

inline std::string grey_jpeg(int width, int height, double level) {
    VIPS_INIT("velmora-test");
    VipsBlob* blob = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
                         .linear(1.0, level)
                         .cast(VIPS_FORMAT_UCHAR)
                         .jpegsave_buffer();
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string bytes(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

} // namespace velmora::testing
