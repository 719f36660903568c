// Tiny photos with hand-built EXIF GPS fields: a TIFF structure (IFD0 with a pointer to the GPS
// directory) wrapped as JPEG, PNG (eXIf), WebP or a bare TIFF file. No pixel data beyond what each
// container needs to be recognised.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

enum class ExifType : std::uint16_t { ascii = 2, rational = 5, srational = 10 };

// One GPS directory entry: ASCII text or (numerator, denominator) pairs written as raw 32-bit words.
struct GpsEntry {
    std::uint16_t tag = 0;
    ExifType type = ExifType::rational;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rationals;
    std::string text;
};

inline GpsEntry gps_ref(std::uint16_t tag, std::string text) {
    return {tag, ExifType::ascii, {}, std::move(text) + std::string(1, '\0')};
}

inline GpsEntry gps_dms(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> values,
                        ExifType type = ExifType::rational) {
    return {tag, type, std::move(values), {}};
}

// N/E and the rationals of 48°51'24"N 2°21'3"E.
inline std::vector<GpsEntry> paris_gps() {
    return {gps_ref(1, "N"), gps_dms(2, {{48, 1}, {51, 1}, {24, 1}}), gps_ref(3, "E"),
            gps_dms(4, {{2, 1}, {21, 1}, {3, 1}})};
}

// A TIFF structure ("II" or "MM") whose IFD0 holds only the GPS pointer; entries in the given order.
inline std::string gps_tiff(const std::vector<GpsEntry>& entries, bool big_endian = false) {
    std::string out;
    auto u16 = [&](std::uint16_t v) {
        if (big_endian) {
            out += static_cast<char>(v >> 8);
            out += static_cast<char>(v & 0xFF);
        } else {
            out += static_cast<char>(v & 0xFF);
            out += static_cast<char>(v >> 8);
        }
    };
    auto u32 = [&](std::uint32_t v) {
        if (big_endian) {
            u16(static_cast<std::uint16_t>(v >> 16));
            u16(static_cast<std::uint16_t>(v & 0xFFFF));
        } else {
            u16(static_cast<std::uint16_t>(v & 0xFFFF));
            u16(static_cast<std::uint16_t>(v >> 16));
        }
    };
    out += big_endian ? "MM" : "II";
    u16(42);
    u32(8);
    // IFD0: one entry (GPSInfo, LONG, 1, offset of the GPS directory), no next directory.
    const std::uint32_t gps_at = 8 + 2 + 12 + 4;
    u16(1);
    u16(0x8825);
    u16(4);
    u32(1);
    u32(gps_at);
    u32(0);
    // The GPS directory, then its values that do not fit in four bytes.
    std::uint32_t data_at = gps_at + 2 + static_cast<std::uint32_t>(entries.size()) * 12 + 4;
    std::string data;
    u16(static_cast<std::uint16_t>(entries.size()));
    for (const GpsEntry& entry : entries) {
        u16(entry.tag);
        u16(static_cast<std::uint16_t>(entry.type));
        if (entry.type == ExifType::ascii) {
            u32(static_cast<std::uint32_t>(entry.text.size()));
            std::string value = entry.text;
            if (value.size() <= 4) {
                value.resize(4, '\0');
                out += value;
                continue;
            }
            u32(data_at + static_cast<std::uint32_t>(data.size()));
            data += value;
            continue;
        }
        u32(static_cast<std::uint32_t>(entry.rationals.size()));
        u32(data_at + static_cast<std::uint32_t>(data.size()));
        std::string saved = std::move(out);
        out.clear();
        for (const auto& [num, den] : entry.rationals) {
            u32(num);
            u32(den);
        }
        data += out;
        out = std::move(saved);
    }
    u32(0);
    return out + data;
}

inline std::string be16_text(std::uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

inline std::string be32_text(std::uint32_t v) {
    return be16_text(static_cast<std::uint16_t>(v >> 16)) + be16_text(static_cast<std::uint16_t>(v & 0xFFFF));
}

inline std::string le32_text(std::uint32_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
            static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

// SOI, an APP1 Exif segment, EOI.
inline std::string jpeg_with_exif(const std::string& tiff) {
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    return std::string("\xFF\xD8\xFF\xE1", 4) + be16_text(static_cast<std::uint16_t>(body.size() + 2)) +
           body + std::string("\xFF\xD9", 2);
}

inline std::uint32_t crc32_of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
    return be32_text(static_cast<std::uint32_t>(data.size())) + type + data +
           be32_text(crc32_of(type + data));
}

// Signature, IHDR of a 1 x 1 grey picture, eXIf, IEND.
inline std::string png_with_exif(const std::string& tiff) {
    const std::string ihdr = be32_text(1) + be32_text(1) + std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("eXIf", tiff) +
           png_chunk("IEND", "");
}

inline std::string riff_chunk(const std::string& type, std::string data) {
    const auto size = static_cast<std::uint32_t>(data.size());
    if (data.size() % 2 != 0)
        data += '\0';
    return type + le32_text(size) + data;
}

// RIFF/WEBP with a VP8X header announcing EXIF (a 1 x 1 canvas) and the EXIF chunk.
inline std::string webp_with_exif(const std::string& tiff) {
    const std::string vp8x = std::string("\x08\0\0\0", 4) + std::string(6, '\0');
    const std::string body = "WEBP" + riff_chunk("VP8X", vp8x) + riff_chunk("EXIF", tiff);
    return "RIFF" + le32_text(static_cast<std::uint32_t>(body.size())) + body;
}

} // namespace velmora::testing
