#include "platform/linux/asset_request.h"

#include "core/text.h"

#include <charconv>
#include <optional>

namespace velmora {

namespace {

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

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

Result<std::string> asset_path_from_uri(std::string_view uri) {
    const std::string prefix = std::string(kAssetOrigin) + "/";
    if (uri.substr(0, prefix.size()) != prefix)
        return fail("asset: address refused");
    std::string_view rest = uri.substr(prefix.size());
    if (const std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos)
        rest = rest.substr(0, cut);
    if (rest.empty())
        return fail("asset: path refused");
    std::string path;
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
    ByteRange whole;
    const std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit)
        return whole;
    std::string_view spec = header.substr(unit.size());
    while (!spec.empty() && spec.front() == ' ')
        spec.remove_prefix(1);
    while (!spec.empty() && spec.back() == ' ')
        spec.remove_suffix(1);
    if (spec.find(',') != std::string_view::npos)
        return whole;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return whole;
    const auto first_text = spec.substr(0, dash);
    const auto last_text = spec.substr(dash + 1);
    ByteRange range;
    range.kind = ByteRange::Kind::partial;
    if (first_text.empty()) {
        const auto suffix = parse_number(last_text);
        if (!suffix)
            return whole;
        if (*suffix == 0 || size == 0)
            return ByteRange{ByteRange::Kind::unsatisfiable, 0, 0};
        range.first = *suffix >= size ? 0 : size - *suffix;
        range.last = size - 1;
    } else {
        const auto first = parse_number(first_text);
        if (!first)
            return whole;
        std::optional<std::uint64_t> last;
        if (!last_text.empty()) {
            last = parse_number(last_text);
            if (!last || *last < *first)
                return whole;
        }
        if (*first >= size)
            return ByteRange{ByteRange::Kind::unsatisfiable, 0, 0};
        range.first = *first;
        range.last = last && *last < size ? *last : size - 1;
    }
    if (max_length > 0 && range.last - range.first + 1 > max_length)
        range.last = range.first + max_length - 1;
    return range;
}

} // namespace velmora
