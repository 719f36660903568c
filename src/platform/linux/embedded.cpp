/*
 * Serves the files compiled into the program: lookup by exact address path, decompression of a
 * stored Brotli stream into one string, and a Content-Type chosen from the path's extension. The
 * three work on the same address paths, so a caller finds a file, decompresses it and labels it.
 */
#include "platform/linux/embedded.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

namespace velmora {

// A linear scan in which the first exact match wins, so a duplicate path later in the span is
// never returned.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
    for (const EmbeddedFile& file : files)
        if (path == file.path)
            return &file;
    return nullptr;
}

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr)
        return fail("brotli: out of memory");
    std::string out;
    const std::uint8_t* next_in = data;
    std::size_t avail_in = size;
    // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once, even for empty input.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = chunk.data();
        std::size_t avail_out = chunk.size();
        // Each call fills up to 64 KiB of `chunk`. The loop repeats only while the decoder reports
        // its output buffer full, so the result grows chunk by chunk without a stored size.
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Success with input left over means bytes trail the stream; a truncated stream
    // (NEEDS_MORE_INPUT) or a decoder error also fails here.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        return fail("brotli: damaged stream");
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"heic", "image/heic"},
        {"heif", "image/heif"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
        {"avi", "video/x-msvideo"},
        {"3gp", "video/3gpp"},
        {"mts", "video/mp2t"},
        {"m2ts", "video/mp2t"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
    };
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot counts only inside the last path segment: in "/a.b/c" the dot sits before the slash,
    // so there is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    // Case is folded, so "/IMG.JPG" yields "image/jpeg".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [name, type] : kTypes)
        if (ext == name)
            return type;
    return "application/octet-stream";
}

} // namespace velmora
