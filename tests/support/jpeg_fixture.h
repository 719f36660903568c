#pragma once
// Small real pictures made by libvips for tests that need pictures that decode: a JPEG of one grey
// level, colour noise, and BMP files.

#include <cstddef>
#include <filesystem>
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

// A picture of colour noise, 8-bit sRGB: each band Gaussian noise around 128, from seeds `first_seed`,
// `first_seed` + 1 and `first_seed` + 2.
inline vips::VImage noise_picture(int width, int height, int first_seed = 1, double sigma = 30.0) {
    auto band = [&](int seed) {
        return vips::VImage::gaussnoise(width, height,
                                        vips::VImage::option()->set("seed", seed)->set("sigma", sigma));
    };
    return band(first_seed)
        .bandjoin(band(first_seed + 1))
        .bandjoin(band(first_seed + 2))
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Writes `picture` as a BMP file through ImageMagick. The program blocks libvips' ImageMagick saver with
// the other operations not made for hostile files once it has started libvips, which may already have
// happened in this process: the saver is let through again here, the loaders stay as they are.
inline void save_bmp(const vips::VImage& picture, const std::filesystem::path& file) {
    VIPS_INIT("velmora-test");
    vips_operation_block_set("VipsForeignSaveMagick", FALSE);
    picture.magicksave(file.c_str(), vips::VImage::option()->set("format", "bmp"));
}

} // namespace velmora::testing
