#include "app/after_backup.h"

#include "app/app.h"
#include "app/commands_tools.h"
#include "core/json.h"
#include "core/lang.h"
#include "core/time.h"
#include "media/backup_dir.h"
#include "media/fingerprint.h"
#include "tools/mirror.h"

namespace velmora {

void after_backup(App& app) {
    const std::string now = now_utc_z();
    (void)app.store->save([&](Settings& settings) { settings.lastBackupAt = now; });
    const Settings settings = app.store->get();
    if (!settings.mirrorAuto || settings.mirrorDir.empty() || settings.downloadDir.empty())
        return;
    // A mirror drive that is not plugged in leaves its folder missing, or an empty folder of the
    // system disk where its mount point stays: the copy would otherwise land on that disk.
    if (!check_mirror_drive(settings.mirrorDir))
        return;
    // Nor is an empty backup folder whose content the index knows mirrored.
    if (auto ready = backup_ready_for_automatic_task(settings.downloadDir, fingerprint_index_path());
        !ready) {
        emit_watch_log(app, msgf("Miroir automatique non lancé : {}", "Automatic mirror not started: {}",
                                 ready.error().message));
        return;
    }
    emit_watch_log(app, msgf("Miroir automatique après la sauvegarde → {}",
                             "Automatic mirror after the backup → {}", settings.mirrorDir));
    (void)start_tool(app, "mirror", json(nullptr));
}

void show_notification(App& app, const std::string& body) {
    if (app.shell.notify)
        app.shell.notify(body);
}

void emit_watch_log(App& app, const std::string& line) {
    if (app.shell.emit)
        app.shell.emit("watch-log", json_string(line));
}

} // namespace velmora
