/*
 * Registers the import commands and holds start_import, the one way an import begins. Each command
 * takes its kind from the args and reaches that kind's job through job_of. Starting goes through
 * start_import, which holds App::start_mutex over both the busy check and the launch, so no second
 * start can pass the check between them. Status, stop and pause act on the job's shared flags and
 * snapshot and answer at once. The listing commands turn their results into JSON arrays in the
 * order they come.
 */
#include "app/commands_import.h"

#include <mutex>

#include "app/after_backup.h"
#include "app/app.h"
#include "app/busy.h"
#include "core/lang.h"
#include "takeout/importer.h"
#include "takeout/listings.h"

namespace velmora {

namespace {

// Looks the kind up among the application's import jobs. A kind with no job (an empty pointer)
// becomes the unknown-kind failure, so every command below can use the job without checking it
// again.
Result<std::shared_ptr<ImportJob>> job_of(App& app, const std::string& kind) {
    auto job = import_job_of(*app.importers, kind);
    if (!job)
        return fail(unknown_kind_text(kind));
    return job;
}

} // namespace

Result<void> start_import(App& app, const std::string& kind, ImportRequest request) {
    std::lock_guard lock(app.start_mutex);
    if (auto reason = write_refusal(app))
        return fail(*reason);
    // Set before the kind is checked. A request for an unknown kind is refused just below and
    // never reaches a job, so the flag only takes effect once the kind resolves.
    request.folderMode = kind == "folder";
    ASSIGN_OR_RETURN(auto job, job_of(app, kind));
    ImportHooks hooks;
    hooks.emit = app.shell.emit;
    // The hook keeps a reference to app, so app must outlive the job that calls it.
    hooks.afterBackup = [&app] { after_backup(app); };
    return launch_import(job, kind, std::move(request), std::move(hooks));
}

void add_import_commands(CommandTable& table) {
    table["import_start"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(std::string kind, arg_text(args, "import_start", "kind"));
                                 ASSIGN_OR_RETURN(json value, arg_value(args, "import_start", "request"));
                                 auto request = decode_import_request(value);
                                 // A request that cannot be decoded is answered as an error on the
                                 // `request` key, carrying the decoder's own message.
                                 if (!request)
                                     return tl::unexpected(
                                         arg_error("import_start", "request", request.error().message));
                                 RETURN_IF_ERROR(start_import(app, kind, std::move(*request)));
                                 return answer_null();
                             }};
    table["import_status"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                  ASSIGN_OR_RETURN(std::string kind, arg_text(args, "import_status", "kind"));
                                  ASSIGN_OR_RETURN(auto job, job_of(app, kind));
                                  return answer_json(import_status_json(job->snapshot()));
                              }};
    table["import_stop"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                ASSIGN_OR_RETURN(std::string kind, arg_text(args, "import_stop", "kind"));
                                ASSIGN_OR_RETURN(auto job, job_of(app, kind));
                                // A job that is not running is left untouched. Paused is cleared
                                // together with stop, so a stopped job is never left marked as
                                // paused.
                                if (job->running.load()) {
                                    job->paused = false;
                                    job->stop = true;
                                    job->log(msg("Arrêt de l'import demandé...", "Stopping the import..."));
                                }
                                return answer_null();
                            }};
    table["import_pause"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(std::string kind, arg_text(args, "import_pause", "kind"));
                                 ASSIGN_OR_RETURN(bool paused, arg_flag(args, "import_pause", "paused"));
                                 ASSIGN_OR_RETURN(auto job, job_of(app, kind));
                                 // exchange returns the former value, so the log line is written
                                 // only on a real change: pausing an import that is already paused
                                 // finds true and stays silent. When no import runs, the flag is
                                 // not touched at all, because the && skips the exchange.
                                 if (job->running.load() && job->paused.exchange(paused) != paused)
                                     job->log(paused ? msg("Import en pause", "Import paused")
                                                     : msg("Reprise de l'import", "Import resumed"));
                                 return answer_null();
                             }};
    table["import_list_zips"] = {Runs::at_once, [](App&, const json& args) -> Result<std::string> {
                                     ASSIGN_OR_RETURN(std::string dir,
                                                      arg_path(args, "import_list_zips", "dir"));
                                     ASSIGN_OR_RETURN(auto zips, import_list_zips(dir));
                                     ordered_json out = ordered_json::array();
                                     for (const ZipListing& zip : zips)
                                         out.push_back(zip_listing_json(zip));
                                     return answer_json(out);
                                 }};
    table["folder_states"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                  // The list of sources is copied out of the settings before the
                                  // states are read from the disk.
                                  const std::vector<std::string> sources = app.store->get().folderSources;
                                  ordered_json out = ordered_json::array();
                                  for (const FolderState& state : folder_states(sources))
                                      out.push_back(folder_state_json(state));
                                  return answer_json(out);
                              }};
    table["import_history"] = {
        Runs::at_once, [](App&, const json& args) -> Result<std::string> {
            ASSIGN_OR_RETURN(std::string kind, arg_text(args, "import_history", "kind"));
            ASSIGN_OR_RETURN(const std::vector<HistoryEntry> history,
                             read_import_history(kind == "folder" ? "folder" : "takeout"));
            ordered_json out = ordered_json::array();
            for (const HistoryEntry& entry : history)
                out.push_back(history_entry_json(entry));
            return answer_json(out);
        }};
}

} // namespace velmora
