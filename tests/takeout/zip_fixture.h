// Builds zip archives (libzip) and small JPEGs (libvips) for the import tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zip.h>

#include "support/jpeg_fixture.h"

namespace velmora::testing {

constexpr std::int64_t kMay2019 = 1556712000; // 2019-05-01T12:00:00Z

struct ZipSpec {
    std::string name; // stored bytes of the name
    std::string data;
    bool stored = false; // else deflate
    bool cp437 = false;  // the name is stored without the UTF-8 flag
    const char* password = nullptr;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipSpec>& entries) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za)
        throw std::runtime_error("zip_open failed");
    for (const ZipSpec& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        const zip_int64_t idx =
            zip_file_add(za, e.name.c_str(), src, e.cp437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8);
        if (idx < 0)
            throw std::runtime_error(std::string("zip_file_add failed: ") + zip_strerror(za));
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 0);
        if (e.password &&
            zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, e.password) != 0)
            throw std::runtime_error(std::string("zip_file_set_encryption failed: ") + zip_strerror(za));
    }
    if (zip_close(za) != 0)
        throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(za));
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A sidecar with the photo time and optional title.
inline std::string sidecar_json(std::int64_t seconds, const std::string& title = "") {
    std::string text = "{";
    if (!title.empty())
        text += "\"title\": \"" + title + "\", ";
    text += "\"photoTakenTime\": {\"timestamp\": \"" + std::to_string(seconds) + "\", \"formatted\": \"x\"}}";
    return text;
}

// A small real JPEG followed by a tag, so that every tag gives other content that still decodes.
inline std::string jpeg(const std::string& tag) {
    static const std::string base = grey_jpeg(16, 12, 90.0);
    return base + tag;
}

} // namespace velmora::testing
