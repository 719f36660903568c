/*
 * Tells photos from videos by the extension after the last dot, matched against two fixed
 * lower-case lists once capitals (and the Kelvin sign) are lowered, and gives paths as UTF-8 text.
 * kMediaExtensions joins the two lists at compile time, photos first, for media_extensions.
 */
#include "media/kinds.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "core/utf8.h"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 10> kPhotoExtensions = {"jpg",  "png",  "gif",  "bmp",  "tif",
                                                               "jpeg", "heic", "heif", "webp", "tiff"};
constexpr std::array<std::string_view, 12> kVideoExtensions = {"mp4", "mov", "avi", "mkv", "m4v",  "mpg",
                                                               "3gp", "wmv", "flv", "mts", "mpeg", "m2ts"};
constexpr std::size_t kMediaCount = kPhotoExtensions.size() + kVideoExtensions.size();
constexpr std::array<std::string_view, kMediaCount> kMediaExtensions = [] {
    std::array<std::string_view, kMediaCount> all{};
    std::copy(kPhotoExtensions.begin(), kPhotoExtensions.end(), all.begin());
    std::copy(kVideoExtensions.begin(), kVideoExtensions.end(), all.begin() + kPhotoExtensions.size());
    return all;
}();

// The lower-cased extension when it can equal one of the listed (ASCII) extensions, else nullopt.
// Full Unicode lower-casing maps only ASCII capitals and the Kelvin sign (U+212A) to ASCII; every
// other non-ASCII character stays non-ASCII and so can never match.
std::optional<std::string> lowered_extension(std::string_view text) {
    // The last dot only: "a.tar.jpg" gives "jpg"; a text with no dot, or ending in one, gives
    // nullopt.
    auto dot = text.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == text.size())
        return std::nullopt;
    std::string_view ext = text.substr(dot + 1);
    std::string out;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(ext[i]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
        } else if (ext.substr(i, 3) == "\xE2\x84\xAA") { // KELVIN SIGN
            out.push_back('k');
            i += 2;
        } else {
            // Any other byte at or above 0x80 ends the match at once.
            return std::nullopt;
        }
    }
    return out;
}

template <std::size_t N>
bool extension_in(std::string_view text, const std::array<std::string_view, N>& list) {
    auto ext = lowered_extension(text);
    return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

} // namespace

bool is_photo(std::string_view text) {
    return extension_in(text, kPhotoExtensions);
}

bool is_video(std::string_view text) {
    return extension_in(text, kVideoExtensions);
}

std::span<const std::string_view> media_extensions() {
    return kMediaExtensions;
}

MediaKind media_kind(std::string_view text) {
    // Any text that is not a video, including one with no known extension, counts as a photo.
    return is_video(text) ? MediaKind::video : MediaKind::photo;
}

std::string path_text(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

} // namespace velmora
