// The import commands and the start of an import from the application.
#pragma once

#include <string>

#include "app/dispatcher.h"
#include "core/result.h"
#include "takeout/job.h"

namespace velmora {

struct App;

// The operation behind import_start, also called by the start-up tasks for the automatic import:
// under the application's start lock, refuses with the busy reason while a Takeout import, a folder
// import or a sync runs, sets folderMode from the kind, refuses an unknown kind, then starts the
// kind's job (progress and done events through the shell; the after-backup automation after a real
// import that copied at least one file). Any thread.
Result<void> start_import(App& app, const std::string& kind, ImportRequest request);

// import_start {kind, request}, import_status {kind}, import_stop {kind}, import_pause {kind, paused}.
void add_import_commands(CommandTable& table);

} // namespace velmora
