// Small media files made by the tests: JPEGs from libvips with EXIF written by exiv2, MP4 boxes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

namespace velmora::testing {

inline void init_vips_for_tests() {
    static bool done = [] { return VIPS_INIT("velmora-test") == 0; }();
    (void)done;
}

// A grey JPEG of the given size.
inline void write_jpeg(const std::filesystem::path& file, int width, int height) {
    init_vips_for_tests();
    vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
        .linear(1.0, 128.0)
        .cast(VIPS_FORMAT_UCHAR)
        .jpegsave(file.c_str());
}

// Writes ASCII EXIF tags of the Photo group (tag number, text) and any extra changes into an image.
struct AsciiTag {
    std::uint16_t tag;
    std::string text;
};

template <class Extra>
void write_exif(const std::filesystem::path& file, const std::vector<AsciiTag>& tags, Extra&& extra) {
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    for (const auto& t : tags) {
        Exiv2::AsciiValue value(t.text);
        exif.add(Exiv2::ExifKey(t.tag, "Photo"), &value);
    }
    extra(exif);
    image->setExifData(exif);
    image->writeMetadata();
}

inline void write_exif(const std::filesystem::path& file, const std::vector<AsciiTag>& tags) {
    write_exif(file, tags, [](Exiv2::ExifData&) {});
}

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

inline std::string be64(std::uint64_t v) {
    return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

inline std::string box(const std::string& type, const std::string& content) {
    return be32(static_cast<std::uint32_t>(8 + content.size())) + type + content;
}

// A movie header of version 0 (32-bit times) or 1 (64-bit times) with the given creation time.
inline std::string mvhd(int version, std::uint64_t created_1904) {
    std::string body(1, static_cast<char>(version));
    body += std::string(3, '\0');
    if (version == 1)
        body += be64(created_1904) + be64(created_1904) + be32(1000) + be64(0);
    else
        body += be32(static_cast<std::uint32_t>(created_1904)) + be32(0) + be32(1000) + be32(0);
    body += std::string(80, '\0');
    return box("mvhd", body);
}

inline constexpr std::uint64_t kEpochShift = 2'082'844'800;

} // namespace velmora::testing
