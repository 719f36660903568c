#include "platform/linux/asset_request.h"

#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velmora {

namespace {

// Cap on non-empty specs in one header; a 17th one makes parse_range answer the whole file.
constexpr int kMaxRanges = 16;

// Decodes one segment. An escape needs two characters after '%': in "a%2" (size 3, '%' at 1), 1 +
// 2 >= 3 refuses it. A decoded '/' is refused so one segment cannot become two. The final check
// runs on decoded text, so "%2E%2E" is refused just like "..".
Result<std::string> decode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (c == '%') {
            if (i + 2 >= segment.size())
                return fail("asset: bad escape");
            const int hi = hex_value(segment[i + 1]);
            const int lo = hex_value(segment[i + 2]);
            if (hi < 0 || lo < 0)
                return fail("asset: bad escape");
            // Example: digits 4 and 1 give 4 * 16 + 1 = 65.
            c = static_cast<char>(hi * 16 + lo);
            if (c == '/')
                return fail("asset: encoded '/' refused");
            i += 2;
        }
        if (c == '\0')
            return fail("asset: NUL refused");
        out.push_back(c);
    }
    if (out.empty() || out == "." || out == "..")
        return fail("asset: path refused");
    return out;
}

// Digits only; a value past 2^64 - 1 is taken as 2^64 - 1 (no file is that large, so it still means
// "past the end").
std::optional<std::uint64_t> parse_position(std::string_view text) {
    // The length cap bounds the loop, since saturation would otherwise let any number of digits
    // through.
    if (text.empty() || text.size() > 4096)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Saturating step. Example: with value 1844674407370955161 and digit 6, (UINT64_MAX - 6) /
        // 10 is 1844674407370955160; value is above that, so the result sticks at UINT64_MAX.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

Result<std::string> asset_path_from_uri(std::string_view uri) {
    const std::string prefix = std::string(kAssetOrigin) + "/";
    if (uri.substr(0, prefix.size()) != prefix)
        return fail("asset: address refused");
    std::string_view rest = uri.substr(prefix.size());
    // The query or fragment is cut before decoding, so an escaped '?' or '#' (%3F, %23) stays part
    // of the file name.
    if (const std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos)
        rest = rest.substr(0, cut);
    if (rest.empty())
        return fail("asset: path refused");
    std::string path;
    // Each pass decodes up to the next '/' and appends '/' plus the segment. Example:
    // "home/a%20b.png" yields "/home", then "/home/a b.png". An empty piece, from "//" or a
    // trailing '/', is refused by decode_segment and ends the call.
    while (true) {
        const std::size_t slash = rest.find('/');
        ASSIGN_OR_RETURN(std::string segment, decode_segment(rest.substr(0, slash)));
        path += '/';
        path += segment;
        if (slash == std::string_view::npos)
            break;
        rest = rest.substr(slash + 1);
    }
    return path;
}

std::string asset_uri_for_path(std::string_view absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(kAssetOrigin);
    for (const char c : absolute_path) {
        const auto u = static_cast<unsigned char>(c);
        // Unreserved characters pass unchanged. Every other byte, including each byte of a
        // multi-byte UTF-8 character, becomes %XX in upper-case hex; a space gives "%20". The
        // unsigned cast keeps u >> 4 within 0..15.
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                           std::string_view("-_.!~*'()/").find(c) != std::string_view::npos;
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

ByteRange parse_range(std::string_view header, std::uint64_t size, std::uint64_t max_length) {
    // Kind whole with first and last 0; every fallback returns it.
    const ByteRange whole;
    const std::size_t equals = header.find('=');
    if (equals == std::string_view::npos ||
        !equals_ignoring_case(trim_ows(header.substr(0, equals)), "bytes"))
        return whole; // no Range, or a unit other than bytes: ignored
    std::string_view set = header.substr(equals + 1);
    // any_spec records that a non-empty spec was seen, satisfiable that one fit the file,
    // empty_whole that a positive suffix met an empty file. first and last gather the lowest start
    // and highest end among the specs that fit.
    bool any_spec = false;
    bool satisfiable = false;
    bool empty_whole = false;
    std::uint64_t first = UINT64_MAX;
    std::uint64_t last = 0;
    int specs = 0;
    while (true) {
        const std::size_t comma = set.find(',');
        // Empty items, as in "bytes=0-1,,5-6", are skipped and do not count toward kMaxRanges.
        const std::string_view spec = trim_ows(set.substr(0, comma));
        if (!spec.empty()) {
            // Past a few ranges, a request is no player's: ignored rather than worked through.
            if (++specs > kMaxRanges)
                return whole;
            any_spec = true;
            const std::size_t dash = spec.find('-');
            if (dash == std::string_view::npos)
                return whole;
            const std::string_view first_text = spec.substr(0, dash);
            const std::string_view last_text = spec.substr(dash + 1);
            std::uint64_t from = 0;
            std::uint64_t to = 0;
            bool fits = false;
            if (first_text.empty()) {
                const auto suffix = parse_position(last_text);
                if (!suffix)
                    return whole;
                // The last N bytes; "-0" asks for nothing. An empty file has no bytes to cut: it
                // is answered whole (and empty).
                fits = *suffix > 0 && size > 0;
                empty_whole = empty_whole || (*suffix > 0 && size == 0);
                if (fits) {
                    // Example: "-500" on a 1000-byte file gives 500..999; "-2000" is clamped to
                    // 0..999.
                    from = *suffix >= size ? 0 : size - *suffix;
                    to = size - 1;
                }
            } else {
                const auto from_pos = parse_position(first_text);
                if (!from_pos)
                    return whole;
                std::optional<std::uint64_t> to_pos;
                if (!last_text.empty()) {
                    to_pos = parse_position(last_text);
                    if (!to_pos || *to_pos < *from_pos)
                        return whole; // an invalid range makes the whole header invalid
                }
                // A start at or past the end only fails this spec. An end past the file is cut to
                // the last byte: "900-5000" on 1000 bytes gives 900..999.
                fits = *from_pos < size;
                if (fits) {
                    from = *from_pos;
                    to = to_pos && *to_pos < size ? *to_pos : size - 1;
                }
            }
            if (fits) {
                satisfiable = true;
                // Example: "bytes=0-99,500-599" on 1000 bytes ends as 0..599, including the gap
                // between the specs.
                first = std::min(first, from);
                last = std::max(last, to);
            }
        }
        if (comma == std::string_view::npos)
            break;
        set.remove_prefix(comma + 1);
    }
    if (!any_spec)
        return whole;
    if (!satisfiable)
        return empty_whole ? whole : ByteRange{ByteRange::Kind::unsatisfiable, 0, 0};
    // Several ranges are answered as one part that covers them all.
    ByteRange range{ByteRange::Kind::partial, first, last};
    // Example: 0..999 with max_length 256 becomes 0..255. The span is at most size bytes, so last
    // - first + 1 cannot overflow.
    if (max_length > 0 && range.last - range.first + 1 > max_length)
        range.last = range.first + max_length - 1;
    return range;
}

} // namespace velmora
