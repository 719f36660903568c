// Commands that exist only in builds with the test hooks (never in a release build).
#include <thread>

#include "platform/linux/clipboard.h"
#include "platform/linux/run.h"

namespace velmora {

void add_test_hook_commands(CommandTable& table) {
    // test_emit_from_worker {event, payload}: sends the event from a thread of its own, as jobs do.
    table.emplace(
        "test_emit_from_worker",
        Command{Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                    ASSIGN_OR_RETURN(std::string event, arg_text(args, "test_emit_from_worker", "event"));
                    const std::string payload = dump_compact(arg_optional(args, "payload"));
                    std::thread([&app, event, payload] { app.shell.emit(event, payload); }).detach();
                    return answer_null();
                }});
    // test_clipboard_text: what the system clipboard holds, as text.
    table.emplace("test_clipboard_text", Command{Runs::at_once, [](App&, const json&) -> Result<std::string> {
                                                     return answer_json(json(clipboard_text()));
                                                 }});
}

} // namespace velmora
