/*
 * Turns the Settings record into its pretty file text and its ordered JSON object, decodes it back
 * from JSON with typed refusals that name each field, and keeps paths, texts and the folder list
 * within their size bounds. One list of key and member pairs drives every pass, so writing,
 * decoding, bound checks and clearing all visit the fields in declaration order and stay in step.
 * check_setting_bounds judges only the fields a change touched, while clear_unbounded_fields and
 * clear_paths_with_nul repair a stored record by emptying what it may not keep.
 * settings_file_max_bytes derives the file's size cap from those same bounds.
 */
#include "settings/settings.h"

#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <type_traits>

namespace velmora {

namespace {

// Calls f(key, pointer to member) for every field in declaration order.
template <class F> void for_each_member(F&& f) {
    // Each field needs its line here: a field left out is never written, decoded or checked, and
    // the order of these calls is the key order of every output.
    f("downloadDir", &Settings::downloadDir);
    f("sourceDir", &Settings::sourceDir);
    f("folderSources", &Settings::folderSources);
    f("includeEdited", &Settings::includeEdited);
    f("threads", &Settings::threads);
    f("clientSecretPath", &Settings::clientSecretPath);
    f("account", &Settings::account);
    f("chainSessions", &Settings::chainSessions);
    f("lastSessionId", &Settings::lastSessionId);
    f("lastPageToken", &Settings::lastPageToken);
    f("startup", &Settings::startup);
    f("takeoutAuto", &Settings::takeoutAuto);
    f("reminderDays", &Settings::reminderDays);
    f("mirrorDir", &Settings::mirrorDir);
    f("mirrorAuto", &Settings::mirrorAuto);
    f("integrityMonthly", &Settings::integrityMonthly);
    f("lastIntegrityAt", &Settings::lastIntegrityAt);
    f("lastBackupAt", &Settings::lastBackupAt);
    f("onboardingDone", &Settings::onboardingDone);
    f("uiLang", &Settings::uiLang);
    f("lastMirrorAt", &Settings::lastMirrorAt);
    f("lastMirrorCopied", &Settings::lastMirrorCopied);
    f("lastMirrorFailed", &Settings::lastMirrorFailed);
}

// Calls f(key, member) for every field in declaration order.
template <class S, class F> void for_each_field(S& s, F&& f) {
    // s.*member is const when S is const, so this one helper serves both the reading pass
    // (settings_to_json) and the mutating passes (decode_settings, clear_unbounded_fields).
    for_each_member([&](const char* key, auto member) { f(key, s.*member); });
}

// There is one overload per scalar field type; a field of a new type fails to compile in
// settings_to_json until it has one. Lists are written separately, in settings_to_json.
std::string value_text(const std::string& v) {
    return json_string(v);
}
std::string value_text(bool v) {
    return v ? "true" : "false";
}
std::string value_text(std::uint64_t v) {
    return std::to_string(v);
}
std::string value_text(std::uint32_t v) {
    return std::to_string(v);
}

std::string refused(std::string_view key, const json& found, std::string_view expected) {
    return "invalid type for `" + std::string(key) + "`: found " + json_kind(found) + ", expected " +
           std::string(expected);
}

Result<void> decode_field(std::string_view key, const json& v, std::string& out) {
    // On failure the error carries the offending value in found, whose kind json_kind names in the
    // message.
    auto text = json_as_text(v);
    if (!text)
        return fail(refused(key, *text.error().found, "a string"));
    out = std::move(*text);
    return {};
}

Result<void> decode_field(std::string_view key, const json& v, bool& out) {
    auto flag = json_as_flag(v);
    if (!flag)
        return fail(refused(key, *flag.error().found, "a boolean"));
    out = *flag;
    return {};
}

Result<void> decode_field(std::string_view key, const json& v, std::vector<std::string>& out) {
    auto list = json_as_texts(v);
    if (!list)
        return fail(refused(key, *list.error().found,
                            list.error().item ? "a string in a list of strings" : "a list of strings"));
    out = std::move(*list);
    return {};
}

template <class U>
Result<void> decode_unsigned(std::string_view key, const json& v, U& out, std::string_view expected) {
    auto n = json_as_u64(v);
    if (!n)
        return fail(refused(key, *n.error().found, expected));
    // json_as_u64 accepts the whole 64-bit range, so narrower fields are checked here. For
    // example, reminderDays set to 5000000000 exceeds 4294967295 and is refused with "5000000000
    // is out of range for an unsigned 32-bit integer".
    if (*n > std::numeric_limits<U>::max())
        return fail("invalid value for `" + std::string(key) + "`: " + std::to_string(*n) +
                    " is out of range for " + std::string(expected));
    out = static_cast<U>(*n);
    return {};
}

Result<void> decode_field(std::string_view key, const json& v, std::uint64_t& out) {
    return decode_unsigned(key, v, out, "an unsigned 64-bit integer");
}

Result<void> decode_field(std::string_view key, const json& v, std::uint32_t& out) {
    return decode_unsigned(key, v, out, "an unsigned 32-bit integer");
}

} // namespace

std::string settings_to_json(const Settings& s) {
    std::string out = "{";
    bool first = true;
    // The text is built by hand to fix the layout. Keys are indented by two spaces and list items
    // by four, and an empty list stays "[]". For example, folderSources {"a","b"} becomes "[",
    // then "a" and "b" on their own lines, then "  ]".
    for_each_field(s, [&](const char* key, const auto& value) {
        out += first ? "\n" : ",\n";
        first = false;
        out += "  \"";
        out += key;
        out += "\": ";
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (value.empty()) {
                out += "[]";
            } else {
                out += "[";
                for (std::size_t i = 0; i < value.size(); ++i) {
                    out += i == 0 ? "\n    " : ",\n    ";
                    out += json_string(value[i]);
                }
                out += "\n  ]";
            }
        } else {
            out += value_text(value);
        }
    });
    out += "\n}";
    return out;
}

// ordered_json keeps insertion order, so the compact form has the same key order as the file form.
std::string Settings::serialize() const {
    return dump_compact(settings_to_object(*this));
}

ordered_json settings_to_object(const Settings& s) {
    ordered_json o = ordered_json::object();
    for_each_field(s, [&](const char* key, const auto& value) { o[key] = value; });
    return o;
}

#ifdef PATH_MAX
// PATH_MAX counts the final NUL, hence one byte less; 4095 is used when PATH_MAX is not defined.
const std::size_t kMaxSettingPathBytes = PATH_MAX - 1;
#else
const std::size_t kMaxSettingPathBytes = 4095;
#endif

namespace {

// These names must match the keys in for_each_member exactly; a mismatch would quietly apply the
// 8192-byte text bound instead of the path bound.
bool is_path_field(std::string_view key) {
    return key == "downloadDir" || key == "sourceDir" || key == "clientSecretPath" || key == "mirrorDir";
}

Result<void> check_path_length(std::string_view key, const std::string& path) {
    if (path.size() <= kMaxSettingPathBytes)
        return {};
    return fail(msgf("Chemin trop long ({}) : {} octets, au plus {}",
                     "Path too long ({}): {} bytes, at most {}", key, path.size(), kMaxSettingPathBytes));
}

// The bounds of one text field.
Result<void> check_text_field(std::string_view key, const std::string& value) {
    // The order matters: paths first, then uiLang, which accepts only its three values whatever
    // their length, then the generic text bound.
    if (is_path_field(key))
        return check_path_length(key, value);
    if (key == "uiLang") {
        if (value.empty() || value == "fr" || value == "en")
            return {};
        return fail(msgf("Langue refusée ({}) : « {} » (fr ou en attendu)",
                         "Language refused ({}): \"{}\" (fr or en expected)", key, cut_text(value, 32)));
    }
    if (value.size() <= kMaxSettingTextBytes)
        return {};
    return fail(msgf("Texte trop long ({}) : {} octets, au plus {}",
                     "Text too long ({}): {} bytes, at most {}", key, value.size(), kMaxSettingTextBytes));
}

Result<void> check_folder_sources(const std::vector<std::string>& folders) {
    // The count is checked first; then each folder must meet the path bound, and all folders
    // together must fit in 256 KiB.
    if (folders.size() > kMaxFolderSources)
        return fail(msgf("Trop de dossiers (folderSources) : {}, au plus {}",
                         "Too many folders (folderSources): {}, at most {}", folders.size(),
                         kMaxFolderSources));
    std::size_t total = 0;
    for (const std::string& folder : folders) {
        RETURN_IF_ERROR(check_path_length("folderSources", folder));
        total += folder.size();
    }
    if (total > kMaxFolderSourcesBytes)
        return fail(msgf("Liste de dossiers trop grande (folderSources) : {} octets, au plus {}",
                         "Folder list too large (folderSources): {} bytes, at most {}", total,
                         kMaxFolderSourcesBytes));
    return {};
}

} // namespace

Result<void> check_setting_bounds(const Settings& next, const Settings& before) {
    Result<void> status;
    for_each_member([&](const char* key, auto member) {
        using T = std::decay_t<decltype(next.*member)>;
        // Once an error is set the remaining fields are skipped, so only the first error is kept.
        // Unchanged fields are skipped so that a stored value already past its bounds never blocks
        // an unrelated change. Booleans and integers have no bounds here.
        if (!status || next.*member == before.*member)
            return;
        if constexpr (std::is_same_v<T, std::string>)
            status = check_text_field(key, next.*member);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>)
            status = check_folder_sources(next.*member);
    });
    return status;
}

std::vector<std::string> clear_unbounded_fields(Settings& s) {
    std::vector<std::string> cleared;
    for_each_field(s, [&](const char* key, auto& field) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
            // Because check_text_field is reused, a uiLang other than fr, en or empty is emptied
            // too.
            if (!check_text_field(key, field)) {
                field.clear();
                cleared.emplace_back(key);
            }
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            const std::size_t before = field.size();
            // Three cuts are made in order: overlong folders leave, the list is cut to 1000
            // entries, then it is cut at the first folder whose running total passes 262144 bytes.
            // Folders of 100, 200000 and 100000 bytes give totals of 100, 200100 and 300100, so
            // the third folder and everything after it go.
            std::erase_if(field,
                          [](const std::string& folder) { return folder.size() > kMaxSettingPathBytes; });
            if (field.size() > kMaxFolderSources)
                field.resize(kMaxFolderSources);
            std::size_t total = 0;
            field.erase(std::find_if(field.begin(), field.end(),
                                     [&total](const std::string& folder) {
                                         total += folder.size();
                                         return total > kMaxFolderSourcesBytes;
                                     }),
                        field.end());
            // Every step only removes entries, so a change in size shows that something was
            // dropped.
            if (field.size() != before)
                cleared.emplace_back(key);
        }
    });
    return cleared;
}

std::vector<std::string> clear_paths_with_nul(Settings& s) {
    std::vector<std::string> cleared;
    // Any failure of check_path_text counts as a NUL, matching how store.cpp words its report.
    const auto has_nul = [](const std::string& text) { return !check_path_text(text, {}); };
    const auto clear = [&](const char* key, std::string& field) {
        if (has_nul(field)) {
            field.clear();
            cleared.emplace_back(key);
        }
    };
    clear("downloadDir", s.downloadDir);
    clear("sourceDir", s.sourceDir);
    // erase_if answers the number removed; the field name is listed once however many folders
    // went.
    if (std::erase_if(s.folderSources, has_nul) > 0)
        cleared.emplace_back("folderSources");
    clear("clientSecretPath", s.clientSecretPath);
    clear("mirrorDir", s.mirrorDir);
    return cleared;
}

namespace {

Result<void> check_paths(const Settings& s) {
    RETURN_IF_ERROR(check_path_text(s.downloadDir, "downloadDir"));
    RETURN_IF_ERROR(check_path_text(s.sourceDir, "sourceDir"));
    for (const std::string& source : s.folderSources)
        RETURN_IF_ERROR(check_path_text(source, "folderSources"));
    RETURN_IF_ERROR(check_path_text(s.clientSecretPath, "clientSecretPath"));
    RETURN_IF_ERROR(check_path_text(s.mirrorDir, "mirrorDir"));
    return {};
}

} // namespace

Result<Settings> decode_settings(const json& value, NulPaths nul) {
    if (!value.is_object())
        return fail("invalid type: found " + json_kind(value) + ", expected an object of settings");
    Settings s;
    Result<void> status;
    // s starts at its defaults, so missing keys keep them. Only the listed keys are looked up, so
    // unknown keys are ignored. Decoding stops at the first error.
    for_each_field(s, [&](const char* key, auto& field) {
        if (!status)
            return;
        auto it = value.find(key);
        if (it == value.end())
            return;
        status = decode_field(key, *it, field);
    });
    if (!status)
        return tl::unexpected(status.error());
    // The NUL check runs after all fields decode, so a type error is reported before a NUL path.
    if (nul == NulPaths::refuse)
        RETURN_IF_ERROR(check_paths(s));
    return s;
}

Result<Settings> decode_settings(std::string_view text, NulPaths nul) {
    ASSIGN_OR_RETURN(json value, parse_strict(text, Bom::refuse));
    return decode_settings(value, nul);
}

std::uint64_t settings_file_max_bytes() {
    // folderSources at its total, each byte a six-character escape at worst, plus each folder's
    // indentation, quotes, comma and line feed; the 22 other fields counted as 16 texts of the longest
    // kind (11 of them are texts); the keys and the layout within 64 KiB. About 2.3 MiB.
    const std::uint64_t longest = std::max(kMaxSettingPathBytes, kMaxSettingTextBytes);
    // With kMaxSettingPathBytes at 4095, longest is 8192. The total is (262144 + 131072) * 6 =
    // 2359296, plus 8000 and 65536, giving 2432832 bytes, about 2.32 MiB.
    return (kMaxFolderSourcesBytes + 16 * longest) * 6 + kMaxFolderSources * 8 + (std::uint64_t{64} << 10);
}

} // namespace velmora
