// The application: the shared states every command and job works on.
#pragma once

#include "app/asset_scope.h"
#include "app/dispatcher.h"
#include "faces/scan.h"
#include "platform/shell.h"
#include "settings/store.h"
#include "sync/state.h"
#include "takeout/job.h"
#include "tools/installs.h"
#include "tools/tools.h"
#include "update/install.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace asio {
class thread_pool;
}

namespace velmora {

inline constexpr const char* kProductName = "Velmora v2";

struct App {
    Shell shell;
    std::shared_ptr<Store> store;
    AssetScope scope;
    CommandTable commands;
    // Runs task commands; owned by the app and joined when it is destroyed.
    std::shared_ptr<asio::thread_pool> pool;
    // Held around a busy check and the job start that follows it, so an import, a sync and a
    // backup-changing tool never start together.
    std::mutex start_mutex;
    std::shared_ptr<Tools> tools;
    std::shared_ptr<Importers> importers;
    std::shared_ptr<Sync> sync;
    std::shared_ptr<Faces> faces;
    std::shared_ptr<Updater> updater;
    // Commands that run on a thread of their own (a sign-in that waits for the browser), counted so
    // that stop_app can wait for them.
    std::mutex own_threads_mutex;
    std::condition_variable own_threads_done;
    int own_threads = 0;
};

// Creates the app: loads the settings (which sets the language flag), creates the shared states,
// the command table and the thread pool. The shell's functions are filled by the caller.
std::unique_ptr<App> make_app(Shell shell);

// The start-up care of the program's private folders, once the process knows it is the only
// instance (no writer of another one can be at work there): the configuration folder is made (0700)
// when missing, before the web view stores its data there; the configuration folder, the data
// folder and the faces folder are made the user's alone again (0700) when they are the user's own,
// and the temporary files that interrupted whole-file writes left in the configuration folder, the
// faces folder, the data folder and its logs (NAME.tmp-<hex>, see write_file_atomic) are removed,
// and so is what a killed or refused update left (remove_update_leftovers: the configuration's
// update folder, made private, and what an update left beside an installed copy). What a cut relief
// install left beside whole tiles (up to a whole set of tiles) is only claimed here
// (claim_relief_leftovers) and removed on the task pool, so that neither the window nor a second
// start waits for it; an install that begins meanwhile waits for the removal's end. The end of the
// program does not wait: closing the window ends the process once the settings are saved, which cuts
// the removal short (each set loses its test tile first, so a cut set never passes for whole tiles),
// and the next start removes the rest; what no removal can take is logged on the standard error at
// each start (remove_relief_leftovers). `before_relief_removal`, when set, runs on the pool just before
// that removal (tests hold it there). Returns how many were removed at once, the relief's leftovers not
// counted. Blocks on the disk for a moment; never fails.
std::uint64_t tidy_private_folders(App& app, std::function<void()> before_relief_removal = {});

// Removes claimed relief leftovers (remove_relief_leftovers, up to a whole set of tiles) on the task
// pool, `before` (when set) running there just before; without a pool (tests), on the calling thread.
// Nothing when `leftovers` is empty.
void remove_relief_on_pool(App& app, std::optional<ReliefLeftovers> leftovers,
                           std::function<void()> before = {});

// The end of the program after an update's hand-over: asks every running job to stop (and a waiting
// sign-in to give up), waits until none runs or `limit` has passed (the face analysis saves its index,
// an import writes its report), then asks the shell to quit. Returns at once; the wait runs on a
// thread of its own.
void quit_after_jobs(App& app, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Cancels a waiting sign-in, waits for the commands on threads of their own and joins the task pool
// (tests; the real program exits without waiting).
void stop_app(App& app);

} // namespace velmora
