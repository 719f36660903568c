#include "app/commands_faces.h"

#include "app/app.h"
#include "faces/scan.h"

namespace velmora {

void add_faces_commands(CommandTable& table) {
    table["faces_start"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                ASSIGN_OR_RETURN(bool fast, arg_flag(args, "faces_start", "fast"));
                                RETURN_IF_ERROR(faces_start(app.faces, *app.store, app.shell.emit, fast));
                                return answer_null();
                            }};
    // The count of analysed photos reads the whole index: a task, so a large index never holds the window.
    table["faces_status"] = {
        Runs::task, [](App& app, const json&) -> Result<std::string> { return faces_status(*app.faces); }};
    table["faces_stop"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                               faces_stop(*app.faces);
                               return answer_null();
                           }};
    table["faces_pause"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                ASSIGN_OR_RETURN(bool paused, arg_flag(args, "faces_pause", "paused"));
                                faces_pause(*app.faces, paused);
                                return answer_null();
                            }};
    table["faces_clear"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                RETURN_IF_ERROR(faces_clear(*app.faces));
                                return answer_null();
                            }};
}

} // namespace velmora
