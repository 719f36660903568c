// UTF-8 decoding and encoding, in one place for every component.
//
// Replacement policy, the same for every reader that must turn bytes into text: an invalid sequence
// becomes one U+FFFD per maximal subpart, that is per longest start of a well-formed sequence, or per
// single byte when the byte cannot start one. Overlong forms, surrogates (U+D800 to U+DFFF) and values
// above U+10FFFF are invalid. "\xE2\x82A" (a truncated three-byte sequence) gives U+FFFD then "A";
// "\xC0\x80" (an overlong NUL) gives two U+FFFD, since C0 can start no well-formed sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// One character read from UTF-8 bytes.
struct Utf8Char {
    char32_t cp = 0;        // the character, or U+FFFD when `valid` is false
    std::size_t length = 0; // bytes read: the sequence, or the maximal subpart replaced (at least 1)
    bool valid = false;
};

// Reads the character that starts at byte `i` (i < text.size()), with the replacement policy above.
Utf8Char next_utf8_char(std::string_view text, std::size_t i);

// Strict form: decodes the character that starts at byte `i` into `cp`; returns its length in bytes, or
// 0 for an invalid sequence.
std::size_t decode_utf8_char(std::string_view text, std::size_t i, char32_t& cp);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every invalid sequence replaced with the policy above.
std::string lossy_utf8(std::string_view bytes);

// The same text; `valid` tells whether the bytes were valid UTF-8 (nothing replaced).
std::string lossy_utf8(std::string_view bytes, bool& valid);

// Appends the UTF-8 form of the character; a surrogate or a value above U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);

} // namespace velmora
