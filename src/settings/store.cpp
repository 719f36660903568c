#include "settings/store.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/utf8.h"
#include "settings/folders.h"
#include "settings/legacy.h"

#include <cstdio>

namespace velmora {

namespace {

std::filesystem::path settings_path() {
    return config_dir() / "settings.json";
}

// The eight fields that an old settings.json (without reminderDays) takes from config.properties.
void complete_from_legacy(Settings& s, const Settings& legacy) {
    s.takeoutAuto = legacy.takeoutAuto;
    s.reminderDays = legacy.reminderDays;
    s.mirrorDir = legacy.mirrorDir;
    s.mirrorAuto = legacy.mirrorAuto;
    s.integrityMonthly = legacy.integrityMonthly;
    s.lastIntegrityAt = legacy.lastIntegrityAt;
    s.lastBackupAt = legacy.lastBackupAt;
    s.onboardingDone = legacy.onboardingDone;
}

// The refusal of a patch that is not an object of settings.
std::string not_an_object(const json& patch) {
    std::string kind;
    if (patch.is_array())
        kind = msg("un tableau", "an array");
    else if (patch.is_string())
        kind = msg("un texte", "a text");
    else if (patch.is_number())
        kind = msg("un nombre", "a number");
    else if (patch.is_boolean())
        kind = msg("un booléen", "a boolean");
    else
        kind = "null";
    return msgf("Modification des réglages refusée : {} au lieu d'un objet",
                "Settings change refused: {} instead of an object", kind);
}

} // namespace

std::shared_ptr<Store> Store::load() {
    Settings settings;
    bool bad_file = false;
    const std::filesystem::path path = settings_path();
    const OwnFileText file = read_own_file(path, settings_file_max_bytes());
    const std::optional<std::string>& text = file.text;
    if (file.error) {
        // A failure that says nothing of the file (too many open files, an I/O error): it may hold
        // valid settings, so it stays as it is and no save replaces it in this run. Nor does the
        // previous version's file stand in for it: that one names the folders of before the move to
        // settings.json, which the user may have changed since. The record stays at its defaults,
        // and everything that would act on it asks require_read first.
        std::fprintf(stderr, "velmora: settings.json: %s\n", file.error->c_str());
    } else if (!text || !is_valid_utf8(*text)) {
        // A file that exists but is not a readable file of ours (a FIFO or a folder in its place, a
        // link in a loop, one beyond the bound) or holds invalid UTF-8 is kept aside at the first save.
        bad_file = file.damaged || text.has_value();
        settings = load_legacy_settings();
    } else if (auto decoded = decode_settings(std::string_view(*text), NulPaths::keep); !decoded) {
        bad_file = true;
        settings = load_legacy_settings();
    } else {
        settings = std::move(*decoded);
        if (text->find("\"reminderDays\"") == std::string::npos)
            complete_from_legacy(settings, load_legacy_settings());
    }
    // A path holding a NUL character names another folder than it says (the system reads it up to
    // the NUL): such a field is dropped, the rest of the record kept.
    const std::vector<std::string> cleared = clear_paths_with_nul(settings);
    // Nor is a text beyond what a change may store (a path above the system's limit, megabytes of
    // text, another language) kept: that field alone is dropped, every valid setting kept.
    const std::vector<std::string> unbounded = clear_unbounded_fields(settings);
    UI_ENGLISH.store(settings.uiLang == "en", std::memory_order_relaxed);
    const std::string nul(1, '\0');
    for (const std::string& field : cleared)
        std::fprintf(stderr, "velmora: %s\n", check_path_text(nul, field).error().message.c_str());
    for (const std::string& field : unbounded)
        std::fprintf(stderr, "velmora: settings.json: %s dropped (beyond its bounds)\n", field.c_str());
    auto store = std::make_shared<Store>(std::move(settings));
    store->m_bad_file = bad_file;
    store->m_unread = file.error;
    return store;
}

Settings Store::get() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

Result<void> Store::require_read() const {
    if (auto unread = unread_error())
        return fail(std::move(*unread));
    return {};
}

std::optional<std::string> Store::unread_error() const {
    std::lock_guard lock(m_mutex);
    if (!m_unread)
        return std::nullopt;
    return msgf("Impossible de lire les réglages : {}", "Could not read the settings: {}", *m_unread);
}

Result<void> Store::write_locked() {
    auto path = settings_path();
    const std::string text = settings_to_json(m_settings);
    // Never a file the next start would refuse: a record past the bounds (a change that bypassed
    // them) is not written, and nothing is set aside for it.
    RETURN_IF_ERROR(check_write_size(path, text.size(), settings_file_max_bytes()));
    if (m_unread)
        return fail(
            msgf("Réglages non enregistrés : {} n'a pas pu être lu au démarrage et reste tel quel ({})",
                 "Settings not saved: {} could not be read at start-up and is left as it is ({})",
                 lossy_utf8(path.native()), *m_unread));
    RETURN_IF_ERROR(ensure_config_dir());
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // Something else than a file or a link in the file's place (a folder, a FIFO) would fail every
    // save: it is set aside like an undecodable file.
    const bool not_a_file = std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
                            !std::filesystem::is_symlink(status);
    if (m_bad_file || not_a_file) {
        // Keep the undecodable file the user may have edited by hand; never overwrite it.
        if (std::filesystem::exists(status)) {
            RETURN_IF_ERROR(move_aside_bad(path));
        }
        m_bad_file = false;
    }
    return write_file_atomic(path, text, 0600);
}

Result<void> Store::save(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(m_mutex);
    change(m_settings);
    return write_locked();
}

Result<std::string> Store::update(const json& patch) {
    std::lock_guard lock(m_mutex);
    json merged = json(settings_to_object(m_settings));
    if (patch.is_object()) {
        for (const auto& [key, value] : patch.items())
            merged[key] = value;
    }
    Result<Settings> decoded =
        patch.is_object() ? decode_settings(merged) : Result<Settings>(fail(not_an_object(patch)));
    if (decoded)
        if (auto bounded = check_setting_bounds(*decoded, m_settings); !bounded)
            decoded = tl::unexpected(bounded.error());
    Settings before = m_settings;
    if (decoded)
        m_settings = std::move(*decoded);
    auto saved = write_locked();
    if (!saved) {
        // What the command answers as failed must not show in settings_get until the next start.
        m_settings = std::move(before);
        return tl::unexpected(saved.error());
    }
    if (!decoded)
        return tl::unexpected(decoded.error());
    return m_settings.serialize();
}

} // namespace velmora
