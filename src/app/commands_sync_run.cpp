// The sync's run commands: sync_status, sync_start, sync_pause, sync_stop, sync_retry_failed,
// reset_index, sync_new_session and sync_restore.
#include "app/commands_sync.h"

#include "app/after_backup.h"
#include "app/app.h"
#include "app/busy.h"
#include "media/fingerprint.h"
#include "sync/run.h"
#include "sync/status.h"

#include <mutex>

namespace velmora {

// Each call builds the deps afresh around the same shared sync state and store. The after-backup
// hook and the opener both keep a reference to app.
SyncDeps app_sync_deps(App& app) {
    return sync_deps(
        app.sync, app.store, app.shell.emit, [&app] { after_backup(app); },
        [&app](const std::string& url) {
            // Unlike the sign-in opener, this one does not wait: the open is posted to the main
            // thread and its result is dropped.
            app.shell.post_to_main([&app, url] { (void)app.shell.open_url(url); });
        });
}

namespace {

Result<std::string> start_sync(App& app, bool retry) {
    // The start lock makes the busy check and the launch one step, so no other start can slip in
    // between this check and this launch.
    std::lock_guard lock(app.start_mutex);
    if (auto reason = write_refusal(app))
        return fail(*reason);
    const SyncDeps deps = app_sync_deps(app);
    // sync_retry_failed passes true and sync_start passes false. Both are refused in the same way
    // while another job holds the refusal.
    RETURN_IF_ERROR(retry ? launch_retry(deps) : launch_sync(deps));
    return answer_null();
}

} // namespace

void add_sync_run_commands(CommandTable& table) {
    table["sync_status"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                return answer_json(sync_status_json(snapshot(*app.sync)));
                            }};
    table["sync_start"] = {
        Runs::at_once, [](App& app, const json&) -> Result<std::string> { return start_sync(app, false); }};
    table["sync_retry_failed"] = {
        Runs::at_once, [](App& app, const json&) -> Result<std::string> { return start_sync(app, true); }};
    table["sync_pause"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                               ASSIGN_OR_RETURN(bool paused, arg_flag(args, "sync_pause", "paused"));
                               pause_sync(*app.sync, paused);
                               return answer_null();
                           }};
    table["sync_stop"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                              stop_sync(*app.sync);
                              return answer_null();
                          }};
    table["reset_index"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                // The index is reset under the same lock and busy check as the
                                // starts, so it is never reset while a job that raises the refusal
                                // is running.
                                std::lock_guard lock(app.start_mutex);
                                if (auto reason = write_refusal(app))
                                    return fail(*reason);
                                ASSIGN_OR_RETURN(std::string text, reset_index(fingerprint_index_path()));
                                return json_string(text);
                            }};
    // These are tasks rather than at-once commands: they work through the sync deps off the main
    // thread and answer once they are done.
    table["sync_new_session"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                     ASSIGN_OR_RETURN(std::string uri, sync_new_session(app_sync_deps(app)));
                                     return json_string(uri);
                                 }};
    table["sync_restore"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(auto restored, sync_restore(app_sync_deps(app)));
                                 return answer_json(restored_session_json(restored));
                             }};
}

} // namespace velmora
