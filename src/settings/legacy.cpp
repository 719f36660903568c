/*
 * Turns the previous version's properties file into a Settings record, key by key. Values are
 * trimmed first and empty ones dropped, so a key holding only blanks keeps its default. Numbers
 * are clamped or range-checked, bar-separated lists are split, and timestamps are rewritten as UTC
 * with a Z suffix. A missing file or one the properties parser rejects gives the default record,
 * never a partial one.
 */
#include "settings/legacy.h"
#include "core/text.h"

#include "core/fs.h"
#include "core/time.h"
#include "core/utf8.h"
#include "settings/folders.h"
#include "settings/properties.h"

#include <limits>

namespace velmora {

namespace {

// Every byte at or below 0x20 counts as blank, control characters included; bytes above 0x7F are
// kept.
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
        // The check comes before multiplying, so v * 10 + d never wraps: with max 4294967295 and v
        // 429496729, d 6 gives 4294967289 / 10 = 429496728 < v and is refused, while d 5 passes
        // and gives exactly 4294967295.
        if (v > (max - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Splits at every bar, trims each piece and drops empty ones, so "a| |b|" gives a and b.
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

// Exactly n ASCII digits at pos; no sign or blanks.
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

std::string normalize_legacy_time(std::string_view text) {
    if (text.empty())
        return {};
    if (auto instant = parse_rfc3339(text))
        return format_utc_z(instant->seconds);
    int y, mo, d, h, mi, se;
    // Fixed positions: 2023-04-05T06:07:08 passes, while a shorter text, another separator or a
    // non-digit in any field gives the empty text. Field values are not range-checked here.
    if (text.size() < 19 || !digits_at(text, 0, 4, y) || text[4] != '-' || !digits_at(text, 5, 2, mo) ||
        text[7] != '-' || !digits_at(text, 8, 2, d) || text[10] != 'T' || !digits_at(text, 11, 2, h) ||
        text[13] != ':' || !digits_at(text, 14, 2, mi) || text[16] != ':' || !digits_at(text, 17, 2, se))
        return {};
    std::size_t pos = 19;
    // After the seconds only a dot with at least one digit and nothing else may follow; the
    // fraction is then dropped, so .9 truncates rather than rounds.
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
    // Only this flag ignores case; the flags below compare exactly, so True reads as false there.
    if (auto v = get("takeout.include_edited"))
        s.includeEdited = ascii_iequal(*v, "true");
    if (auto v = get("thread.count")) {
        // Zero becomes 1 and anything above 16 becomes 16, for example 40 gives 16; an unreadable
        // value keeps the default.
        if (auto n = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max()))
            s.threads = *n == 0 ? 1 : (*n > 16 ? 16 : *n);
    }
    if (auto v = get("auth.client.secret.path"))
        s.clientSecretPath = *v;
    if (auto v = get("auth.last.account"))
        s.account = *v;
    // Inverted: any text but exactly false turns it on, so FALSE leaves it on.
    if (auto v = get("sync.chain.sessions"))
        s.chainSessions = *v != "false";
    if (auto v = get("takeout.auto"))
        s.takeoutAuto = *v == "true";
    if (auto v = get("reminder.days")) {
        // Values above 4294967295 are refused and keep the default, so the cast cannot truncate.
        if (auto n = parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max()))
            s.reminderDays = static_cast<std::uint32_t>(*n);
    }
    if (auto v = get("mirror.dir"))
        s.mirrorDir = *v;
    if (auto v = get("mirror.auto"))
        s.mirrorAuto = *v == "true";
    if (auto v = get("integrity.monthly"))
        s.integrityMonthly = *v == "true";
    // An unreadable timestamp sets the field to the empty text rather than leaving it untouched.
    if (auto v = get("integrity.last"))
        s.lastIntegrityAt = normalize_legacy_time(*v);
    if (auto v = get("backup.last"))
        s.lastBackupAt = normalize_legacy_time(*v);
    if (auto v = get("onboarding.done"))
        s.onboardingDone = *v == "true";
    return s;
}

Settings load_legacy_settings() {
    auto bytes = read_file(data_dir() / "config.properties", settings_file_max_bytes());
    if (!bytes)
        return Settings{};
    return legacy_settings_from_text(*bytes);
}

} // namespace velmora
