// Media kinds by file extension, and the text form of paths.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// Whether a file is handled as a photo or as a video (thumbnails, capture dates).
enum class MediaKind { photo, video };

// True when the text after the last "." (lower-cased with full Unicode rules) is one of jpg, png,
// gif, bmp, tif, jpeg, heic, heif, webp, tiff. `text` is a file name or a whole path; no trimming.
// Pure; any thread.
bool is_photo(std::string_view text);

// The same test with mp4, mov, avi, mkv, m4v, mpg, 3gp, wmv, flv, mts, mpeg, m2ts.
bool is_video(std::string_view text);

// Every extension that is_photo or is_video accepts, in lower case, without the dot.
std::span<const std::string_view> media_extensions();

// MediaKind::video when is_video(text), else MediaKind::photo.
MediaKind media_kind(std::string_view text);

// The path as UTF-8 text: its native bytes, every invalid sequence replaced by U+FFFD (`lossy_utf8`
// in core/utf8.h).
std::string path_text(const std::filesystem::path& path);

} // namespace velmora
