#include "app/app.h"

#include <asio/thread_pool.hpp>

namespace velmora {

std::unique_ptr<App> make_app(Shell shell) {
    auto app = std::make_unique<App>();
    app->shell = std::move(shell);
    app->store = Store::load();
    app->importers = std::make_shared<Importers>();
    app->tools = std::make_shared<Tools>();
    app->faces = std::make_shared<Faces>();
    app->commands = build_command_table();
    app->pool = std::make_shared<asio::thread_pool>(4);
    return app;
}

void stop_app(App& app) {
    if (app.pool)
        app.pool->join();
}

} // namespace velmora
