// Start at login: the per-user XDG autostart entry $XDG_CONFIG_HOME/autostart/Velmora2.desktop.
// Only the user's own entry is ever written; the machine-wide folders are not touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora {

// $XDG_CONFIG_HOME/autostart/Velmora2.desktop ($XDG_CONFIG_HOME defaults to ~/.config).
Result<std::filesystem::path> autostart_entry_path();

// One argument of an Exec line: in double quotes, with '"', '`', '$' and '\' escaped, then escaped again
// as a desktop-entry string ('\' doubled) and with '%' written "%%". Refuses control characters.
Result<std::string> desktop_exec_argument(std::string_view argument);

// The entry's text: launches `program` with exactly the argument --startup.
Result<std::string> autostart_entry_text(const std::string& program);

// True when the entry exists and is not switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
// A missing entry is false; an unreadable one is an error.
Result<bool> autostart_enabled();

// Writes the entry (replacing an older one) for `program`, creating the autostart folder.
Result<void> autostart_enable(const std::string& program);

// Removes the entry; a missing entry is success.
Result<void> autostart_disable();

// The running program's absolute path (/proc/self/exe).
Result<std::string> current_program_path();

} // namespace velmora
