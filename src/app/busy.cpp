/*
 * Lists the long-job kinds from whichever shared states the app holds, and answers whether a job
 * that writes to the backup may start. busy_reason scans that list in order and returns the first
 * running kind that has a busy text. write_refusal puts a settings file that could not be read
 * ahead of the busy check.
 */
#include "app/busy.h"

#include "app/app.h"
#include "core/lang.h"
#include "settings/store.h"
#include "takeout/job.h"

namespace velmora {

std::vector<JobKind> job_kinds(App& app) {
    std::vector<JobKind> kinds;
    if (app.importers) {
        // The three kinds with a busy text come first, so busy_reason reports a Takeout import
        // before a folder import or a sync. Tool, faces and update kinds carry no text: they never
        // block busy_reason but still expose their stop flag.
        kinds.push_back({"takeout", &app.importers->takeout->running,
                         msg("Un import Takeout est en cours.", "A Takeout import is running."),
                         &app.importers->takeout->stop});
        kinds.push_back({"folder", &app.importers->folder->running,
                         msg("Un import de dossier est en cours.", "A folder import is running."),
                         &app.importers->folder->stop});
    }
    if (app.sync)
        kinds.push_back({"sync", &app.sync->running,
                         msg("Une synchronisation est en cours.", "A sync is running."), &app.sync->stop});
    if (app.tools)
        kinds.push_back({"tool", &app.tools->job->running, std::nullopt, &app.tools->job->stop});
    if (app.faces)
        kinds.push_back({"faces", &app.faces->job->running, std::nullopt, &app.faces->job->stop});
    if (app.updater)
        kinds.push_back({"update", &app.updater->job->running, std::nullopt, &app.updater->job->stop});
    return kinds;
}

std::optional<std::string> busy_reason(App& app) {
    // A kind whose state pointer is null never enters the list, so a missing state never counts as
    // busy.
    for (const JobKind& kind : job_kinds(app))
        if (kind.busy_text && kind.running->load())
            return kind.busy_text;
    return std::nullopt;
}

std::optional<std::string> write_refusal(App& app) {
    if (app.store)
        if (auto read = app.store->require_read(); !read)
            return read.error().message;
    return busy_reason(app);
}

} // namespace velmora
