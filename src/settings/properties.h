// Java-style properties text in windows-1252: the reader used for config.properties and the coverage
// marks, and the escaping of the writer. Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// What a \uXXXX escape that names a surrogate means: joined with its pair (the previous version's
// config.properties), or a malformed escape (the coverage marks).
enum class Surrogates { join, refuse };

// Parses a properties text whose bytes are windows-1252 (every byte maps to a character; 0x80..0x9F
// as the WHATWG table gives them): lines end at LF, CR or CR LF, "#"/"!" comments, continuation lines,
// the key ends at the first unescaped "=", ":" or blank, escapes \t \n \f \r \uXXXX, the last of a
// repeated key wins. Keys and values come back as UTF-8. nullopt on a malformed \u escape. Lines are
// found on the bytes and decoded one logical line at a time: besides the map it answers, the memory
// taken is that of the longest logical line.
std::optional<std::map<std::string, std::string>>
parse_properties_cp1252(std::string_view bytes, Surrogates surrogates = Surrogates::join);

// The windows-1252 bytes of a key or value for a properties line: backslash, space, tab, LF, FF, CR,
// ":", "=", "!" and "#" escaped with a backslash, other characters below U+0020 and characters that
// windows-1252 cannot encode as \u and four lower-case hexadecimal digits, every other character as
// its byte. `text` is UTF-8 (an invalid byte counts as U+FFFD). Characters beyond U+FFFF have no
// escape; callers refuse them before writing.
std::string escape_properties_cp1252(std::string_view text);

} // namespace velmora
