// Small text helpers: Unicode white space and lower case, file name stems, code page 437.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The text with Unicode white space removed from both ends.
std::string_view trim_unicode(std::string_view text);

// True when the text is empty or made only of Unicode white space.
bool is_blank(std::string_view text);

// Lower case for the Latin, Greek and Cyrillic letters (the scripts of file names the imports meet);
// every other character is kept. Invalid UTF-8 bytes are kept as they are.
std::string lower_unicode(std::string_view text);

// The text before the last "." when that "." is not the first character; else the whole text.
std::string_view name_stem(std::string_view name);

// ASCII letters lowered, every other byte kept.
std::string lower_ascii(std::string_view text);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
int hex_value(char32_t c);

// True when the two texts are equal once their ASCII letters are lowered.
bool ascii_iequal(std::string_view a, std::string_view b);

// True when the text is exactly `count` ASCII digits (a year "2024" for 4, a month "05" for 2).
bool is_ascii_digits(std::string_view text, std::size_t count);

// The number of Unicode scalar values of a UTF-8 text (an invalid byte counts as one).
std::size_t scalar_count(std::string_view text);

// Bytes decoded as code page 437 (the zip format's default name encoding) into UTF-8.
std::string decode_cp437(std::string_view bytes);

// A copy of the text in which every occurrence of the character is replaced by the replacement.
std::string replace_char(std::string_view text, char32_t character, std::string_view replacement);

// The UTF-8 form of one character.
std::string utf8_of(char32_t character);

// The bytes of a percent-encoded text (each "%XX" one byte, every other character itself); nothing
// when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decoded(std::string_view text);

// True when the text is empty or made only of ASCII white space (space, tab, line ends, form feed).
bool is_ascii_blank(std::string_view text);

// The text for a message: whole when it has at most `max_bytes` bytes, else its first characters
// that fit in `max_bytes` followed by "…" (never a character cut in two; invalid UTF-8 replaced).
std::string cut_text(std::string_view text, std::size_t max_bytes);

// How much of a name that came from outside and names nothing shows in a message (an unknown
// command or tool): cut_text(name, kShownNameBytes).
inline constexpr std::size_t kShownNameBytes = 64;

// How much of a longer text that came from outside shows in a message: a path given to a command,
// or the system's message about one (which repeats it): cut_text(text, kShownTextBytes).
inline constexpr std::size_t kShownTextBytes = 1024;

} // namespace velmora
