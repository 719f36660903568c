// The Google account commands: sync_set_client, sync_info, sync_connect, sync_cancel_connect and
// sync_disconnect.
#pragma once

#include "app/dispatcher.h"
#include "sync/sign_in.h"

namespace velmora {

struct App;

// The sign-in options of the application: the browser is opened by the shell's opener on the main
// thread (handed over with post_to_main, the sign-in's thread waiting for its answer).
SignInOptions app_sign_in_options(App& app);

void add_sync_commands(CommandTable& table);

struct SyncDeps;
// The deps of the sync's run and commands in the application.
SyncDeps app_sync_deps(App& app);
// sync_status, sync_start, sync_pause, sync_stop, sync_retry_failed, reset_index, sync_new_session,
// sync_restore.
void add_sync_run_commands(CommandTable& table);

} // namespace velmora
