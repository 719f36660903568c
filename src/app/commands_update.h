// The commands of the updates: check_update (a task: the offer of the download manifest against the
// running version), update_install and update_cancel (answered at once; the download and the
// installation run on the Updater's job, followed through update-progress and update-done).
// update_install refuses with the settings' error while settings.json could not be read.
#pragma once

#include "app/dispatcher.h"

namespace velmora {

void add_update_commands(CommandTable& table);

} // namespace velmora
