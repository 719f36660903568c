#include "app/busy.h"

#include "app/app.h"
#include "core/lang.h"
#include "takeout/job.h"

namespace velmora {

std::optional<std::string> busy_reason(App& app) {
    if (app.importers && app.importers->takeout->running.load())
        return msg("Un import Takeout est en cours.", "A Takeout import is running.");
    if (app.importers && app.importers->folder->running.load())
        return msg("Un import de dossier est en cours.", "A folder import is running.");
    if (app.sync && app.sync->running.load())
        return msg("Une synchronisation est en cours.", "A sync is running.");
    return std::nullopt;
}

} // namespace velmora
