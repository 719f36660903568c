#include "settings/settings.h"

#include "core/real_dir.h"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

// Calls f(key, member) for every field in declaration order.
template <class S, class F> void for_each_field(S& s, F&& f) {
    f("downloadDir", s.downloadDir);
    f("sourceDir", s.sourceDir);
    f("folderSources", s.folderSources);
    f("includeEdited", s.includeEdited);
    f("threads", s.threads);
    f("clientSecretPath", s.clientSecretPath);
    f("account", s.account);
    f("chainSessions", s.chainSessions);
    f("lastSessionId", s.lastSessionId);
    f("lastPageToken", s.lastPageToken);
    f("startup", s.startup);
    f("takeoutAuto", s.takeoutAuto);
    f("reminderDays", s.reminderDays);
    f("mirrorDir", s.mirrorDir);
    f("mirrorAuto", s.mirrorAuto);
    f("integrityMonthly", s.integrityMonthly);
    f("lastIntegrityAt", s.lastIntegrityAt);
    f("lastBackupAt", s.lastBackupAt);
    f("onboardingDone", s.onboardingDone);
    f("uiLang", s.uiLang);
    f("lastMirrorAt", s.lastMirrorAt);
    f("lastMirrorCopied", s.lastMirrorCopied);
    f("lastMirrorFailed", s.lastMirrorFailed);
}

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

std::string Settings::serialize() const {
    return dump_compact(settings_to_object(*this));
}

ordered_json settings_to_object(const Settings& s) {
    ordered_json o = ordered_json::object();
    for_each_field(s, [&](const char* key, const auto& value) { o[key] = value; });
    return o;
}

std::vector<std::string> clear_paths_with_nul(Settings& s) {
    std::vector<std::string> cleared;
    const auto has_nul = [](const std::string& text) { return !check_path_text(text, {}); };
    const auto clear = [&](const char* key, std::string& field) {
        if (has_nul(field)) {
            field.clear();
            cleared.emplace_back(key);
        }
    };
    clear("downloadDir", s.downloadDir);
    clear("sourceDir", s.sourceDir);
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
    if (nul == NulPaths::refuse)
        RETURN_IF_ERROR(check_paths(s));
    return s;
}

Result<Settings> decode_settings(std::string_view text, NulPaths nul) {
    ASSIGN_OR_RETURN(json value, parse_strict(text, Bom::refuse));
    return decode_settings(value, nul);
}

} // namespace velmora
