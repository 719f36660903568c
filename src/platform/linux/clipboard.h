// The system clipboard (GTK's CLIPBOARD selection). Main thread.
#pragma once

#include <string>

#include "core/result.h"

namespace velmora {

// Owns the clipboard with the text (UTF-8); GTK hands it to the desktop's clipboard manager, when
// there is one, as the program ends. Fails only without a display.
Result<void> set_clipboard_text(const std::string& text);

// The clipboard's text, or the empty text when it holds none. Waits for the owner's answer in a
// nested main loop; used by the test hooks.
std::string clipboard_text();

} // namespace velmora
