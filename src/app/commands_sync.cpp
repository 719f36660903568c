/*
 * Registers the Google account commands and builds the sign-in options that let a sign-in running
 * off the main thread open the browser through the shell. Connecting runs on a thread of its own
 * because it waits on the browser and on the main thread. Cancelling only raises the sync state's
 * cancelConnect flag.
 */
#include "app/commands_sync.h"

#include "app/app.h"
#include "sync/accounts.h"
#include "sync/client_file.h"

#include <future>
#include <memory>

namespace velmora {

SignInOptions app_sign_in_options(App& app) {
    SignInOptions options;
    options.open_url = [&app](const std::string& url) -> Result<void> {
        // The promise is shared so that the posted task can still fulfil it after this frame has
        // returned, and the url is copied into that task for the same reason. answer.get() blocks
        // until the main thread has run the opener, so this opener must never be called on the
        // main thread itself, or that thread would wait on itself.
        auto opened = std::make_shared<std::promise<Result<void>>>();
        auto answer = opened->get_future();
        app.shell.post_to_main([&app, url, opened] { opened->set_value(app.shell.open_url(url)); });
        return answer.get();
    };
    return options;
}

void add_sync_commands(CommandTable& table) {
    // A task: the path comes from the page and its file is read and copied off the main thread.
    table["sync_set_client"] = {
        Runs::task, [](App& app, const json& args) -> Result<std::string> {
            ASSIGN_OR_RETURN(std::string path, arg_path(args, "sync_set_client", "path"));
            // The settings keep the path of the copy that adopt_client_file returns, not the path
            // the page gave.
            ASSIGN_OR_RETURN(std::string copy, adopt_client_file(path));
            RETURN_IF_ERROR(app.store->save([&](Settings& s) { s.clientSecretPath = copy; }));
            return answer_null();
        }};
    table["sync_info"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                              ASSIGN_OR_RETURN(const ordered_json info, sync_info(*app.store));
                              return answer_json(info);
                          }};
    table["sync_disconnect"] = {Runs::task, [](App& app, const json& args) -> Result<std::string> {
                                    ASSIGN_OR_RETURN(std::string email,
                                                     arg_text(args, "sync_disconnect", "email"));
                                    RETURN_IF_ERROR(sync_disconnect(*app.sync, *app.store, email));
                                    return answer_null();
                                }};
    table["sync_connect"] = {Runs::own_thread, [](App& app, const json&) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(
                                     std::string email,
                                     run_loopback_sign_in(*app.sync, *app.store, app_sign_in_options(app)));
                                 return json_string(email);
                             }};
    table["sync_cancel_connect"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                        app.sync->cancelConnect = true;
                                        return answer_null();
                                    }};
}

} // namespace velmora
