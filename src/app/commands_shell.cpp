/*
 * Registers autostart_get and autostart_set, which go through the shell's optional start-at-login
 * callbacks and keep the setting `startup` in step with them.
 */
#include "app/commands_shell.h"

#include "app/app.h"

namespace velmora {

namespace {

Result<std::string> autostart_get(App& app, const json&) {
    // A shell without a getter reads as false, and so does a getter that fails. The text is
    // returned bare because "true" and "false" are already valid JSON.
    const Result<bool> enabled = app.shell.autostart_get ? app.shell.autostart_get() : Result<bool>(false);
    return std::string(enabled && *enabled ? "true" : "false");
}

Result<std::string> autostart_set(App& app, const json& args) {
    ASSIGN_OR_RETURN(const bool enabled, arg_flag(args, "autostart_set", "enabled"));
    if (!app.shell.autostart_set)
        return fail("autostart: unavailable");
    RETURN_IF_ERROR(app.shell.autostart_set(enabled));
    // Saved only once the shell has changed the entry, so a refused change leaves `startup` as it
    // was.
    RETURN_IF_ERROR(app.store->save([&](Settings& settings) { settings.startup = enabled; }));
    return answer_null();
}

} // namespace

void add_shell_commands(CommandTable& table) {
    table.emplace("autostart_get", Command{Runs::at_once, autostart_get});
    table.emplace("autostart_set", Command{Runs::at_once, autostart_set});
}

} // namespace velmora
