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

} // namespace

std::shared_ptr<Store> Store::load() {
    Settings settings;
    bool bad_file = false;
    auto text = read_file(settings_path());
    if (!text || !is_valid_utf8(*text)) {
        // A file that exists but holds invalid UTF-8 is kept aside at the first save.
        bad_file = text.has_value();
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
    UI_ENGLISH.store(settings.uiLang == "en", std::memory_order_relaxed);
    const std::string nul(1, '\0');
    for (const std::string& field : cleared)
        std::fprintf(stderr, "velmora: %s\n", check_path_text(nul, field).error().message.c_str());
    auto store = std::make_shared<Store>(std::move(settings));
    store->m_bad_file = bad_file;
    return store;
}

Settings Store::get() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

Result<void> Store::write_locked() {
    RETURN_IF_ERROR(ensure_config_dir());
    auto path = settings_path();
    if (m_bad_file) {
        // Keep the undecodable file the user may have edited by hand; never overwrite it.
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
            RETURN_IF_ERROR(move_aside_bad(path));
        }
        m_bad_file = false;
    }
    return write_file_atomic(path, settings_to_json(m_settings), 0600);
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
    auto decoded = decode_settings(merged);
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
