/*
 * Registers the update commands. The check is a task that fetches with the current setup, while
 * install and cancel answer at once and leave the work to the Updater.
 */
#include "app/commands_update.h"

#include "app/app.h"
#include "settings/store.h"
#include "update/check.h"
#include "update/install.h"

namespace velmora {

void add_update_commands(CommandTable& table) {
    table["check_update"] = {Runs::task, [](App&, const json&) -> Result<std::string> {
                                 return check_update_fetch(current_update_setup());
                             }};
    table["update_install"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                   // Refused first while settings.json could not be read. The
                                   // setup is passed as the function itself rather than its
                                   // result, and the quit callback holds app by reference.
                                   RETURN_IF_ERROR(app.store->require_read());
                                   RETURN_IF_ERROR(update_install(app.updater, app.shell.emit,
                                                                  current_update_setup,
                                                                  [&app] { quit_after_jobs(app); }));
                                   return answer_null();
                               }};
    table["update_cancel"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                  update_cancel(*app.updater);
                                  return answer_null();
                              }};
}

} // namespace velmora
