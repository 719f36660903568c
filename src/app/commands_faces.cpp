/*
 * Registers the face commands. Start, stop and pause only hand a flag or a launch to the face
 * state and answer at once. Reads and edits of the analysis index and the people run as tasks off
 * the window thread, calling the blocking face functions. The commands that need the backup root
 * get it from require_backup_dir, which fails the command when no backup folder can be used.
 */
#include "app/commands_faces.h"

#include "app/app.h"
#include "faces/people.h"
#include "faces/scan.h"
#include "media/backup_dir.h"

namespace velmora {

void add_faces_commands(CommandTable& table) {
    table["faces_start"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                ASSIGN_OR_RETURN(bool fast, arg_flag(args, "faces_start", "fast"));
                                // faces_start receives the shared pointer itself, not a reference,
                                // along with the store and the shell's emit function.
                                RETURN_IF_ERROR(faces_start(app.faces, *app.store, app.shell.emit, fast));
                                return answer_null();
                            }};
    // The count of analysed photos reads the whole index: a task, so a large index never holds the window.
    table["faces_status"] = {
        Runs::task, [](App& app, const json&) -> Result<std::string> { return faces_status(*app.faces); }};
    table["faces_stop"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                               // Answers null at once; faces_stop gives no outcome to report.
                               faces_stop(*app.faces);
                               return answer_null();
                           }};
    table["faces_pause"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                // The same command both pauses and resumes, following the "paused"
                                // flag.
                                ASSIGN_OR_RETURN(bool paused, arg_flag(args, "faces_pause", "paused"));
                                faces_pause(*app.faces, paused);
                                return answer_null();
                            }};
    // Waits for the people lock that an edit holds through its grouping and its save: a task, so a
    // large merge never holds the window.
    table["faces_clear"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                RETURN_IF_ERROR(faces_clear(*app.faces));
                                return answer_null();
                            }};
    // The People screen: the grouping and people.json are read, and changed, off the main thread.
    table["faces_people"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(auto root, require_backup_dir(*app.store));
                                 // The backup root is added to the asset scope on every call;
                                 // adding it again changes nothing. If the add fails, the listing
                                 // is not made.
                                 RETURN_IF_ERROR(app.scope.add_folder(root));
                                 return faces_people_blocking(*app.faces, root);
                             }};
    table["faces_person"] = {Runs::task, [](App& app, const json& args) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(std::string id, arg_text(args, "faces_person", "id"));
                                 ASSIGN_OR_RETURN(auto root, require_backup_dir(*app.store));
                                 // The faces found for the id are answered as JSON; an unknown id
                                 // or a missing backup folder is the answer's error.
                                 ASSIGN_OR_RETURN(json faces, faces_person_blocking(*app.faces, root, id));
                                 return answer_json(faces);
                             }};
    table["faces_rename"] = {Runs::task, [](App& app, const json& args) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(std::string id, arg_text(args, "faces_rename", "id"));
                                 ASSIGN_OR_RETURN(std::string name, arg_text(args, "faces_rename", "name"));
                                 ASSIGN_OR_RETURN(std::string person,
                                                  faces_rename_blocking(*app.faces, id, name));
                                 return answer_json(json(person));
                             }};
    table["faces_hide"] = {Runs::task, [](App& app, const json& args) -> Result<std::string> {
                               ASSIGN_OR_RETURN(std::string id, arg_text(args, "faces_hide", "id"));
                               ASSIGN_OR_RETURN(bool hidden, arg_flag(args, "faces_hide", "hidden"));
                               RETURN_IF_ERROR(faces_hide_blocking(*app.faces, id, hidden));
                               return answer_null();
                           }};
    table["faces_merge"] = {Runs::task, [](App& app, const json& args) -> Result<std::string> {
                                ASSIGN_OR_RETURN(auto ids, arg_texts(args, "faces_merge", "ids"));
                                // Takes the list of ids and answers the merged person's text as a
                                // JSON string.
                                ASSIGN_OR_RETURN(std::string person, faces_merge_blocking(*app.faces, ids));
                                return answer_json(json(person));
                            }};
    table["faces_remove"] = {Runs::task, [](App& app, const json& args) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(std::string id, arg_text(args, "faces_remove", "id"));
                                 ASSIGN_OR_RETURN(auto keys, arg_texts(args, "faces_remove", "keys"));
                                 // Takes the person's id and a list of keys, and answers the
                                 // resulting person's text as a JSON string.
                                 ASSIGN_OR_RETURN(std::string person,
                                                  faces_remove_blocking(*app.faces, id, keys));
                                 return answer_json(json(person));
                             }};
}

} // namespace velmora
