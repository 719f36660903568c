// Commands that exist only in builds with the test hooks (never in a release build).
#include <cstdint>
#include <string>
#include <thread>

#include "core/job.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/run.h"
#include "platform/linux/webview.h"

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
    // test_job_hold {name, passes}: holds the jobs of that name at their gates once they passed
    // `passes` more (core/job.h hold_job); test_job_release {name} lets them go on;
    // test_job_hold_state {name}: {armed, passes, waiting}.
    table.emplace("test_job_hold",
                  Command{Runs::at_once, [](App&, const json& args) -> Result<std::string> {
                              ASSIGN_OR_RETURN(std::string name, arg_text(args, "test_job_hold", "name"));
                              ASSIGN_OR_RETURN(json passes, arg_value(args, "test_job_hold", "passes"));
                              if (!passes.is_number_unsigned())
                                  return tl::unexpected(arg_error("test_job_hold", "passes", "not a count"));
                              hold_job(name, passes.get<std::uint64_t>());
                              return answer_null();
                          }});
    table.emplace("test_job_release",
                  Command{Runs::at_once, [](App&, const json& args) -> Result<std::string> {
                              ASSIGN_OR_RETURN(std::string name, arg_text(args, "test_job_release", "name"));
                              release_job(name);
                              return answer_null();
                          }});
    table.emplace("test_job_hold_state",
                  Command{Runs::at_once, [](App&, const json& args) -> Result<std::string> {
                              ASSIGN_OR_RETURN(std::string name,
                                               arg_text(args, "test_job_hold_state", "name"));
                              const JobHoldState state = job_hold_state(name);
                              json answer = json::object();
                              answer["armed"] = state.armed;
                              answer["passes"] = state.passes;
                              answer["waiting"] = state.waiting;
                              return answer_json(answer);
                          }});
    // test_asset_hold {path}: keeps the asset requests for the file at that absolute path unanswered;
    // test_asset_release {path} answers them and ends the hold; test_asset_held {path}: how many wait.
    table.emplace("test_asset_hold",
                  Command{Runs::at_once, [](App&, const json& args) -> Result<std::string> {
                              ASSIGN_OR_RETURN(std::string path, arg_text(args, "test_asset_hold", "path"));
                              hold_asset_requests(path);
                              return answer_null();
                          }});
    table.emplace("test_asset_release",
                  Command{Runs::at_once, [](App&, const json& args) -> Result<std::string> {
                              ASSIGN_OR_RETURN(std::string path,
                                               arg_text(args, "test_asset_release", "path"));
                              release_asset_requests(path);
                              return answer_null();
                          }});
    table.emplace("test_asset_held",
                  Command{Runs::at_once, [](App&, const json& args) -> Result<std::string> {
                              ASSIGN_OR_RETURN(std::string path, arg_text(args, "test_asset_held", "path"));
                              return answer_json(json(held_asset_requests(path)));
                          }});
    // test_clipboard_text: what the system clipboard holds, as text.
    table.emplace("test_clipboard_text", Command{Runs::at_once, [](App&, const json&) -> Result<std::string> {
                                                     return answer_json(json(clipboard_text()));
                                                 }});
}

} // namespace velmora
