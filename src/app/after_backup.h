// The after-backup automation, desktop notifications and the watch-log event: small services of the
// shell that the jobs and the start-up tasks share.
#pragma once

#include <string>

namespace velmora {

struct App;

// After a backup that brought new content: stamps lastBackupAt (now, UTC) and saves the settings (a
// failed save keeps the stamp in memory), then, when mirrorAuto is on, mirrorDir and downloadDir are
// set and the mirror folder exists, sends a watch-log line and starts the mirror tool, unless
// backup_ready_for_automatic_task refuses the backup folder (then the watch-log line says why). A
// refusal of the tool is dropped. Called on the job's thread after its last progress event.
void after_backup(App& app);

// A desktop notification titled "Velmora" with the body; a failure is ignored. Any thread.
void show_notification(App& app, const std::string& body);

// Sends the line as the event `watch-log` (a JSON string). Any thread.
void emit_watch_log(App& app, const std::string& line);

} // namespace velmora
