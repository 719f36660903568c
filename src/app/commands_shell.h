// The shell's own commands: start at login.
#pragma once

#include "app/dispatcher.h"

namespace velmora {

// autostart_get (true/false; a failure answers false) and autostart_set {enabled} (changes the entry,
// then records the choice in the setting `startup`): both answered at once.
void add_shell_commands(CommandTable& table);

} // namespace velmora
