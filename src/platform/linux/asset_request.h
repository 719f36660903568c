// The pure parts of the asset:// protocol: reading the file path out of an address and the byte range
// out of a Range header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora {

inline constexpr std::string_view kAssetOrigin = "asset://localhost";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// The absolute file path of an address "asset://localhost/<segments>", each segment percent-encoded
// ('/' kept between segments); a query or fragment is ignored. Refuses another host, an encoded '/'
// (%2F), an encoded or literal NUL, a bad escape, empty segments and "." or ".." segments.
Result<std::string> asset_path_from_uri(std::string_view uri);

// The inverse, for tests and the shell's own addresses: every segment percent-encoded like
// encodeURIComponent, '/' kept.
std::string asset_uri_for_path(std::string_view absolute_path);

struct ByteRange {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t first = 0; // inclusive
    std::uint64_t last = 0;  // inclusive
};

// Reads a Range header against a file of `size` bytes, for both file servers. A missing or
// malformed header, another unit than "bytes", an invalid range (last before first) or more than 16
// ranges give the whole file (the header is ignored). Positions past 2^64 - 1 count as "past the
// end". When no range is satisfiable (a first byte at or past the end, "-0") the answer is
// unsatisfiable; an empty file's satisfiable suffix gives the whole (empty) file. Several satisfiable
// ranges are answered as one part covering them all. A partial answer never spans more than
// `max_length` bytes when it is not 0 (the client asks again for the rest).
ByteRange parse_range(std::string_view header, std::uint64_t size, std::uint64_t max_length);

} // namespace velmora
