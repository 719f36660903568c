/*
 * Decodes and encodes UTF-8 around one reader, next_utf8_char. It checks the lead byte, then each
 * continuation byte against its allowed range, and returns either the character or the length of
 * the maximal subpart to replace. decode_utf8_char, is_valid_utf8 and lossy_utf8 all step forward
 * by that length, so they agree on which bytes are invalid.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace velmora {

Utf8Char next_utf8_char(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return {c, 1, true};
    // The length the lead byte announces, its payload bits, and the range the second byte must be in
    // (narrower after E0, ED, F0 and F4: that is what rules out overlongs, surrogates and > U+10FFFF).
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        // Bytes 80 to C1 and F5 to FF cannot start a sequence, so a single byte is replaced.
        return {0xFFFD, 1, false};
    }
    std::size_t k = 1;
    // k counts the bytes accepted so far. The loop also stops at the end of the text, so a cut-off
    // F0 9F is replaced as one U+FFFD of length 2.
    for (; k < len && i + k < s.size(); ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if (cc < (k == 1 ? lo : 0x80u) || cc > (k == 1 ? hi : 0xBFu))
            break;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Example: F0 followed by 80 fails the narrowed range 90 to BF at k = 1. Only the lead byte is
    // replaced, and 80 is read next as its own invalid byte.
    if (k < len)
        return {0xFFFD, k, false};
    return {cp, len, true};
}

std::size_t decode_utf8_char(std::string_view s, std::size_t i, char32_t& cp) {
    const Utf8Char c = next_utf8_char(s, i);
    if (!c.valid)
        return 0;
    cp = c.cp;
    return c.length;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t word = 0;
            // The mask tests the top bit of all eight bytes at once; that bit is set only outside
            // ASCII.
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ull) != 0)
                break;
            i += 8;
        }
        if (i == s.size())
            break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = next_utf8_char(s, i);
        if (!c.valid)
            return false;
        i += c.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view s, bool& valid) {
    // One pass: the valid runs between invalid sequences are appended whole, ASCII bytes skipped
    // without decoding.
    std::string out;
    // run marks the first byte not yet copied. While nothing is invalid, out stays empty, and the
    // final append copies the whole input in one step.
    std::size_t run = 0;
    std::size_t i = 0;
    valid = true;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = next_utf8_char(s, i);
        if (c.valid) {
            i += c.length;
            continue;
        }
        if (valid) {
            out.reserve(s.size() + 8);
            valid = false;
        }
        out.append(s.data() + run, i - run);
        out.append("\xEF\xBF\xBD");
        i += c.length;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    return out;
}

std::string lossy_utf8(std::string_view s) {
    bool valid = true;
    return lossy_utf8(s, valid);
}

void append_utf8(std::string& out, char32_t cp) {
    // Neither range is a Unicode scalar value, so both are written as U+FFFD.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace velmora
