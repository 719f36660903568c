#include "settings/legacy.h"

#include "core/fs.h"
#include "core/time.h"
#include "core/utf8.h"
#include "settings/folders.h"

#include <limits>

namespace velmora {

namespace {

// Windows-1252 characters for the bytes 0x80..0x9F; the five unassigned bytes keep their own number.
constexpr char32_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::u32string decode_cp1252(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out.push_back(b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char32_t>(b));
    }
    return out;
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

int hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A' + 10);
    return -1;
}

// Splits the text into logical lines: comments and blank lines dropped, continuations joined.
std::vector<std::u32string> logical_lines(const std::u32string& text) {
    std::vector<std::u32string> natural;
    std::u32string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == U'\n' || c == U'\r') {
            if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')
                ++i;
            natural.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    natural.push_back(std::move(cur));

    std::vector<std::u32string> lines;
    for (std::size_t i = 0; i < natural.size(); ++i) {
        std::size_t start = 0;
        const auto& line = natural[i];
        while (start < line.size() && is_blank(line[start]))
            ++start;
        if (start == line.size() || line[start] == U'#' || line[start] == U'!')
            continue;
        std::u32string logical = line.substr(start);
        for (;;) {
            std::size_t slashes = 0;
            while (slashes < logical.size() && logical[logical.size() - 1 - slashes] == U'\\')
                ++slashes;
            if (slashes % 2 == 0 || i + 1 >= natural.size())
                break;
            logical.pop_back();
            const auto& next = natural[++i];
            std::size_t s = 0;
            while (s < next.size() && is_blank(next[s]))
                ++s;
            logical += next.substr(s);
        }
        lines.push_back(std::move(logical));
    }
    return lines;
}

// Resolves the escapes of a key or value; false on a malformed \u escape.
bool unescape(const std::u32string& in, std::u32string& out) {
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

std::string trim(std::string_view s) {
    auto is_ws = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    std::size_t b = 0, e = s.size();
    while (b < e && is_ws(s[b]))
        ++b;
    while (e > b && is_ws(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

// "+"? digits, nothing else; nullopt when unreadable or beyond `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::vector<std::string> split_pieces(const std::string& value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = value.find('|', start);
        std::string piece =
            trim(std::string_view(value).substr(start, bar == std::string::npos ? bar : bar - start));
        if (!piece.empty())
            out.push_back(std::move(piece));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size())
        return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

} // namespace

std::optional<std::map<std::string, std::string>> parse_properties_cp1252(std::string_view bytes) {
    std::map<std::string, std::string> map;
    for (const auto& line : logical_lines(decode_cp1252(bytes))) {
        std::size_t i = 0;
        std::u32string raw_key;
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
        std::u32string key, value;
        if (!unescape(raw_key, key) || !unescape(line.substr(std::min(i, line.size())), value))
            return std::nullopt;
        map[to_utf8(key)] = to_utf8(value);
    }
    return map;
}

std::string normalize_legacy_time(std::string_view text) {
    if (text.empty())
        return {};
    if (auto instant = parse_rfc3339(text))
        return format_utc_z(instant->seconds);
    int y, mo, d, h, mi, se;
    if (text.size() < 19 || !digits_at(text, 0, 4, y) || text[4] != '-' || !digits_at(text, 5, 2, mo) ||
        text[7] != '-' || !digits_at(text, 8, 2, d) || text[10] != 'T' || !digits_at(text, 11, 2, h) ||
        text[13] != ':' || !digits_at(text, 14, 2, mi) || text[16] != ':' || !digits_at(text, 17, 2, se))
        return {};
    std::size_t pos = 19;
    if (pos < text.size()) {
        if (text[pos] != '.' || pos + 1 == text.size())
            return {};
        for (++pos; pos < text.size(); ++pos)
            if (text[pos] < '0' || text[pos] > '9')
                return {};
    }
    // Range checks through the RFC 3339 parser: the same fields with a Z suffix.
    std::string as_utc = std::string(text.substr(0, 19)) + "Z";
    if (auto instant = parse_rfc3339(as_utc))
        return format_utc_z(instant->seconds);
    return {};
}

Settings legacy_settings_from_text(std::string_view bytes) {
    auto parsed = parse_properties_cp1252(bytes);
    if (!parsed)
        return Settings{};
    std::map<std::string, std::string> values;
    for (auto& [k, v] : *parsed) {
        std::string t = trim(v);
        if (!t.empty())
            values[k] = std::move(t);
    }
    auto get = [&](const char* key) -> const std::string* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    };

    Settings s;
    if (auto v = get("download.dir"))
        s.downloadDir = *v;
    if (auto v = get("takeout.sources")) {
        auto pieces = split_pieces(*v);
        if (!pieces.empty())
            s.sourceDir = pieces.front();
    }
    if (auto v = get("folder.sources"))
        s.folderSources = split_pieces(*v);
    if (auto v = get("takeout.include_edited"))
        s.includeEdited = ascii_iequals(*v, "true");
    if (auto v = get("thread.count")) {
        if (auto n = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max()))
            s.threads = *n == 0 ? 1 : (*n > 16 ? 16 : *n);
    }
    if (auto v = get("auth.client.secret.path"))
        s.clientSecretPath = *v;
    if (auto v = get("auth.last.account"))
        s.account = *v;
    if (auto v = get("sync.chain.sessions"))
        s.chainSessions = *v != "false";
    if (auto v = get("takeout.auto"))
        s.takeoutAuto = *v == "true";
    if (auto v = get("reminder.days")) {
        if (auto n = parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max()))
            s.reminderDays = static_cast<std::uint32_t>(*n);
    }
    if (auto v = get("mirror.dir"))
        s.mirrorDir = *v;
    if (auto v = get("mirror.auto"))
        s.mirrorAuto = *v == "true";
    if (auto v = get("integrity.monthly"))
        s.integrityMonthly = *v == "true";
    if (auto v = get("integrity.last"))
        s.lastIntegrityAt = normalize_legacy_time(*v);
    if (auto v = get("backup.last"))
        s.lastBackupAt = normalize_legacy_time(*v);
    if (auto v = get("onboarding.done"))
        s.onboardingDone = *v == "true";
    return s;
}

Settings load_legacy_settings() {
    auto bytes = read_file(data_dir() / "config.properties");
    if (!bytes)
        return Settings{};
    return legacy_settings_from_text(*bytes);
}

} // namespace velmora
