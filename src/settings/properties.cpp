#include "settings/properties.h"

#include "core/text.h"
#include "core/utf8.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace velmora {

namespace {

// Windows-1252 characters for the bytes 0x80..0x9F; the five unassigned bytes keep their own number.
constexpr char32_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void decode_cp1252(std::string_view bytes, std::u32string& out) {
    out.clear();
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out.push_back(b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char32_t>(b));
    }
}

// UTF-16 units from \u escapes become characters; surrogate pairs are joined.
std::string to_utf8(const std::u32string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, c);
    }
    return out;
}

bool is_blank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\f';
}

// The separators, comment marks and blanks are ASCII, the same byte in windows-1252: the lines are
// found on the bytes, and only one logical line at a time is decoded.
bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\f';
}

std::string_view skip_blank_bytes(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && is_blank_byte(line[start]))
        ++start;
    return line.substr(start);
}

std::size_t trailing_backslashes(std::string_view text) {
    std::size_t count = 0;
    while (count < text.size() && text[text.size() - 1 - count] == '\\')
        ++count;
    return count;
}

// The natural lines of the text: ends at LF, CR or CR LF; after the last line end comes one more
// (possibly empty) line.
struct NaturalLines {
    std::string_view text;
    std::size_t at = 0;
    bool ended = false;

    bool next(std::string_view& line) {
        if (ended)
            return false;
        const std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            line = text.substr(at);
            ended = true;
            return true;
        }
        line = text.substr(at, end - at);
        at = end + 1;
        if (text[end] == '\r' && at < text.size() && text[at] == '\n')
            ++at;
        return true;
    }
};

// The next logical line's bytes into `logical`: comments and blank lines passed over, continuations
// joined (the blanks that begin a continuation line dropped). False at the end of the text.
bool next_logical_line(NaturalLines& lines, std::string& logical) {
    std::string_view line;
    while (lines.next(line)) {
        line = skip_blank_bytes(line);
        if (line.empty() || line.front() == '#' || line.front() == '!')
            continue;
        logical.assign(line);
        // The backslashes that end the logical line so far, counted on each piece once.
        std::size_t slashes = trailing_backslashes(line);
        std::string_view next;
        while (slashes % 2 == 1 && lines.next(next)) {
            logical.pop_back();
            --slashes;
            next = skip_blank_bytes(next);
            const std::size_t own = trailing_backslashes(next);
            slashes = own == next.size() ? slashes + own : own;
            logical.append(next);
        }
        return true;
    }
    return false;
}

// Resolves the escapes of a key or value; false on a malformed \u escape (and, with
// Surrogates::refuse, on one that names a surrogate).
bool unescape(std::u32string_view in, std::u32string& out, Surrogates surrogates) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c != U'\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= in.size())
            break;
        c = in[i];
        switch (c) {
        case U't':
            out.push_back(U'\t');
            break;
        case U'n':
            out.push_back(U'\n');
            break;
        case U'r':
            out.push_back(U'\r');
            break;
        case U'f':
            out.push_back(U'\f');
            break;
        case U'u': {
            char32_t v = 0;
            for (int k = 1; k <= 4; ++k) {
                if (i + static_cast<std::size_t>(k) >= in.size())
                    return false;
                int h = hex_value(in[i + static_cast<std::size_t>(k)]);
                if (h < 0)
                    return false;
                v = (v << 4) | static_cast<char32_t>(h);
            }
            if (surrogates == Surrogates::refuse && v >= 0xD800 && v <= 0xDFFF)
                return false;
            out.push_back(v);
            i += 4;
            break;
        }
        default:
            out.push_back(c);
        }
    }
    return true;
}

// The windows-1252 byte of a character, or -1 when the encoding has none for it.
int cp1252_byte(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<int>(c);
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c)
            return 0x80 + i;
    return -1;
}

} // namespace

std::optional<std::map<std::string, std::string>> parse_properties_cp1252(std::string_view bytes,
                                                                          Surrogates surrogates) {
    std::map<std::string, std::string> map;
    // Memory for one logical line at a time besides the map, whatever the file's length.
    NaturalLines lines{bytes};
    std::string logical;
    std::u32string line, raw_key, key, value;
    while (next_logical_line(lines, logical)) {
        decode_cp1252(logical, line);
        std::size_t i = 0;
        raw_key.clear();
        while (i < line.size()) {
            char32_t c = line[i];
            if (c == U'\\') {
                raw_key.push_back(c);
                if (i + 1 < line.size())
                    raw_key.push_back(line[i + 1]);
                i += 2;
                continue;
            }
            if (c == U'=' || c == U':' || is_blank(c))
                break;
            raw_key.push_back(c);
            ++i;
        }
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (i < line.size() && (line[i] == U'=' || line[i] == U':'))
            ++i;
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (!unescape(raw_key, key, surrogates) ||
            !unescape(std::u32string_view(line).substr(std::min(i, line.size())), value, surrogates))
            return std::nullopt;
        map[to_utf8(key)] = to_utf8(value);
    }
    return map;
}

std::string escape_properties_cp1252(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t len = decode_utf8_char(text, i, c);
        if (len == 0) {
            c = 0xFFFD;
            len = 1;
        }
        i += len;
        switch (c) {
        case U'\\':
            out += "\\\\";
            continue;
        case U' ':
            out += "\\ ";
            continue;
        case U'\t':
            out += "\\t";
            continue;
        case U'\n':
            out += "\\n";
            continue;
        case U'\f':
            out += "\\f";
            continue;
        case U'\r':
            out += "\\r";
            continue;
        case U':':
        case U'=':
        case U'!':
        case U'#':
            out += '\\';
            out += static_cast<char>(c);
            continue;
        default:
            break;
        }
        int byte = c < 0x20 ? -1 : cp1252_byte(c);
        if (byte >= 0)
            out += static_cast<char>(byte);
        else
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    }
    return out;
}

} // namespace velmora
