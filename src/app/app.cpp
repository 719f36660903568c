#include "app/app.h"

#include "app/busy.h"
#include "core/fs.h"
#include "faces/index.h"
#include "settings/folders.h"
#include "tools/installs.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace velmora {

std::unique_ptr<App> make_app(Shell shell) {
    auto app = std::make_unique<App>();
    app->shell = std::move(shell);
    app->store = Store::load();
    app->importers = std::make_shared<Importers>();
    app->sync = std::make_shared<Sync>();
    app->tools = std::make_shared<Tools>();
    app->faces = std::make_shared<Faces>();
    app->updater = std::make_shared<Updater>();
    app->commands = build_command_table();
    app->pool = std::make_shared<asio::thread_pool>(4);
    return app;
}

void quit_after_jobs(App& app, std::chrono::milliseconds limit) {
    if (app.sync)
        app.sync->cancelConnect = true;
    for (const JobKind& kind : job_kinds(app))
        if (kind.stop != nullptr && kind.running->load())
            kind.stop->store(true);
    start_detached_thread([&app, limit] {
        const auto end = std::chrono::steady_clock::now() + limit;
        const auto any_running = [&app] {
            for (const JobKind& kind : job_kinds(app))
                if (kind.running->load())
                    return true;
            return false;
        };
        while (any_running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (app.shell.quit)
            app.shell.quit();
    });
}

void stop_app(App& app) {
    if (app.sync)
        app.sync->cancelConnect = true;
    {
        std::unique_lock lock(app.own_threads_mutex);
        app.own_threads_done.wait(lock, [&] { return app.own_threads == 0; });
    }
    if (app.pool)
        app.pool->join();
}

std::uint64_t tidy_private_folders(App& app, std::function<void()> before_relief_removal) {
    const std::filesystem::path config = config_dir();
    const std::filesystem::path data = data_dir();
    // Made here, before the web view puts its storage in it with the umask's modes.
    (void)ensure_config_dir();
    // Older versions made these folders readable by every user of the machine.
    const std::filesystem::path faces = faces_index_path().parent_path();
    for (const std::filesystem::path& folder : {config, data, faces})
        (void)make_folder_private(folder);
    std::uint64_t removed = 0;
    // The faces folder holds people.json, written whole like the settings.
    for (const std::filesystem::path& folder : {config, faces, data, data / "logs"})
        removed += remove_atomic_write_temporaries(folder);
    // No update runs before this process is the only instance: what one left is of no use now.
    removed += remove_update_leftovers(config / "update", current_update_setup());
    // Nor does a relief install: what a cut one left beside whole tiles goes too, off this thread.
    remove_relief_on_pool(app, claim_relief_leftovers(), std::move(before_relief_removal));
    return removed;
}

void remove_relief_on_pool(App& app, std::optional<ReliefLeftovers> leftovers, std::function<void()> before) {
    if (!leftovers)
        return;
    auto remove = [leftovers = std::move(*leftovers), before = std::move(before)]() mutable {
        try {
            if (before)
                before();
            (void)remove_relief_leftovers(std::move(leftovers));
        } catch (...) {
            // Nothing of it reads as whole tiles any more: the next start removes the rest.
        }
    };
    if (!app.pool) {
        remove();
        return;
    }
    asio::post(*app.pool, std::move(remove));
}

} // namespace velmora
