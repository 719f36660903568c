// The commands of the face analysis: faces_start {fast}, faces_status, faces_stop, faces_pause
// {paused}, faces_clear; all answered at once on the main thread except faces_status (it reads the
// whole index) and faces_clear (it waits for the people lock), tasks. And the People screen's, all
// tasks: faces_people, faces_person {id},
// faces_rename {id, name}, faces_hide {id, hidden}, faces_merge {ids}, faces_remove {id, keys}.
#pragma once

#include "app/dispatcher.h"

namespace velmora {

void add_faces_commands(CommandTable& table);

} // namespace velmora
