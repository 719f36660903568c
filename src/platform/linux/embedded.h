// Files built into the program: the web interface (Brotli-compressed) and the window icons.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora {

struct EmbeddedFile {
    const char* path; // address path, "/index.html"
    const unsigned char* begin;
    const unsigned char* end;
};

// The web interface, each file compressed with Brotli. Generated at build time.
std::span<const EmbeddedFile> web_assets();

// The window icons (32x32.png, 128x128.png, 128x128@2x.png), as they are. Generated at build time.
std::span<const EmbeddedFile> window_icons();

// The file with exactly this address path, or nullptr.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path);

// Decompresses a Brotli stream whose original size is not stored. Fails on a damaged stream.
Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// The Content-Type of an address path by its extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view path);

} // namespace velmora
