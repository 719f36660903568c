// The opener: addresses and files with the system's default handler, and a file shown in the file
// manager. Errors are the desktop's own texts. Main thread.
#pragma once

#include <string>

#include "core/result.h"

namespace velmora {

// Hands the address to the default handler (GIO); does not wait for the opened program.
Result<void> open_address(const std::string& url);

// Opens the file or folder with its default program (a folder in the file manager).
Result<void> open_file_path(const std::string& path);

// Shows the item selected in the file manager (org.freedesktop.FileManager1.ShowItems on the session
// bus); without such a service, opens the folder that holds it. A missing item is an error.
Result<void> reveal_file_path(const std::string& path);

} // namespace velmora
