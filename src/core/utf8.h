// UTF-8 decoding and encoding of single characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Decodes the character that starts at byte `i` into `cp`; returns its length in bytes, or 0 for an
// invalid sequence (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decode_utf8_char(std::string_view text, std::size_t i, char32_t& cp);

// Appends the UTF-8 form of the character; a surrogate or a value above U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);

} // namespace velmora
