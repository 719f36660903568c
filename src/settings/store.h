// The shared settings store: one record behind one mutex, saved whole to settings.json.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class Store {
  public:
    // Loads settings.json (completing it from the previous version's config.properties when needed)
    // and sets the language flag from uiLang. Never fails and never writes. A file that is not a
    // readable file of ours (a folder or a FIFO in its place, read without waiting, a link in a loop,
    // or a file larger than settings_file_max_bytes) or cannot be decoded is set aside at the first
    // save; one that could not be read for a passing reason (too many open files, an I/O error) stays
    // as it is, every save of this run is refused with that reason, and the record stays at its
    // defaults: config.properties fills the whole record only when there is no settings.json, or one
    // that is not ours to read or cannot be decoded. A field beyond its bounds (clear_unbounded_fields) or a
    // path holding NUL is dropped alone. Main thread, at start-up.
    static std::shared_ptr<Store> load();

    // A store holding the given record (tests).
    explicit Store(Settings settings) : m_settings(std::move(settings)) {}

    // A copy of the record, taken under the lock. Any thread.
    Settings get() const;

    // When settings.json could not be read at start-up for a passing reason: "Impossible de lire les
    // réglages : " / "Could not read the settings: " and the system's text (the record then holds
    // the defaults, not the user's settings). Any thread.
    std::optional<std::string> unread_error() const;

    // The check of everything that acts on the user's settings (the start-up tasks, the commands that
    // write into the backup or need its folder): unread_error as the error while settings.json could
    // not be read. Any thread.
    Result<void> require_read() const;

    // Applies the change under the lock, then writes settings.json whole through a temporary file and
    // a rename (a folder or a FIFO in the file's place is set aside first, as an undecodable file is). The
    // change stays in memory when the write fails; the error is the OS text, or check_write_size's when the
    // text would pass settings_file_max_bytes (nothing is written then). Any thread; never call it while
    // holding another lock.
    Result<void> save(const std::function<void(Settings&)>& change);

    // settings_update: merges the patch's top-level keys into the record's object, decodes it, keeps
    // the result only when it decodes and every field it changes keeps within its bounds
    // (check_setting_bounds), and saves in every case, all under one lock. A patch that is not an
    // object is refused ("Modification des réglages refusée : ..." / "Settings change refused: ...").
    // Answers the new record's compact form, or the save's error (the record then stays as it was
    // before the call), else the refusal.
    Result<std::string> update(const json& patch);

  private:
    Result<void> write_locked();

    mutable std::mutex m_mutex;
    Settings m_settings;
    // The file on disk could not be decoded: it is moved aside before the first save replaces it.
    bool m_bad_file = false;
    // The file could not be read for a reason that says nothing of it (the system's text): it may
    // hold valid settings, so no save replaces it in this run.
    std::optional<std::string> m_unread;
};

} // namespace velmora
