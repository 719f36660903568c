/*
 * Registers the tool commands and the start of a tool from the application. start_tool gathers
 * what a tool needs from App into a ToolEnv (store, event sink, busy check, index path, asset
 * allowance) and hands it to the tool runner under App::start_mutex. The other commands act on the
 * one shared job in app.tools, setting its stop and pause flags directly or reading its snapshot.
 */
#include "app/commands_tools.h"

#include <mutex>

#include "app/app.h"
#include "app/busy.h"
#include "media/fingerprint.h"
#include "tools/mirror.h"
#include "tools/tools.h"

namespace velmora {

Result<void> start_tool(App& app, const std::string& name, const json& args) {
    ToolEnv env;
    env.store = app.store;
    env.emit = app.shell.emit;
    env.busy_reason = [&app] { return write_refusal(app); };
    env.index_file = fingerprint_index_path();
    env.allow_asset_folder = [&app](const std::filesystem::path& folder) {
        return app.scope.add_folder(folder);
    };
    // Taken only after the env is built. The runner receives busy_reason here, so its busy check
    // and its start both happen while the lock is held.
    std::lock_guard lock(app.start_mutex);
    auto started = start_tool(*app.tools, env, name, args);
    return started;
}

void add_tools_commands(CommandTable& table) {
    table["tool_start"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                               ASSIGN_OR_RETURN(std::string name, arg_text(args, "tool_start", "name"));
                               RETURN_IF_ERROR(start_tool(app, name, arg_optional(args, "args")));
                               return answer_null();
                           }};
    table["tool_status"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                return answer_json(job_status_json(app.tools->job->snapshot()));
                            }};
    table["tool_pause"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                               ASSIGN_OR_RETURN(bool paused, arg_flag(args, "tool_pause", "paused"));
                               app.tools->job->paused = paused;
                               return answer_null();
                           }};
    table["tool_stop"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                              // Paused is cleared before stop is raised, so a job stopped while
                              // paused is not left marked as paused.
                              app.tools->job->paused = false;
                              app.tools->job->stop = true;
                              return answer_null();
                          }};
    table["mirror_status"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                  ASSIGN_OR_RETURN(auto status, mirror_status(*app.store));
                                  return answer_json(status);
                              }};
}

} // namespace velmora
