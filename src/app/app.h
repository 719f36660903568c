// The application: the shared states every command and job works on.
#pragma once

#include "app/asset_scope.h"
#include "app/dispatcher.h"
#include "faces/scan.h"
#include "platform/shell.h"
#include "settings/store.h"
#include "sync/state.h"
#include "takeout/job.h"
#include "tools/tools.h"

#include <condition_variable>
#include <memory>
#include <mutex>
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
    // Commands that run on a thread of their own (a sign-in that waits for the browser), counted so
    // that stop_app can wait for them.
    std::mutex own_threads_mutex;
    std::condition_variable own_threads_done;
    int own_threads = 0;
};

// Creates the app: loads the settings (which sets the language flag), creates the shared states,
// the command table and the thread pool. The shell's functions are filled by the caller.
std::unique_ptr<App> make_app(Shell shell);

// Cancels a waiting sign-in, waits for the commands on threads of their own and joins the task pool
// (tests; the real program exits without waiting).
void stop_app(App& app);

} // namespace velmora
