/*
 * Small text helpers that read UTF-8 one scalar at a time through decode_utf8_char and write it
 * back with append_utf8. A byte that does not decode is kept or counted as one byte rather than
 * dropped, so no function here fails on invalid input. The two static parts, the white-space test
 * and the one-character lower-case map, are used only by trim_unicode and lower_unicode.
 */
#include "core/text.h"

#include "core/utf8.h"

#include <array>
#include <cctype>
#include <optional>

namespace velmora {

namespace {

// Only scalars that decoded: a byte that did not decode never reaches this test, and trimming
// stops there.
bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Maps one scalar to its lower case by ranges and fixed offsets, and answers every scalar it does
// not know unchanged; 0x130 is kept here because lower_unicode turns it into two scalars itself.
char32_t lower_one(char32_t c) {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return c + 0x20;
    // In this block most upper and lower letters come in pairs with the upper one even (0x100
    // gives 0x101). In the two odd_upper runs the upper one is odd (0x139 gives 0x13A), and the
    // listed exceptions have no single-scalar lower form here.
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        if (c == 0x178)
            return 0xFF;
        const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_upper)
            return (c % 2 == 1) ? c + 1 : c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return c + 0x20;
    if (c == 0x386)
        return 0x3AC;
    if (c >= 0x388 && c <= 0x38A)
        return c + 0x25;
    if (c == 0x38C)
        return 0x3CC;
    if (c == 0x38E || c == 0x38F)
        return c + 0x3F;
    if (c >= 0x410 && c <= 0x42F)
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    if (c == 0x212A)
        return 'k';
    if (c == 0x212B)
        return 0xE5;
    return c;
}

// Indexed by byte minus 0x80, so it covers exactly the 128 bytes from 0x80 to 0xFF; lower bytes
// are ASCII and are not looked up.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

} // namespace

std::string utf8_of(char32_t character) {
    std::string out;
    append_utf8(out, character);
    return out;
}

// Front and back are trimmed separately, so a text made only of white space ends with end equal to
// begin and gives an empty view.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8_char(text, begin, cp);
        if (len == 0 || !is_white(cp))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes, never past begin, to find where the
        // last scalar starts.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        char32_t cp = 0;
        const std::size_t len = decode_utf8_char(text, start, cp);
        // A tail whose decoded length does not reach exactly to end is invalid or cut short, so
        // trimming stops rather than removing bytes of a broken character.
        if (len != end - start || !is_white(cp))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
    return trim_unicode(text).empty();
}

std::string lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8_char(text, i, cp);
        // A byte that does not decode is copied as it is and skipped alone, so the rest of the
        // text still lowers.
        if (len == 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        if (cp == 0x130) {
            out += "i\xCC\x87"; // capital I with dot above lowers to i and a combining dot
        } else {
            append_utf8(out, lower_one(cp));
        }
        i += len;
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 0x20);
    return out;
}

int hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A' + 10);
    return -1;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8_char(text, i, cp);
        // Advancing by one on an invalid byte keeps the loop moving and counts that byte as one
        // scalar.
        i += len == 0 ? 1 : len;
    }
    return count;
}

std::string decode_cp437(std::string_view bytes) {
    std::string out;
    // Each high byte becomes two or three bytes of UTF-8, so twice the input size is only a first
    // guess for the buffer.
    out.reserve(bytes.size() * 2);
    for (char b : bytes) {
        const auto c = static_cast<unsigned char>(b);
        append_utf8(out, c < 0x80 ? char32_t(c) : char32_t(kCp437High[c - 0x80]));
    }
    return out;
}

std::string replace_char(std::string_view text, char32_t character, std::string_view replacement) {
    const std::string needle = utf8_of(character);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(needle, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, hit - pos));
        out.append(replacement);
        // The search goes on after the replaced text, so a replacement that holds the character is
        // not replaced again; for example "a|b" with '|' and "--" gives "a--b".
        pos = hit + needle.size();
    }
}

std::string_view name_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A leading dot is part of the name, not an extension: ".profile" stays whole, while
    // "a.tar.gz" gives "a.tar".
    if (dot == std::string_view::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool is_ascii_digits(std::string_view text, std::size_t count) {
    if (text.size() != count)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Needs two characters after the "%": in "%4" the "%" sits at 0 of 2 characters, 0 + 2 >=
        // 2, so the text is refused. A decoded byte may be any value, NUL included.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = digit(text[i + 1]);
        const int low = digit(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

bool is_ascii_blank(std::string_view text) {
    // The cast keeps bytes above 0x7F from reaching isspace as negative values.
    for (const char c : text)
        if (std::isspace(static_cast<unsigned char>(c)) == 0)
            return false;
    return true;
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return lossy_utf8(text);
    // Counts whole characters until the next one would pass the limit. For example, with max_bytes
    // 5 the text "héllo!" (7 bytes) stops after "héll" at 5 bytes. The "…" added then takes three
    // more bytes, so the result may pass max_bytes by up to three.
    std::size_t end = 0;
    while (end < text.size()) {
        const Utf8Char c = next_utf8_char(text, end);
        if (end + c.length > max_bytes)
            break;
        end += c.length;
    }
    return lossy_utf8(text.substr(0, end)) + "\u2026";
}

} // namespace velmora
