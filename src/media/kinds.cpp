#include "media/kinds.h"

#include <algorithm>
#include <array>
#include <optional>

namespace velmora {

namespace {

constexpr std::array<std::string_view, 10> kPhotoExtensions = {"jpg",  "png",  "gif",  "bmp",  "tif",
                                                               "jpeg", "heic", "heif", "webp", "tiff"};
constexpr std::array<std::string_view, 12> kVideoExtensions = {"mp4", "mov", "avi", "mkv", "m4v",  "mpg",
                                                               "3gp", "wmv", "flv", "mts", "mpeg", "m2ts"};

// The lower-cased extension when it can equal one of the listed (ASCII) extensions, else nullopt.
// Full Unicode lower-casing maps only ASCII capitals and the Kelvin sign (U+212A) to ASCII; every
// other non-ASCII character stays non-ASCII and so can never match.
std::optional<std::string> lowered_extension(std::string_view text) {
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

MediaKind media_kind(std::string_view text) {
    return is_video(text) ? MediaKind::video : MediaKind::photo;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        }
        // Take the longest valid prefix; an invalid sequence becomes one U+FFFD per maximal prefix.
        std::size_t k = 1;
        if (len > 0) {
            while (k < len && i + k < n) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
                if (cc < l || cc > h)
                    break;
                ++k;
            }
        }
        if (len > 0 && k == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += k;
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

} // namespace velmora
